// libFuzzer target for the reader of the key file "0.key" (AdvKeyFile::ParseFromXML): its
// decrypted XML text comes from storage that anyone with the storage keys can write.
//
// The input, up to its first NUL, is the key file's text. Only xXMLParseFailed may come out.
// Checked property: a text that reads is written again (GetXMLFile) into a text that reads to
// the same flags, the same encryption key and the same decryption keys, byte for byte, in the
// same order; the written text reads the same once more (the form is stable).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "KeyFileManager.h"

namespace {

void Check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

bool Parse(const char* text, AdvKeyFile& file)
{
    try {
        file.ParseFromXML(text);
        return true;
    } catch (const CVException& e) {
        Check(e.code == xXMLParseFailed);
        return false;
    }
}

bool SameBytes(const CStr& a, const CStr& b)
{
    return a.GetLength() == b.GetLength() && memcmp(a.GetString(), b.GetString(), a.GetLength()) == 0;
}

// The keys the writer keeps: it leaves out empty ones.
VelmorStringArray KeptKeys(const AdvKeyFile& file)
{
    VelmorStringArray kept(50, 25);
    for (int i = 0; i < file.m_DecryptionKeys.Count(); ++i) {
        const CStr* key = file.m_DecryptionKeys.GetAt(i);
        if (key != nullptr && key->NotEmpty()) {
            kept.Append(*key);
        }
    }
    return kept;
}

void CheckSame(const AdvKeyFile& a, const AdvKeyFile& b)
{
    Check(a.m_EncryptNewFiles == b.m_EncryptNewFiles && a.m_EncryptFileNames == b.m_EncryptFileNames);
    Check(SameBytes(a.m_EncryptionKey, b.m_EncryptionKey));
    const VelmorStringArray keysA = KeptKeys(a);
    const VelmorStringArray keysB = KeptKeys(b);
    Check(keysA.Count() == keysB.Count());
    for (int i = 0; i < keysA.Count(); ++i) {
        Check(SameBytes(*keysA.GetAt(i), *keysB.GetAt(i)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    AdvKeyFile read;
    if (!Parse(text.c_str(), read)) {
        return 0;
    }
    const CStr written = read.GetXMLFile();
    AdvKeyFile again;
    Check(Parse(written, again));
    CheckSame(read, again);
    AdvKeyFile third;
    Check(Parse(again.GetXMLFile(), third));
    CheckSame(again, third);
    return 0;
}
