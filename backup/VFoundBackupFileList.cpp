// The found-file list of the backup-selection dialog and its RPC form (drawn in the header).
#include "VFoundBackupFileList.h"

#include <strings.h>

#include <cstring>

#include "CVException.h"
#include "RPCStructMembers.h"
#include "VFileFinder.h"
#include "VelmorXML.h"

// Holds the files found for the backup selection, each with its size and include state, and
// carries them across the RPC boundary. SerializeTo walks the linked items from the front and
// writes one struct with an array in it. DeserializeFrom checks that outer shape and passes each
// array item to DeserializeStructElement, which builds one file and appends it. Reading does not
// clear the list first, so files already on it stay in front of the new ones.
VFoundBackupFile::VFoundBackupFile(const VFoundFile* found, BackupFileIncludeState state)
    : name(found != nullptr ? found->fileName : ""), size(found != nullptr ? found->fileSize : 0),
      includeState(state), m_Next{nullptr}, m_Prev{nullptr}
{
}

VFoundBackupFile::VFoundBackupFile(const char* name_, int64_t size_, BackupFileIncludeState state)
    : name(name_ != nullptr ? name_ : ""), size(size_), includeState(state), m_Next{nullptr}, m_Prev{nullptr}
{
}

VFoundBackupFileList::~VFoundBackupFileList()
{
    // The items come from new in DeserializeStructElement, so they must be deleted here and not
    // just unlinked.
    Clear(true);
}

void VFoundBackupFileList::SerializeTo(CStr& out)
{
    VXRSerializer serializer(&out);
    serializer.StructStart();
    serializer.StructStartMember("files");
    serializer.ArrayStart();
    for (VFoundBackupFile* file = GetFirst(); file != nullptr; file = file->m_Next[0]) {
        serializer.ValueStart();
        serializer.StructStart();
        serializer.StructMember("filename", file->name.GetString());
        // The cast to long selects the 64-bit form, a string such as _i8:5, while checkState goes
        // out as a plain int.
        serializer.StructMember("size", static_cast<long>(file->size));
        serializer.StructMember("checkState", static_cast<int>(file->includeState));
        serializer.StructEnd();
        serializer.ValueEnd();
    }
    serializer.ArrayEnd();
    serializer.StructEndMember();
    serializer.StructEnd();
}

void VFoundBackupFileList::DeserializeFrom(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    // The RPC readers hand over the "value" element; the struct is its child.
    VXMLElement* structElement = element;
    // An element already named struct, in any letter case, is read directly.
    if (strcasecmp(element->name, "struct") != 0) {
        structElement = element->GetChildByName("struct");
        if (structElement == nullptr) {
            CV_THROW(xXMLParseFailed, "Malformed list of found files: it is not a struct");
        }
    }
    // The member's name is not compared with "files": its position decides.
    VXMLElement* member = structElement->GetChildByName("member");
    VXMLElement* value = member != nullptr ? member->GetChildByName("value") : nullptr;
    VXMLElement* data = value != nullptr ? MoveToArrayData(value) : nullptr;
    if (data == nullptr) {
        CV_THROW(xXMLParseFailed, "Malformed list of found files: no array of files");
    }
    for (VXMLElement* item = data->children.GetFirst(); item != nullptr; item = item->m_Next[0]) {
        VXMLElement* fileStruct = item->GetChildByName("struct");
        if (fileStruct == nullptr) {
            CV_THROW(xXMLParseFailed, "Malformed list of found files: a file is not a struct");
        }
        DeserializeStructElement(fileStruct);
    }
}

void VFoundBackupFileList::DeserializeStructElement(VXMLElement* structElement)
{
    CV_ASSERT(structElement != nullptr);
    // These values stand when a member is missing.
    CStr name;
    int64_t size = 0;
    int32_t state = 0;
    ForEachRPCStructMember(structElement, "found file", [&](const char* memberName, VXMLElement* value) {
        if (strcmp(memberName, "filename") == 0) {
            name = DeserializeString(value);
        } else if (strcmp(memberName, "size") == 0) {
            size = DeserializeInt64(value);
        } else if (strcmp(memberName, "checkState") == 0) {
            state = DeserializeInt(value);
        }
    });
    // Appending at the rear keeps the order of the array, and from here on the list owns the file.
    PutRear(new VFoundBackupFile(name, size, static_cast<BackupFileIncludeState>(state)));
}
