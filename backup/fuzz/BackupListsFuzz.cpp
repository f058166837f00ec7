// libFuzzer target for the readers of the backup lists that arrive from the other side of the
// RPC boundary: the file list of a run and the deletion list (XML elements) and the list of
// found files (an RPC value).
//
// The input, up to its first NUL, is parsed as an XML document; each list reads its root. Only
// CVExceptions may come out. One property is checked per list: whatever it read (entries read
// before a fault included) writes a form that reads back, and from the second pass on writing
// and reading change nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "BackupThreadSearchData.h"
#include "CVException.h"
#include "DeletedFileList.h"
#include "VFoundBackupFileList.h"
#include "VelmorXML.h"

namespace {

// The three lists behind one face: read an element, write the form.
struct FileListRecord {
    BackupThreadSearchData list{nullptr, false};
    void Read(VXMLElement* element) { list.LoadFromXML(element); }
    void Write(CStr& out) { list.SaveToXML(out); }
    static std::string Wrap(const CStr& written) { return written.GetString(); }
};

struct DeletedListRecord {
    DeletedFileList list{0, 0};
    void Read(VXMLElement* element) { list.LoadFromXML(element); }
    void Write(CStr& out) { list.SaveToXML(out); }
    static std::string Wrap(const CStr& written) { return written.GetString(); }
};

struct FoundListRecord {
    VFoundBackupFileList list;
    void Read(VXMLElement* element) { list.DeserializeFrom(element); }
    void Write(CStr& out) { list.SerializeTo(out); }
    static std::string Wrap(const CStr& written) { return std::string("<value>") + written.GetString() + "</value>"; }
};

template <class Record> bool Reload(const CStr& written, CStr& again)
{
    VXMLDoc document;
    const std::string text = Record::Wrap(written);
    if (document.ParseDocument(text.c_str(), false) != 1 || document.GetRootElement() == nullptr) {
        __builtin_trap();  // the writers always produce a well-formed document
    }
    Record record;
    try {
        record.Read(document.GetRootElement());
    } catch (const CVException&) {
        __builtin_trap();  // a written form always reads back
    }
    again.Empty();
    record.Write(again);
    return true;
}

template <class Record> void ReadRecord(VXMLElement* root)
{
    Record record;
    try {
        record.Read(root);
    } catch (const CVException&) {
    }
    CStr first;
    record.Write(first);
    CStr second;
    CStr third;
    if (Reload<Record>(first, second) && Reload<Record>(second, third) && third != second) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> exact(new char[length + 1]);
    memcpy(exact.get(), data, length);
    exact[length] = 0;
    VXMLDoc document;
    if (document.ParseDocument(exact.get(), false) != 1 || document.GetRootElement() == nullptr) {
        return 0;
    }
    ReadRecord<FileListRecord>(document.GetRootElement());
    ReadRecord<DeletedListRecord>(document.GetRootElement());
    ReadRecord<FoundListRecord>(document.GetRootElement());
    return 0;
}
