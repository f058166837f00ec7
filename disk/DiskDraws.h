// DiskDraws: where the disk draws the values that no input decides and that end up in the store
// or in its cache: the random digits of markers, the writer number, the bytes of placeholder
// objects, the nonce that stands in for a folder's ETag, the keys of cached files, and the
// microseconds of a pointer's stamp. In the service they come from the crypto library's
// generator (as the foundation's helpers draw them) and the system clock. A test can set sources
// of its own (the way it sets the clock), so that a run of several clients that it replays draws
// the same values each time and a schedule gives the same run.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `bytes` with `count` random bytes.
typedef void (*RandomBytesFunction)(unsigned char* bytes, size_t count);

// Sets the source of every draw below; nullptr: the crypto library's. Returns the previous one.
RandomBytesFunction SetRandomBytesFunctionForTesting(RandomBytesFunction function);

// `length` lower-case hex digits (at most 64, rounded down to even) and a NUL, as
// GetRandomHexString writes them.
void DrawRandomHex(char* buffer, int length);
uint32_t DrawRandomInt();

// The microseconds past the current second (0 to 999,999), which order the stamps a client
// writes within one second of Now().
uint32_t DrawStampMicroseconds();

// Sets the source of DrawStampMicroseconds; nullptr: the system clock. Returns the previous one.
typedef uint32_t (*StampMicrosecondsFunction)();
StampMicrosecondsFunction SetStampMicrosecondsFunctionForTesting(StampMicrosecondsFunction function);
