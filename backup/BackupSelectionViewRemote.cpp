// The event texts of the monitor's view (see the header for their forms).
#include "BackupSelectionViewRemote.h"

#include "VFoundBackupFileList.h"
#include "VXRSerializer.h"
#include "VelmorStringArray.h"

namespace {

CStr Decimal(int value)
{
    CStr text;
    text.AddInt(value);
    return text;
}

// A struct of one name (string) and one state (int): the file and type events.
CStr NameAndState(const char* nameMember, const char* name, int state)
{
    // The serializer writes into data through the pointer, so data must outlive it and is complete
    // only after StructEnd.
    CStr data;
    VXRSerializer out(&data);
    out.StructStart();
    out.StructMember(nameMember, name);
    out.StructMember("checkState", state);
    out.StructEnd();
    return data;
}

}  // namespace

RemoteSelectionView::RemoteSelectionView() : queue(0) {}

// The id is the caller's and comes back at once; no answer from the monitor is awaited, and an
// unknown parent or repeated id is queued like any other.
int RemoteSelectionView::AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name,
                                           const char* path, bool placeholder, BackupNodeCheckState checkState,
                                           FolderIconType folderType, const char* data)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    out.StructMember("nodeID", nodeID);
    out.StructMember("parent", parent);
    // Enums travel as their numeric values, so renumbering one changes what the monitor receives.
    // The same holds for the other casts to int in these events.
    out.StructMember("type", static_cast<int>(type));
    out.StructMember("name", name);
    out.StructMember("path", path);
    out.StructMember("placeholder", placeholder);
    out.StructMember("checkState", static_cast<int>(checkState));
    out.StructMember("folderType", static_cast<int>(folderType));
    out.StructMember("data", data);
    out.StructEnd();
    Queue("AddFolderTreeNode", text);
    return nodeID;
}

void RemoteSelectionView::AddFile(const char* filename, int64_t size, BackupFileIncludeState state)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    out.StructMember("filename", filename);
    // The size is written as a long, which carries all 64 bits only on platforms where long is
    // that wide.
    out.StructMember("size", static_cast<long>(size));
    out.StructMember("checkState", static_cast<int>(state));
    out.StructEnd();
    Queue("AddFile", text);
}

void RemoteSelectionView::AddFiles(VFoundBackupFileList& files)
{
    CStr text;
    // The whole list becomes a single event, however many files it has, where the local view adds
    // them one by one through AddFile.
    files.SerializeTo(text);
    Queue("AddFiles", text);
}

void RemoteSelectionView::ExpandDefaultTreeNode()
{
    // The operation has no arguments, so the event type alone carries the meaning.
    Queue("ExpandDefaultTreeNode", CStr());
}

void RemoteSelectionView::SelectTreeNode(int nodeID)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    out.StructMember("nodeID", nodeID);
    out.StructEnd();
    Queue("SelectTreeNode", text);
}

void RemoteSelectionView::SetBackupView(BackupViewType view)
{
    // A single number is sent as bare text, without a struct around it: view 2 gives the data "2".
    Queue("SetBackupView", Decimal(view));
}

void RemoteSelectionView::SetBackupOptionsExcludedReason(BackupNodeCheckState reason)
{
    Queue("SetBackupOptionsExcludedReason", Decimal(reason));
}

void RemoteSelectionView::SetBackupOptionsIncludeType(IncludeTypeSetting includeType, bool includeSubdirs)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    out.StructMember("includeType", static_cast<int>(includeType));
    out.StructMember("includeSubdirs", includeSubdirs);
    out.StructEnd();
    Queue("SetBackupOptionsIncludeType", text);
}

void RemoteSelectionView::SetBackupOptionsExcludeFolder(bool excluded)
{
    // The flag is bare text here, unlike includeSubdirs, which is a bool member of a struct.
    Queue("SetBackupOptionsExcludeFolder", CStr(excluded ? "1" : "0"));
}

void RemoteSelectionView::SetBackupOptionsNetworkShareLogin(const char* username, const char* password)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    // Both values go in one event, so the monitor never sees a new user name with an old password.
    out.StructMember("username", username);
    out.StructMember("password", password);
    out.StructEnd();
    Queue("SetBackupOptionsNetworkShareLogin", text);
}

void RemoteSelectionView::CollapseToPlaceholder(int nodeID)
{
    // The id is not looked up, so -1 goes out as "-1".
    Queue("CollapseToPlaceholder", Decimal(nodeID));
}

void RemoteSelectionView::SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    // The event names one node and its resulting state; nothing is passed on to parents or
    // children here, so each further node that changes needs its own call.
    out.StructMember("nodeID", nodeID);
    out.StructMember("checkState", static_cast<int>(state));
    out.StructEnd();
    Queue("SetFolderTreeNodeCheckState", text);
}

void RemoteSelectionView::SetFileCheckState(const char* filename, BackupFileIncludeState state)
{
    Queue("SetFileCheckState", NameAndState("filename", filename, state));
}

void RemoteSelectionView::UpdateFileTypeCount(const char* typeKey, int count, int64_t size,
                                              VelmorStringArray* extensions)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    // The type key goes under "filename", the same member name that UpdateFileTypeChecked uses for
    // it.
    out.StructMember("filename", typeKey);
    out.StructMember("count", count);
    out.StructMember("size", static_cast<long>(size));
    out.StructStartMember("list");
    out.ArrayStart();
    // A null array skips the loop and still leaves an empty list in the struct. A null element is
    // written as an empty string, so the list keeps its length and order: "jpg", null, "png" gives
    // three values.
    for (int i = 0; extensions != nullptr && i < extensions->Count(); ++i) {
        const CStr* extension = extensions->GetAt(i);
        out.Value(extension != nullptr ? extension->GetString() : "", true);
    }
    out.ArrayEnd();
    out.StructEndMember();
    out.StructEnd();
    Queue("UpdateFileTypeCount", text);
}

void RemoteSelectionView::UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state)
{
    Queue("UpdateFileTypeChecked", NameAndState("filename", typeKey, state));
}

void RemoteSelectionView::ClearFileList()
{
    // Order matters around this event: files queued before it are cleared on the monitor, and
    // those queued after it form the new list. The same goes for ClearTypesList and the type
    // events.
    Queue("ClearFileList", CStr());
}

void RemoteSelectionView::ClearTypesList()
{
    Queue("ClearTypesList", CStr());
}

void RemoteSelectionView::DisplayErrorMessage(const char* message, const char* title)
{
    CStr text;
    VXRSerializer out(&text);
    out.StructStart();
    out.StructMember("message", message);
    // The title travels under "name", and the message comes first, as in the parameter order.
    out.StructMember("name", title);
    out.StructEnd();
    Queue("DisplayErrorMessage", text);
}
