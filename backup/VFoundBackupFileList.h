// VFoundBackupFile and VFoundBackupFileList: a plain list of local files with the include
// state the backup rules give each, for the backup-selection dialog of the monitor. It crosses
// the RPC boundary on the direct route (VXRSerializer.h) as one value.
//
// RPC form (one line, no white space), the list's items in order:
//
//     <struct><member><name>files</name><value><array><data>
//       <value><struct>
//         <member><name>filename</name><value><string>NAME</string></value></member>
//         <member><name>size</name><value><string>_i8:N</string></value></member>
//         <member><name>checkState</name><value><int>N</int></value></member>
//       </struct></value>...
//     </data></array></value></member></struct>
//
// Reading: the struct's first member must hold a value with an array, and every value of the
// array a struct; each struct's members must each have a name and a value. Members are read
// in any order, unknown ones are ignored and missing ones read as empty and 0. Anything else
// fails with xXMLParseFailed; the files read before the fault stay on the list.
//
// The list owns its items: clearing it with deletion and destroying it delete them. One
// thread at a time; no lock.
#pragma once

#include <cstdint>

#include "BackupSelectionStates.h"
#include "CStrMgr.h"
#include "VXRSerializer.h"
#include "VelmorList.h"

class VFoundFile;
class VXMLElement;

class VFoundBackupFile {
public:
    // The name and size of a found entry.
    VFoundBackupFile(const VFoundFile* found, BackupFileIncludeState state);
    VFoundBackupFile(const char* name, int64_t size, BackupFileIncludeState state);

    CStr name;
    int64_t size;
    BackupFileIncludeState includeState;
    VFoundBackupFile* m_Next[1];
    VFoundBackupFile* m_Prev[1];
};

class VFoundBackupFileList : public VelmorList<VFoundBackupFile, VNullMutex, 0>, public VXRDirectlySerializable {
public:
    VFoundBackupFileList() = default;
    ~VFoundBackupFileList() override;
    VFoundBackupFileList(const VFoundBackupFileList&) = delete;
    VFoundBackupFileList& operator=(const VFoundBackupFileList&) = delete;

    // Appends the struct (the content of the "value" element).
    void SerializeTo(CStr& out) override;
    // Reads the list's "value" element, or the "struct" inside it, appending the files.
    void DeserializeFrom(VXMLElement* element) override;
    // Reads one file's struct and appends it.
    void DeserializeStructElement(VXMLElement* structElement);
};
