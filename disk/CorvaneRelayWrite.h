// The pieces that every layout's writes through the relay ("plus") server share: the
// callbacks that connect a relay exchange to the active operation that runs it, the file name
// written in the upload's Content-Disposition header, and the rule of when a failed relay
// write may be retried as a whole upload.
//
// Not here: the relay exchanges themselves (VelmorServerRequest.h) or any layout's write
// sequence (CorvaneSimpleWrite.cpp, CorvaneAdvWrite.cpp, CorvaneAdvVault.cpp).
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class BucketConfig;
class CVException;

// A ServerProgressCallback: context is the ActiveOperation of the transfer, value the
// percentage the relay server reports.
void OnServerProgress(int64_t value, void* context);

// A ServerIdleCallback: context is the ActiveOperation of the transfer. Throws when the
// operation has been cancelled, which cancels the transfer.
void OnServerIdle(void* context);

// The file name of the Content-Disposition header. A control byte (below 0x20, and 0x7F) would
// end the header line and let a file name add headers of its own to the request, so each is
// written as "%" and two lower-case hex digits; every other byte stays as it is.
CStr DispositionFileName(const char* name);

// Whether a failure of the relay server may be answered with a whole upload: where the disk's
// "plusFallback" setting allows it (config may be null: it does not), or where the relay
// flavour has no such service at all (xNotSupported: asking again would never help, and
// failing would leave the file unwritable).
bool CanFallBack(const CVException& failure, const BucketConfig* config);
