// libFuzzer target for the expansion of compressed messages (InflateCStr), which the relay
// connection applies to what a server sends.
//
// The first two bytes give the output cap, the rest is the compressed message. Only
// xDeflateError may come out. Checked properties:
// - the output never exceeds the cap, and a message that expands to exactly n bytes expands
//   under a cap of n and is refused under n - 1;
// - the input itself compressed and expanded again comes back byte for byte, and that
//   compressed form with its last byte cut off or with one byte added is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CVException.h"
#include "VelmorCompression.h"

namespace {

void Check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

// The expanded bytes, or false when the message is refused.
bool Expand(const CStr& message, unsigned cap, CStr& out)
{
    try {
        out = InflateCStr(message, cap);
        return true;
    } catch (const CVException& e) {
        Check(e.code == xDeflateError);
        return false;
    }
}

bool SameBytes(const CStr& a, const CStr& b)
{
    return a.GetLength() == b.GetLength() && memcmp(a.GetString(), b.GetString(), a.GetLength()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Caps up to 1 MiB (beyond one 128 KiB step of the expansion), in steps that also hit the
    // small exact sizes of the seeds.
    const unsigned raw = static_cast<unsigned>(data[0]) << 8 | data[1];
    const unsigned cap = raw < 0x8000 ? raw : (raw - 0x8000) * 32u;
    CStr message;
    message.CoreAddChars(reinterpret_cast<const char*>(data) + 2, static_cast<unsigned>(size - 2));

    CStr expanded;
    if (Expand(message, cap, expanded)) {
        Check(expanded.GetLength() <= cap);
        CStr exact;
        Check(Expand(message, expanded.GetLength(), exact) && SameBytes(exact, expanded));
        if (expanded.GetLength() > 0) {
            Check(!Expand(message, expanded.GetLength() - 1, exact));
        }
    }

    const CStr compressed = DeflateCStr(message);
    CStr back;
    Check(Expand(compressed, message.GetLength(), back) && SameBytes(back, message));
    CStr cut;
    cut.CoreAddChars(compressed.GetString(), compressed.GetLength() - 1);
    Check(!Expand(cut, VELMOR_INFLATE_MAX_OUTPUT, back));
    CStr longer(compressed);
    longer.AddChar('\0');
    Check(!Expand(longer, VELMOR_INFLATE_MAX_OUTPUT, back));
    return 0;
}
