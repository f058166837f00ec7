// The relay server's description of what it already holds: the encryption of a stored object
// or of a partial upload, and how far an interrupted upload got. The disk layer reads these
// records to continue an object's key stream or to skip what the server already has.
//
// Not here: the relay-server exchanges that fill these records, the block table of a
// block-level update and the update stream's encoder.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

// The cipher and salt of an existing object or partial upload, as the relay server reports
// them ("crypttype", "cryptsalt"); both empty when it reports none.
struct _ServerCryptData {
    CStr m_CryptType;
    CStr m_CryptSalt;
};

// An interrupted upload as the relay server holds it: m_ResumeOffset bytes whose MD5 is
// m_CurrentHash (hex). An offset of 0 means there is nothing to resume.
class ServerResumeData {
public:
    _ServerCryptData m_CryptData;
    CStr m_CurrentHash;
    int64_t m_ResumeOffset = 0;
};
