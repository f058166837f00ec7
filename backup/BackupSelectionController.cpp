// The service side of the backup-selection dialog (see the header).
#include "BackupSelectionController.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CVException.h"
#include "FileTypeCounts.h"
#include "VFileFinder.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRSerializer.h"
#include "VXRValue.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorFileTypes.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"

namespace {

// Runs the folder and file picking of a backup job: dialog events arrive as RPC calls, change the
// job through the oracle, and the results go back as view updates. HandleMethodCall reads the
// parameters and passes them to a handler; Init must come first, since it creates the oracle and
// the view. Each view update goes to a pair of views: localView, which the handlers read back as
// the current tree, file and type state, and the caller's view, whose events Think hands out in
// the RPC case. Handlers change the rules first, then recompute check states from the oracle, then
// redraw the panel. File lists arrive through OnFile in batches, while type counts are polled by
// ThinkBackground.
const char kWildcardExcludedFolderMessage[] =
    "The folder you selected has been excluded by a wildcard filter on the parent folder.\n"
    "You must change the wildcard filter to backup this folder.";
const char kParentExcludedFolderMessage[] =
    "The folder you selected has been excluded because a parent folder is excluded.\n"
    "You must remove the parent folder exclusion to backup this folder.";
const char kUnableToAddFolderTitle[] = "Unable to add folder to backup";
const char kEntireDriveMessage[] =
    "You are choosing to backup an entire drive. You may wish to consider a more narrowly focused backup.";
const char kEntireDriveTitle[] = "Backup Entire Drive";
const char kWildcardExcludedFileMessage[] =
    "This file is excluded based on a wildcard filter.\nYou must remove the wildcard filter to backup this file.";
const char kTypeExcludedFileMessage[] =
    "This file is excluded because it is not in the list of file types included in your backup.\n"
    "You must remove add this type of file to your list of file types to backup.";
const char kParentExcludedFileMessage[] =
    "The file you selected has been excluded because a parent folder is excluded.\n"
    "You must remove the parent folder exclusion to backup this file.";
const char kUnableToAddFileTitle[] = "Unable to add file to backup";
// The %s is filled in OnFileTypeChecked with the name of the group that the clicked extension
// belongs to, so the format must keep exactly one string argument.
const char kTypeCheckedByGroupMessage[] =
    "This file type is selected because you have selected %s, it cannot be unchecked by itself";
const char kUnableToUncheckTitle[] = "Unable to uncheck";

// Decides whether the folder's fileList holds type keys. SetBackupViewForFolder fills the types
// list and starts a count only for these two settings; with IncludeListedFiles the same fileList
// holds file names instead.
bool UsesTypesList(int includeType)
{
    return includeType == IncludeListedTypes || includeType == ExcludeListedTypes;
}

// The home folder of the account named user, from the user database; false when there is none.
bool GetHomeFolderOfUser(const char* user, CStr& home)
{
    // Init turns a missing user name into an empty one, so an empty name can arrive here and is
    // answered without a lookup.
    if (user == nullptr || user[0] == 0) {
        return false;
    }
    // sysconf may return -1 when the system has no fixed limit, hence the fallback of 16384 bytes.
    // The value is only a starting size, as the loop below grows the buffer when an entry does not
    // fit.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // ERANGE means that the entry did not fit, so the buffer doubles and the lookup is repeated.
    // From 16384 bytes, six doublings reach 1048576; one last try is made at that size and then
    // the loop ends even on ERANGE. An account that is not found leaves found null without another
    // try.
    while (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) {
        return false;
    }
    // The strings of entry point into buffer, so pw_dir has to be read before the vector goes out
    // of scope at the return.
    home = found->pw_dir;
    return true;
}

// A parameter that must be an array of strings; anything else is a malformed call.
void ReadStringArrayParam(VXRMethodCall* call, const char* name, VelmorStringArray& out)
{
    // The returned value is owned here, so it is released on the throwing paths as well.
    std::unique_ptr<VXRValue> value(call->GetValueParam(name));
    if (value->type != ValueTypeArray) {
        CV_THROW_FORMAT(xXMLParseFailed, "Expected array value not found for %s", name);
    }
    VXRValueArray* items = value->arrayValue;
    // An array value without an item list counts as an empty array, not as an error. A bad item
    // throws after earlier ones were appended, so out may be half filled; HandleMethodCall passes
    // local lists that go away with the exception.
    for (int i = 0; items != nullptr && i < items->Count(); ++i) {
        VXRValue* item = items->GetAt(i);
        if (item == nullptr || item->type != ValueTypeString) {
            CV_THROW_FORMAT(xXMLParseFailed, "Expected string value not found in %s", name);
        }
        out.Append(item->stringValue);
    }
}

// Removes the type key from the folder's list. The rules match extensions without regard to
// letter case, so an entry written in another case is the same type and goes too; a group
// key is matched exactly, as the rules read it.
void RemoveTypeKey(BackupJobOracle* oracle, BackupDirectoryConfig* folder, const char* key)
{
    if (FileTypeCounts::IsGroup(key)) {
        oracle->RemoveFileFromListOfFiles(key, folder);
        return;
    }
    // Matches are gathered first and removed afterwards, because a removal changes the very list
    // this loop walks by index. Each match is kept in its stored spelling: key "jpg" against the
    // entries "JPG" and "png" collects "JPG", and that spelling is what is passed to the removal.
    VelmorStringArray matches(4, 25);
    const VelmorStringArray& entries = folder->fileList.values;
    for (int i = 0; i < entries.Count(); ++i) {
        const CStr* entry = entries.GetAt(i);
        if (entry != nullptr && entry->CompareNoCase(key) == 0 && !matches.Contains(*entry)) {
            matches.Append(*entry);
        }
    }
    for (int i = 0; i < matches.Count(); ++i) {
        oracle->RemoveFileFromListOfFiles(matches.GetAt(i)->GetString(), folder);
    }
}

// The number comes from the caller and is cast to the enum, so it is checked first. Both ends of
// the range are valid; the check relies on IncludeListedTypes being the lowest value and
// IncludeNoOwnFiles the highest, so a new setting outside them needs this test changed.
IncludeTypeSetting ReadIncludeType(VXRMethodCall* call)
{
    int includeType = call->GetIntParam("includeType");
    if (includeType < IncludeListedTypes || includeType > IncludeNoOwnFiles) {
        CV_THROW_FORMAT(xInvalidSettingsData, "Unknown include type %d", includeType);
    }
    return static_cast<IncludeTypeSetting>(includeType);
}

}  // namespace

// The value -1 marks a group that is not in the tree. nodeCounter is raised before use, so the
// first node gets number 1 and 0 stays free as the parent given for top-level groups and as the
// initial selection.
BackupSelectionController::BackupSelectionController()
    : view(nullptr), oracle(nullptr), mountPaths(nullptr), nodeCounter(0), selectedNodeID(0), allFoldersNodeID(-1),
      commonFoldersNodeID(-1), otherUsersNodeID(-1), publicFoldersNodeID(-1), networkSharesNodeID(-1),
      lastEnumerationProgress(0), lastPushWhileCounting(false), otherUsersAllowed(false)
{
}

BackupSelectionController::~BackupSelectionController()
{
    // view, oracle and mountPaths are still null if Init never ran, which delete accepts. The pair
    // of views goes while localView, a member it points to, is still alive.
    delete view;
    // Stops the counting thread before the job it walks goes.
    delete oracle;
    delete mountPaths;
    // Drops entries that OnFile allocated but that were not yet handed to the view.
    bufferedFoundFiles.Clear(true);
}

// ---------------------------------------------------------------------------------------------
// RPC

void BackupSelectionController::HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call,
                                                 VXRMethodResponse* response)
{
    const CStr& method = call->GetMethodName();
    // Every parameter is read before anything changes, so a malformed call changes nothing.
    if (method.Compare("backupsel.Init") == 0) {
        CStr configuration = call->GetStringParam("configuration");
        CStr systemUsername = call->GetStringParam("systemUsername");
        CStr mountPathText = call->GetStringParam("mountPaths");
        // A second Init is refused before the configuration is parsed, so the job being edited
        // stays as it is.
        if (oracle != nullptr) {
            CV_THROW(xAssertFailed, "NULL == oracle");
        }
        // Both objects stay in unique_ptrs until the call to Init, so a failure while splitting
        // the mount paths still frees the job.
        std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(configuration, nullptr, 0));
        std::unique_ptr<VelmorStringArray> paths(mountPathText.Split("|", true));
        // Init takes over both released pointers, also when it throws because the controller is
        // already set up. remoteView is a member, so it lives as long as the controller that
        // reports to it.
        Init(&remoteView, job.release(), paths.release(), systemUsername);
    } else if (method.Compare("backupsel.CreateBackupJobConfig") == 0) {
        // No RequireInit here because CreateBackupJobConfig makes that check itself. The copy
        // belongs to this block and is freed once it has been written out as text.
        std::unique_ptr<BackupJobConfig> copy(CreateBackupJobConfig());
        CStr text = copy->SaveToXMLString();
        response->AddParam("configuration", text.GetString());
    } else if (method.Compare("backupsel.ExpandPlaceholderParent") == 0) {
        int nodeID = call->GetIntParam("nodeID");
        RequireInit();
        ExpandPlaceholderParent(nodeID);
    } else if (method.Compare("backupsel.ExpandPath") == 0) {
        CStr path = call->GetStringParam("path");
        RequireInit();
        ExpandPath(path);
    } else if (method.Compare("backupsel.OnSelectedNodeChanged") == 0) {
        int nodeID = call->GetIntParam("nodeID");
        // The parameter is read under exactly this spelling, so the sender must use the same one;
        // correcting it on one side alone breaks the call.
        bool refresh = call->GetBoolParam("resfreshFileList");
        RequireInit();
        OnSelectedNodeChanged(nodeID, refresh);
    } else if (method.Compare("backupsel.OnNodeChecked") == 0) {
        int nodeID = call->GetIntParam("nodeID");
        RequireInit();
        OnNodeChecked(nodeID);
    } else if (method.Compare("backupsel.OnFileChecked") == 0) {
        CStr filename = call->GetStringParam("filename");
        RequireInit();
        OnFileChecked(filename);
    } else if (method.Compare("backupsel.OnFileTypeChecked") == 0) {
        // For this method the parameter called "filename" carries a type key, that is an extension
        // or a group key, and not the name of a file.
        CStr typeKey = call->GetStringParam("filename");
        RequireInit();
        OnFileTypeChecked(typeKey);
    } else if (method.Compare("backupsel.OnBackupOptionsChanged") == 0) {
        int nodeID = call->GetIntParam("nodeID");
        IncludeTypeSetting includeType = ReadIncludeType(call);
        bool includeSubdirs = call->GetBoolParam("includeSubdirs");
        RequireInit();
        OnBackupOptionsChanged(nodeID, includeType, includeSubdirs);
    } else if (method.Compare("backupsel.OnBackupAdvancedOptionsChanged") == 0) {
        int nodeID = call->GetIntParam("nodeID");
        CStr basePath = call->GetStringParam("path");
        // The lists are filled completely before RequireInit and the handler run, so an item of
        // the wrong type ends the call with the job unchanged.
        VelmorStringArray folderWildcards(4, 25);
        VelmorStringArray fileWildcards(4, 25);
        ReadStringArrayParam(call, "folderWildcards", folderWildcards);
        ReadStringArrayParam(call, "fileWildcards", fileWildcards);
        bool backupUnchanged = call->GetBoolParam("backupUnchanged");
        RequireInit();
        OnBackupAdvancedOptionsChanged(nodeID, basePath, folderWildcards, fileWildcards, backupUnchanged);
    } else if (method.Compare("backupsel.OnFolderExcludedChanged") == 0) {
        int nodeID = call->GetIntParam("nodeID");
        bool excluded = call->GetBoolParam("excluded");
        RequireInit();
        OnFolderExcludedChanged(nodeID, excluded);
    } else if (method.Compare("backupsel.AddNetworkShare") == 0 ||
               method.Compare("backupsel.UpdateNetworkShare") == 0) {
        CStr path = call->GetStringParam("path");
        CStr username = call->GetStringParam("username");
        CStr password = call->GetStringParam("password");
        RequireInit();
        // Both share calls take the same three parameters and share their reading; only adding
        // creates a tree node.
        if (method.Compare("backupsel.AddNetworkShare") == 0) {
            AddNetworkShare(path, username, password);
        } else {
            UpdateNetworkShare(path, username, password);
        }
    } else if (method.Compare("backupsel.Think") == 0) {
        // Polling needs no RequireInit: before Init, ThinkBackground returns at once and the reply
        // simply carries whatever remoteView holds. The background step comes first so that counts
        // it pushes can go out in this same reply, within the event budget.
        ThinkBackground();
        CStr events = remoteView.PopEvents(kThinkEventBudget);
        response->AddParamRaw("events", events.GetString());
    } else if (method.Compare("backupsel.GetBackupAdvancedOptions") == 0) {
        int nodeID = call->GetIntParam("nodeID");
        RequireInit();
        // These start values are the answer when nodeID is not a folder in the tree:
        // GetBackupAdvancedOptions then leaves them untouched, and the caller gets an empty path,
        // two empty lists and false.
        CStr basePath;
        VelmorStringArray folderWildcards(4, 25);
        VelmorStringArray fileWildcards(4, 25);
        bool backupUnchanged = false;
        GetBackupAdvancedOptions(nodeID, basePath, folderWildcards, fileWildcards, backupUnchanged);
        response->AddParam("path", basePath.GetString());
        VXRValue folderList(&folderWildcards);
        VXRValue fileList(&fileWildcards);
        response->AddParam("folderWildcards", &folderList);
        response->AddParam("fileWildcards", &fileList);
        response->AddParam("backupUnchanged", backupUnchanged);
    } else if (method.Compare("backupsel.GetPlatformCommonFoldersList") == 0) {
        CStr username = call->GetStringParam("username");
        // Works without Init, since the list is built from the user name alone.
        std::unique_ptr<CommonFolderList> folders(GetPlatformCommonFoldersList(username));
        CStr text;
        // The array of structs is serialized into text by hand, which is why it is attached with
        // AddParamRaw rather than AddParam. The start and end calls must stay paired, and an
        // account without a home folder yields an empty array.
        VXRSerializer out(&text);
        out.ArrayStart();
        for (CommonFolderInfo* folder = folders->GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
            out.ValueStart();
            out.StructStart();
            out.StructMember("displayName", folder->displayName.GetString());
            out.StructMember("path", folder->path.GetString());
            out.StructMember("ftype", static_cast<int>(folder->folderType));
            out.StructEnd();
            out.ValueEnd();
        }
        out.ArrayEnd();
        response->AddParamRaw("folders", text.GetString());
    } else if (method.Compare("backupsel.Delete") == 0) {
        // Deleted by the dispatcher once this call has been answered.
        dispatcher->UnregisterCallable(this, false);
        dispatcher->DeleteAfterResponse(this);
    } else {
        CV_THROW_FORMAT(xMethodNotFound, "Method %s not found", method.GetString());
    }
}

// Guards the handlers, which use oracle and view without null checks. Init creates view before
// oracle, so a non-null oracle means that the view exists too.
void BackupSelectionController::RequireInit() const
{
    if (oracle == nullptr) {
        CV_THROW(xAssertFailed, "NULL != oracle");
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up and result

void BackupSelectionController::Init(IBackupSelectionView* givenView, BackupJobConfig* job,
                                     VelmorStringArray* givenMountPaths, const char* systemUsername)
{
    // The job and the mount paths belong to this method from the moment of the call, so they are
    // freed before the refusal; the caller must not delete them in either case.
    if (oracle != nullptr) {
        delete job;
        delete givenMountPaths;
        CV_THROW(xAssertFailed, "NULL == oracle");
    }
    mountPaths = givenMountPaths;
    // localView is updated by the same calls as the given view, which lets the handlers look up
    // nodes, files and types here without asking the dialog.
    view = new DualBackupSelectionView(&localView, givenView);
    oracle = new BackupJobOracle(job);
    currentUserName = systemUsername != nullptr ? systemUsername : "";

    // Must follow the assignment of currentUserName, which the check uses to leave out the user's
    // own account. The result is kept, because expanding and path searches test it again later.
    otherUsersAllowed = CanAccessOtherUsers(currentUserName);
    if (otherUsersAllowed) {
        otherUsersNodeID = AddNode(0, nodeOtherUsers, "Other Users", "", true, checkNone, iconFolder, "");
    }
    // The group has checkNone, so OnNodeChecked ignores clicks on it, and a placeholder in place
    // of children, which ExpandNode adds when the group is opened.
    allFoldersNodeID = AddNode(0, nodeAllFolders, "All Folders", "", true, checkNone, iconFolder, "");
    view->ExpandDefaultTreeNode();
}

// Removes unused network folders from the job being edited, not just from the result, and then
// returns a new configuration that the caller owns.
BackupJobConfig* BackupSelectionController::CreateBackupJobConfig()
{
    RequireInit();
    oracle->DeleteUnusedNetworkBackupDirectories();
    return oracle->CreateBackupJobConfig();
}

// Every node passes through here and takes the next number, so an id held by the dialog for a node
// that has since been removed is not given to a different one.
int BackupSelectionController::AddNode(int parent, BackupNodeType type, const char* name, const char* path,
                                       bool placeholder, BackupNodeCheckState checkState, FolderIconType folderType,
                                       const char* data)
{
    return view->AddFolderTreeNode(++nodeCounter, parent, type, name, path, placeholder, checkState, folderType, data);
}

bool BackupSelectionController::CanAccessOtherUsers(const char* currentUser)
{
    VelmorStringArray users(8, 25);
    GetRegularUsers(users);
    // With one regular account or none there is no other user to show.
    if (users.Count() <= 1) {
        return false;
    }
    for (int i = 0; i < users.Count(); ++i) {
        const char* user = users.GetAt(i)->GetString();
        if (strcmp(user, currentUser) == 0) {
            continue;
        }
        std::unique_ptr<CommonFolderList> folders(GetPlatformCommonFoldersList(user));
        int count = 0;
        for (CommonFolderInfo* folder = folders->GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
            // Font folders are not counted, and a folder counts only if it can be found on disk
            // now.
            if (!folder->path.EndsWith("Fonts") && !folder->path.EndsWith("fonts") &&
                DirectoryExistsUTF8(folder->path)) {
                VELMOR_DEBUG_PRINT(5, "Found user folder: %s", folder->path.GetString());
                ++count;
            }
        }
        if (count <= 1) {
            return false;
        }
    }
    return true;
}

// Returns a new list that the caller must delete. An account that is unknown or has no home folder
// gives an empty list rather than null, so callers can walk the result without a check.
CommonFolderList* BackupSelectionController::GetPlatformCommonFoldersList(const char* username)
{
    CommonFolderList* folders = new CommonFolderList;
    CStr home;
    if (GetHomeFolderOfUser(username, home)) {
        folders->PutRear(new CommonFolderInfo(home, "Home Directory", iconFolderPage));
    }
    return folders;
}

// ---------------------------------------------------------------------------------------------
// The tree

void BackupSelectionController::ExpandPlaceholderParent(int nodeID)
{
    ExpandNode(nodeID, true);
}

// Adds the children of one node according to its type. withPlaceholders is handed on to those
// children and decides whether they are shown as expandable themselves. An unknown id is ignored,
// so a late click on a removed node does no harm.
void BackupSelectionController::ExpandNode(int nodeID, bool withPlaceholders)
{
    SelectionTreeNode* node = localView.GetNodeByID(nodeID);
    if (node == nullptr) {
        return;
    }
    // Opening one group closes the others; the ids of groups that do not exist (-1) go to the
    // views too, which ignore them.
    switch (node->type) {
    case nodeCommonFolders:
        view->CollapseToPlaceholder(allFoldersNodeID);
        if (publicFoldersNodeID != -1) {
            view->CollapseToPlaceholder(publicFoldersNodeID);
        }
        if (otherUsersAllowed) {
            view->CollapseToPlaceholder(otherUsersNodeID);
        }
        PopulateCommonFolders(node, currentUserName, withPlaceholders);
        break;
    case nodeOtherUsers:
        view->CollapseToPlaceholder(commonFoldersNodeID);
        view->CollapseToPlaceholder(allFoldersNodeID);
        if (publicFoldersNodeID != -1) {
            view->CollapseToPlaceholder(publicFoldersNodeID);
        }
        PopulateOtherUsers(node, withPlaceholders);
        break;
    case nodeAllFolders:
        view->CollapseToPlaceholder(commonFoldersNodeID);
        if (publicFoldersNodeID != -1) {
            view->CollapseToPlaceholder(publicFoldersNodeID);
        }
        if (otherUsersAllowed) {
            view->CollapseToPlaceholder(otherUsersNodeID);
        }
        PopulateFolder(node, allFoldersRoot, withPlaceholders);
        break;
    case nodePublicFolders:
        view->CollapseToPlaceholder(commonFoldersNodeID);
        view->CollapseToPlaceholder(allFoldersNodeID);
        if (otherUsersAllowed) {
            view->CollapseToPlaceholder(otherUsersNodeID);
        }
        break;
    case nodeUser:
        // A user node keeps the login name in data, because its visible name is the display name
        // and would not find the account.
        PopulateCommonFolders(node, node->data, withPlaceholders);
        break;
    case nodeFolder:
        PopulateFolder(node, node->path, withPlaceholders);
        break;
    case nodeRoot:
    case nodeNetworkShares:
        break;
    }
    // New folder nodes are added as unchecked whatever the job says, so their real states are
    // fetched here. Ancestors are left out because opening a node changes no rule.
    UpdateTreeCheckStates(node, false);
}

void BackupSelectionController::PopulateFolder(SelectionTreeNode* parent, const char* folderPath, bool withPlaceholders)
{
    // The parent's own fields may change while children are added: keep what is needed.
    int parentID = parent->nodeID;
    CStr folder = folderPath;
    VFileFinder finder;
    for (VFoundFile* entry = finder.FindFirst(folder, "*", true, false, false); entry != nullptr;
         entry = finder.FindNext()) {
        if (!entry->IsDirectory()) {
            continue;
        }
        CStr childPath;
        childPath.Format("%s/%s", folder.GetString(), entry->fileName);
        // Mount points are compared by full path: for folder "/home/ann" and entry "media" the
        // text looked up is "/home/ann/media". A match is left out of the tree, so ExpandPath
        // cannot reach it through this parent either.
        if (mountPaths != nullptr && mountPaths->Contains(childPath)) {
            continue;
        }
        // Children get a placeholder without a look inside them, so listing a large folder does
        // not open every sub-folder; an empty one may therefore appear expandable until it is
        // opened.
        AddNode(parentID, nodeFolder, entry->fileName, childPath, withPlaceholders, checkUnchecked, iconFolder, "");
    }
}

void BackupSelectionController::PopulateCommonFolders(SelectionTreeNode* parent, const char* userName,
                                                      bool withPlaceholders)
{
    int parentID = parent->nodeID;
    std::unique_ptr<CommonFolderList> folders(GetPlatformCommonFoldersList(userName));

    // A folder inside (or equal to) another one of the list is reached through that one.
    CommonFolderInfo* folder = folders->GetFirst();
    while (folder != nullptr) {
        // The successor is taken first, because folder may be removed and deleted before the loop
        // moves on.
        CommonFolderInfo* next = folder->m_Next[0];
        bool nested = false;
        // Example: with "/home/ann" and "/home/ann/docs", the second is contained in the first and
        // is dropped. With two equal paths the first one is dropped, and the second then has
        // nothing left to match, so exactly one remains. Skipping folder itself is essential, as
        // each path contains itself.
        for (CommonFolderInfo* other = folders->GetFirst(); other != nullptr; other = other->m_Next[0]) {
            if (other != folder && PathContains(other->path, folder->path, '/')) {
                nested = true;
                break;
            }
        }
        if (nested) {
            folders->Remove(folder);
            delete folder;
        }
        folder = next;
    }

    for (folder = folders->GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        // The list may name a folder that is not on disk; it gets no node.
        if (folder->path.IsEmpty() || !DirectoryExistsUTF8(folder->path)) {
            continue;
        }
        // Without a display name the last part of the path is shown, for instance "ann" for
        // "/home/ann".
        const char* name =
            folder->displayName.NotEmpty() ? folder->displayName.GetString() : ExtractFileName(folder->path, '/');
        // Unlike PopulateFolder, this looks for sub-folders first, so a folder without any is not
        // shown as expandable. The short list keeps the extra disk access small.
        bool placeholder = withPlaceholders && HasSubFolders(folder->path);
        AddNode(parentID, nodeFolder, name, folder->path, placeholder, checkUnchecked, folder->folderType, "");
    }
}

void BackupSelectionController::PopulateOtherUsers(SelectionTreeNode* parent, bool withPlaceholders)
{
    int parentID = parent->nodeID;
    VelmorStringArray users(8, 25);
    GetRegularUsers(users);
    for (int i = 0; i < users.Count(); ++i) {
        const char* login = users.GetAt(i)->GetString();
        // The current user's own account does not belong among the others.
        if (currentUserName.Compare(login) == 0) {
            continue;
        }
        CStr displayName = GetDisplayNameForUser(login, false);
        // An account without a display name is left out, which also guarantees a first character
        // for the capitalisation below.
        if (displayName.IsEmpty()) {
            continue;
        }
        // toupper is defined only for values of unsigned char and EOF, so the cast is needed for
        // bytes above 127, which can be negative as plain char. "anna" becomes "Anna".
        displayName.SetAt(0, static_cast<char>(toupper(static_cast<unsigned char>(displayName[0]))));
        // The login goes into data, where ExpandNode reads it when this user is opened. The path
        // is empty because a user node is no folder.
        AddNode(parentID, nodeUser, displayName, "", withPlaceholders, checkNone, iconFolder, login);
    }
}

// Walks down from node to the folder at path, opening each level on the way, since children exist
// only after expansion. For "/home/ann/docs" it enters the child "/home/ann", expands it and
// returns the child whose path has the full length. Returns null if a level does not list the next
// folder. Levels opened by a failed search stay open unless the caller collapses them.
SelectionTreeNode* BackupSelectionController::FindPathInFolderTree(const char* path, SelectionTreeNode* node)
{
    if (node == nullptr || path == nullptr || path[0] == 0) {
        return nullptr;
    }
    int nodeID = node->nodeID;
    ExpandNode(nodeID, true);
    // Expanding alters the tree, so the node is looked up again by id instead of trusting the
    // pointer passed in.
    node = localView.GetNodeByID(nodeID);
    if (node == nullptr) {
        return nullptr;
    }
    size_t length = strlen(path);
    // The children of a tree node are chained through m_Next[1], whereas the common folder lists
    // use m_Next[0]; the wrong index would follow a different chain.
    for (SelectionTreeNode* child = node->m_Children.GetFirst(); child != nullptr; child = child->m_Next[1]) {
        if (PathContains(child->path, path, '/')) {
            if (child->path.GetLength() == length) {
                return child;
            }
            // Only the first child that contains the path is followed; its siblings are not tried
            // if the search below it fails.
            return FindPathInFolderTree(path, child);
        }
    }
    return nullptr;
}

// Looks for the path in the groups one after the other and selects the first hit, with All Folders
// as the last resort. Groups that are not in the tree have no node, and FindPathInFolderTree
// answers null for them. If nothing is found the selection stays as it was, though the search may
// have opened or closed groups.
void BackupSelectionController::ExpandPath(const char* path)
{
    SelectionTreeNode* found = FindPathInFolderTree(path, localView.GetNodeByID(commonFoldersNodeID));
    if (found == nullptr && otherUsersAllowed && localView.GetNodeByID(otherUsersNodeID) != nullptr) {
        // User nodes are added without placeholders here, because the loop opens each of them
        // itself.
        ExpandNode(otherUsersNodeID, false);
        SelectionTreeNode* users = localView.GetNodeByID(otherUsersNodeID);
        for (SelectionTreeNode* user = users->m_Children.GetFirst(); user != nullptr; user = user->m_Next[1]) {
            found = FindPathInFolderTree(path, user);
            if (found != nullptr) {
                break;
            }
            // A user whose folders do not lead to the path is closed again, so only the branch
            // with the hit remains open.
            view->CollapseToPlaceholder(user->nodeID);
        }
    }
    if (found == nullptr && publicFoldersNodeID != -1) {
        found = FindPathInFolderTree(path, localView.GetNodeByID(publicFoldersNodeID));
    }
    if (found == nullptr) {
        found = FindPathInFolderTree(path, localView.GetNodeByID(allFoldersNodeID));
    }
    if (found != nullptr) {
        view->SelectTreeNode(found->nodeID);
    }
}

// ---------------------------------------------------------------------------------------------
// Check states

void BackupSelectionController::UpdateNodeCheckState(SelectionTreeNode* node)
{
    // Groups and user nodes have no folder of their own in the job and keep the checkNone they
    // were created with.
    if (node->type != nodeFolder) {
        return;
    }
    BackupNodeCheckState state = oracle->GetCheckStateForDirectory(node->path);
    // Only a real change is passed on, so recomputing a whole branch sends the dialog no events
    // for nodes that stay the same.
    if (state != node->checkState) {
        view->SetFolderTreeNodeCheckState(node->nodeID, state);
    }
}

// Call this after each rule change. Ancestors are included when the change may alter what they
// show, for example that something below them is now selected; descendants are always redone
// because they can inherit from this folder.
void BackupSelectionController::UpdateTreeCheckStates(SelectionTreeNode* node, bool withAncestors)
{
    if (withAncestors) {
        for (SelectionTreeNode* ancestor = node->m_Parent; ancestor != nullptr; ancestor = ancestor->m_Parent) {
            UpdateNodeCheckState(ancestor);
        }
    }
    UpdateNodeCheckState(node);
    UpdateDescendantCheckStates(node);
}

// Covers only nodes already in the tree; folders not opened yet get their state from ExpandNode
// later.
void BackupSelectionController::UpdateDescendantCheckStates(SelectionTreeNode* node)
{
    for (SelectionTreeNode* child = node->m_Children.GetFirst(); child != nullptr; child = child->m_Next[1]) {
        UpdateNodeCheckState(child);
        UpdateDescendantCheckStates(child);
    }
}

// A selection that is not in the tree reads as checkNone, so OnNodeChecked can compare before and
// after without a null check.
BackupNodeCheckState BackupSelectionController::GetSelectedNodeCheckState() const
{
    SelectionTreeNode* node = localView.GetNodeByID(selectedNodeID);
    return node != nullptr ? node->checkState : checkNone;
}

// Lets the option handlers treat an unknown id and a group or user node alike: both give null and
// the request is ignored.
SelectionTreeNode* BackupSelectionController::GetFolderNode(int nodeID) const
{
    SelectionTreeNode* node = localView.GetNodeByID(nodeID);
    return node != nullptr && node->type == nodeFolder ? node : nullptr;
}

SelectionTreeNode* BackupSelectionController::GetSelectedFolder() const
{
    return GetFolderNode(selectedNodeID);
}

// The new rule depends on the state shown before the click, not on a wanted state sent by the
// dialog. A folder with its own selection or none has its options set, one that is covered by a
// folder above is excluded or un-excluded, and one ruled out by a wildcard or an excluded parent
// only brings a message.
void BackupSelectionController::OnNodeChecked(int nodeID)
{
    SelectionTreeNode* node = localView.GetNodeByID(nodeID);
    if (node == nullptr || node->checkState == checkNone) {
        return;
    }
    // Remembered because OnSelectedNodeChanged below can replace selectedNodeID before the drive
    // message is decided.
    int previouslySelectedID = selectedNodeID;
    BackupNodeCheckState selectedStateBefore = GetSelectedNodeCheckState();
    CStr path = node->path;
    bool refused = false;
    switch (node->checkState) {
    case checkUnchecked:
        // An unchecked folder is taken with all its files and its sub-folders.
        oracle->SetBackupOptions(path, IncludeAllFiles, true);
        break;
    case checkChildChecked:
        // Something below this folder is already chosen, so only its own files are added;
        // includeSubdirs stays false.
        oracle->SetBackupOptions(path, IncludeAllFiles, false);
        break;
    case checkChecked:
    case checkCheckedPartial:
        // Unchecking switches off both the folder's own files and its sub-folders.
        oracle->SetBackupOptions(path, IncludeNoOwnFiles, false);
        break;
    case checkParentChecked:
    case checkParentCheckedPartial:
        // The selection comes from a folder above, so there is no setting of its own to switch
        // off; an exclusion is recorded instead.
        oracle->ExcludeDirectoryFromBackup(path);
        break;
    case checkManualExcluded:
        oracle->UnexcludeDirectoryFromBackup(path);
        break;
    case checkWildcardExcluded:
        view->DisplayErrorMessage(kWildcardExcludedFolderMessage, kUnableToAddFolderTitle);
        refused = true;
        break;
    case checkParentManualExcluded:
        view->DisplayErrorMessage(kParentExcludedFolderMessage, kUnableToAddFolderTitle);
        refused = true;
        break;
    case checkNone:
        return;
    }
    // A refused click changed no rule, so neither the tree nor the panel needs an update.
    if (refused) {
        return;
    }
    UpdateTreeCheckStates(node, true);
    // The panel is rebuilt only if the change reached the state of the selected folder. The
    // clicked node then becomes the selected one.
    if (GetSelectedNodeCheckState() != selectedStateBefore) {
        OnSelectedNodeChanged(nodeID, true);
    }
    SelectionTreeNode* previouslySelected = localView.GetNodeByID(previouslySelectedID);
    // The message is shown after the rule has been applied; it is advice, and the selection
    // stands.
    if (node->isDrive && previouslySelected != nullptr && previouslySelected->checkState == checkChecked) {
        view->DisplayErrorMessage(kEntireDriveMessage, kEntireDriveTitle);
    }
}

// ---------------------------------------------------------------------------------------------
// Selection, file list and types

void BackupSelectionController::OnSelectedNodeChanged(int nodeID, bool refreshFileList)
{
    SelectionTreeNode* node = localView.GetNodeByID(nodeID);
    if (node == nullptr) {
        return;
    }
    selectedNodeID = nodeID;
    switch (node->type) {
    case nodeCommonFolders:
        view->SetBackupView(viewCommonFolders);
        break;
    case nodeOtherUsers:
    case nodeUser:
        view->SetBackupView(viewInformation);
        break;
    case nodeAllFolders:
        view->SetBackupView(viewAllFolders);
        break;
    case nodeNetworkShares:
        view->SetBackupView(viewAddNetworkShare);
        break;
    case nodeFolder:
        SetBackupViewForFolder(node, refreshFileList);
        break;
    case nodeRoot:
    case nodePublicFolders:
        break;
    }
}

void BackupSelectionController::SetBackupViewForFolder(SelectionTreeNode* node, bool refreshFileList)
{
    CStr path = node->path;
    // A folder on a configured share also gets its login shown, whatever panel is chosen below.
    NetworkShareConfig* share = oracle->GetNetworkShareByPath(path);
    if (share != nullptr) {
        view->SetBackupOptionsNetworkShareLogin(share->username.value, share->password.value);
    }
    // A folder listed twice in the tree (expanded again) may hold a state from before a change
    // made through its other copy: the panel follows the state the job gives it now.
    UpdateNodeCheckState(node);

    // The oracle sets match to tell whether the entry it returns is for this very folder or for
    // one above it; the value is used only when an entry was found.
    BackupDirMatch match = matchAbove;
    BackupDirectoryConfig* backupFolder = oracle->GetBackupDirForDirectory(path, match);
    // No entry covers the folder, so the panel shows the options that stand for nothing selected.
    if (backupFolder == nullptr) {
        view->SetBackupView(viewBackupOptions);
        view->SetBackupOptionsIncludeType(IncludeNoOwnFiles, false);
    } else if (match == matchExact) {
        view->SetBackupView(viewBackupOptions);
        view->SetBackupOptionsIncludeType(static_cast<IncludeTypeSetting>(backupFolder->includeType.value),
                                          backupFolder->includeSubdirs.value);
    } else {
        // An entry above governs this folder, so it has no options of its own, only the choice to
        // exclude it or the reason why it is excluded. The state was refreshed just before; one
        // that does not fit inheritance means that tree and job disagree, and ends in an
        // exception.
        switch (node->checkState) {
        case checkParentChecked:
        case checkParentCheckedPartial:
        case checkManualExcluded:
            view->SetBackupView(viewChildFolder);
            view->SetBackupOptionsExcludeFolder(node->checkState == checkManualExcluded);
            break;
        case checkWildcardExcluded:
        case checkParentManualExcluded:
            view->SetBackupView(viewExcludedFolder);
            view->SetBackupOptionsExcludedReason(node->checkState);
            break;
        default:
            CV_THROW(xAssertFailed, "0");
        }
    }

    if (refreshFileList) {
        UpdateSelectedFilesList(path, backupFolder);
    }
    view->ClearTypesList();

    // A new count (or none) starts from nothing: its progress is not comparable with the last.
    lastEnumerationProgress = 0;
    lastPushWhileCounting = false;
    // Types are shown only for a folder with its own entry. One that inherits from above gets an
    // empty types list and no count.
    if (backupFolder != nullptr && match == matchExact && UsesTypesList(backupFolder->includeType.value)) {
        const VelmorStringArray& keys = backupFolder->fileList.values;
        for (int i = 0; i < keys.Count(); ++i) {
            const char* key = keys.GetAt(i) != nullptr ? keys.GetAt(i)->GetString() : "";
            // Each key of the job gets a checked row with zero files at once, so a selected type
            // stays visible even if the folder holds no such file. Real numbers come later through
            // PushFileTypeCount.
            view->UpdateFileTypeCount(key, 0, 0, nullptr);
            view->UpdateFileTypeChecked(key, typeChecked);
        }
        oracle->StartBackupEnumeration(backupFolder, true);
    } else {
        // A count started for the folder selected before may still be running, and its types must
        // not appear under this one.
        oracle->CancelBackupEnumeration();
    }
}

// Lists the folder again with the include state of each file. The walk reports to OnFile, which
// sends full batches; the flush afterwards sends the remainder, which is smaller than
// kFileBatchSize.
void BackupSelectionController::UpdateSelectedFilesList(const char* path, BackupDirectoryConfig* backupFolder)
{
    view->ClearFileList();
    // Entries left from an earlier listing would otherwise appear under this folder.
    bufferedFoundFiles.Clear(true);
    try {
        oracle->StartDirectoryEnumeration(this, path, backupFolder);
        FlushBufferedFoundFiles();
    } catch (...) {
        // After a failed walk the unsent rest is dropped; batches already given to the view stay
        // there until the next ClearFileList.
        bufferedFoundFiles.Clear(true);
        throw;
    }
}

void BackupSelectionController::OnFile(const char*, VFoundFile* file, BackupFileIncludeState state, bool& abort)
{
    if (abort) {
        return;
    }
    // The state is stored with the file, because the view needs it for the check mark and
    // OnFileChecked later decides by it.
    bufferedFoundFiles.PutRear(new VFoundBackupFile(file, state));
    if (bufferedFoundFiles.Count() >= kFileBatchSize) {
        FlushBufferedFoundFiles();
    }
}

void BackupSelectionController::OnDirectory(const char*, VFoundFile*, BackupFileIncludeState, bool& abort)
{
    // Only the folder's own files are listed; nothing to do with its sub-folders.
    (void)abort;
}

void BackupSelectionController::FlushBufferedFoundFiles()
{
    // When the number of files is an exact multiple of the batch size, or zero, the last flush
    // finds nothing and sends no empty batch.
    if (bufferedFoundFiles.Count() == 0) {
        return;
    }
    // The buffer is emptied whether or not the view accepts the batch, so no file is sent twice.
    try {
        view->AddFiles(bufferedFoundFiles);
    } catch (...) {
        bufferedFoundFiles.Clear(true);
        throw;
    }
    bufferedFoundFiles.Clear(true);
}

// The click is judged by the state that localView holds for the file. A name not in the current
// list, or a selected node that is no folder, is ignored. Each accepted change updates the job
// first and the shown state second, so an exception from the job leaves the old check mark.
void BackupSelectionController::OnFileChecked(CStr& filename)
{
    SelectionTreeNode* node = GetSelectedFolder();
    SelectedFile* file = localView.GetSelectedFile(filename);
    if (node == nullptr || file == nullptr) {
        return;
    }
    CStr path = node->path;
    BackupDirMatch match = matchAbove;
    BackupDirectoryConfig* backupFolder = oracle->GetBackupDirForDirectory(path, match);
    switch (file->state) {
    case fileIncluded:
        if (backupFolder == nullptr) {
            CV_THROW(xAssertFailed, "NULL != backupDir");
        }
        // A folder with a list of files drops the name from the list. For any other setting the
        // file is excluded by its full path, because backupFolder may be an entry further up: for
        // folder "/home/ann/docs" and "a.txt" the entry may be the one for "/home/ann".
        if (backupFolder->includeType.value == IncludeListedFiles) {
            oracle->RemoveFileFromListOfFiles(filename, backupFolder);
            view->SetFileCheckState(filename, fileNotInList);
        } else {
            oracle->ExcludeFileFromBackup(CombinePath(path, filename), backupFolder);
            view->SetFileCheckState(filename, fileExcluded);
        }
        break;
    case fileFolderNotIncluded: {
        // Nothing in this folder was selected, so it is switched to a list of files that receives
        // this one. The panel is then redrawn to show the new setting, without listing the files
        // again.
        BackupDirectoryConfig* listFolder = oracle->SetBackupOptions(path, IncludeListedFiles, false);
        oracle->AddFileToListOfFiles(filename, listFolder);
        view->SetFileCheckState(filename, fileIncluded);
        OnSelectedNodeChanged(selectedNodeID, false);
        break;
    }
    case fileNotInList:
        if (!(NULL != backupFolder && backupFolder->includeType.value == IncludeListedFiles)) {
            CV_THROW(xAssertFailed, "NULL != backupDir && backupDir->includeType.value == listOfFiles");
        }
        oracle->AddFileToListOfFiles(filename, backupFolder);
        view->SetFileCheckState(filename, fileIncluded);
        break;
    case fileExcluded:
        if (backupFolder == nullptr) {
            CV_THROW(xAssertFailed, "backupDir");
        }
        // Must be given the same full path that the exclusion was made with, not the bare name
        // used in file lists.
        oracle->UnexcludeFileFromBackup(CombinePath(path, filename), backupFolder);
        view->SetFileCheckState(filename, fileIncluded);
        break;
    case fileWildcardExcluded:
        // This and the next two cases change no rule: the file is ruled out by something that is
        // not set on the file itself, so the user is told what to change.
        view->DisplayErrorMessage(kWildcardExcludedFileMessage, kUnableToAddFileTitle);
        break;
    case fileTypeExcluded:
        view->DisplayErrorMessage(kTypeExcludedFileMessage, kUnableToAddFileTitle);
        break;
    case fileParentExcluded:
        view->DisplayErrorMessage(kParentExcludedFileMessage, kUnableToAddFileTitle);
        break;
    }
    // One file can alter how its folder and the folders above are shown, so the branch is
    // recomputed.
    SelectionTreeNode* selected = localView.GetNodeByID(selectedNodeID);
    if (selected != nullptr) {
        UpdateTreeCheckStates(selected, true);
    }
}

// Applies to a folder with its own entry only, since a type list belongs to exactly that entry and
// an inherited one is not edited from here.
void BackupSelectionController::OnFileTypeChecked(CStr& typeKey)
{
    SelectionTreeNode* node = GetSelectedFolder();
    if (node == nullptr) {
        return;
    }
    CStr path = node->path;
    BackupDirectoryConfig* backupFolder = oracle->GetExactBackupDirForDirectory(path);
    if (backupFolder == nullptr) {
        return;
    }
    switch (localView.GetFileTypeChecked(typeKey)) {
    case typeUnchecked:
        oracle->AddFileToListOfFiles(typeKey, backupFolder);
        if (FileTypeCounts::IsGroup(typeKey)) {
            // The group key stands for its extensions from now on.
            std::unique_ptr<VelmorStringArray> members(GetExtensionsForGroup(FileTypeCounts::GetGroupIndex(typeKey)));
            // Example: when a group containing "jpg" is checked, a separate "jpg" entry is
            // removed. Left in, it would keep that type selected after the group is unchecked.
            for (int i = 0; i < members->Count(); ++i) {
                RemoveTypeKey(oracle, backupFolder, members->GetAt(i)->GetString());
            }
        }
        view->UpdateFileTypeChecked(typeKey, typeChecked);
        break;
    case typeCheckedByGroup: {
        CStr message;
        // An extension included through its group has no entry of its own to remove, so the
        // message names the group that must be unchecked instead.
        message.Format(kTypeCheckedByGroupMessage, FileGroupToString(GetFileGroupForFile(typeKey)));
        view->DisplayErrorMessage(message, kUnableToUncheckTitle);
        break;
    }
    case typeChecked:
        RemoveTypeKey(oracle, backupFolder, typeKey);
        view->UpdateFileTypeChecked(typeKey, typeUnchecked);
        break;
    }
    // The type list decides which files are included, so the files are listed again with their new
    // states.
    UpdateSelectedFilesList(path, backupFolder);
}

// Runs on each Think call and sends type counts only when there is something new. Does nothing
// before Init.
void BackupSelectionController::ThinkBackground()
{
    if (oracle == nullptr) {
        return;
    }
    // Asked before the progress: once the count has ended, its table is final.
    bool counting = oracle->BackupEnumerationActive();
    int progress = oracle->GetFileCountUpdateValue();
    // The thread raises its progress before it adds the file to the table, so counts sent while
    // it ran may lack one file that no later progress change would announce.
    bool endedSinceLastPush = lastPushWhileCounting && !counting;
    // Example: a push at progress 40 while counting is followed by the end of the count, still at
    // 40. The progress is equal, but endedSinceLastPush is true, so the final table is sent once;
    // lastPushWhileCounting is then false and later calls return here.
    if (progress == lastEnumerationProgress && !endedSinceLastPush) {
        return;
    }
    lastEnumerationProgress = progress;
    lastPushWhileCounting = counting;
    oracle->EnumerateFileTypes(PushFileTypeCount, this);
}

// Static so that it can serve as a plain callback; context is the controller that ThinkBackground
// passed in.
bool BackupSelectionController::PushFileTypeCount(FileTypeCounts* entry, void* context)
{
    BackupSelectionController* self = static_cast<BackupSelectionController*>(context);
    self->view->UpdateFileTypeCount(entry->key, entry->count, entry->size, &entry->extensions);
    // Rows for keys in the job were already checked by SetBackupViewForFolder, so only types
    // covered by a group need their mark set here.
    if (entry->checkState == typeCheckedByGroup) {
        self->view->UpdateFileTypeChecked(entry->key, typeCheckedByGroup);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Options of the selected folder

void BackupSelectionController::OnBackupOptionsChanged(int nodeID, IncludeTypeSetting includeType, bool includeSubdirs)
{
    SelectionTreeNode* node = GetFolderNode(nodeID);
    if (node == nullptr) {
        return;
    }
    // The rule comes first, as both the check states and the panel are computed from the job. The
    // last call also makes this node the selected one.
    oracle->SetBackupOptions(node->path, includeType, includeSubdirs);
    UpdateTreeCheckStates(node, true);
    OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath,
                                                               VelmorStringArray& folderWildcards,
                                                               VelmorStringArray& fileWildcards, bool backupUnchanged)
{
    SelectionTreeNode* node = GetFolderNode(nodeID);
    if (node == nullptr) {
        return;
    }
    // The path is copied because it is used again after the calls that change the job.
    CStr path = node->path;
    BackupDirectoryConfig* backupFolder =
        oracle->SetBackupAdvancedOptions(path, basePath, folderWildcards, fileWildcards, backupUnchanged);
    UpdateSelectedFilesList(path, backupFolder);
    UpdateTreeCheckStates(node, true);
    OnSelectedNodeChanged(nodeID, true);
}

// Sets the state asked for rather than toggling it, unlike a click on the node in OnNodeChecked.
void BackupSelectionController::OnFolderExcludedChanged(int nodeID, bool excluded)
{
    SelectionTreeNode* node = GetFolderNode(nodeID);
    if (node == nullptr) {
        return;
    }
    if (excluded) {
        oracle->ExcludeDirectoryFromBackup(node->path);
    } else {
        oracle->UnexcludeDirectoryFromBackup(node->path);
    }
    UpdateTreeCheckStates(node, true);
    OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::GetBackupAdvancedOptions(int nodeID, CStr& basePath, VelmorStringArray& folderWildcards,
                                                         VelmorStringArray& fileWildcards, bool& backupUnchanged)
{
    SelectionTreeNode* node = GetFolderNode(nodeID);
    // The output arguments are left as they came in, so the caller must give them sensible start
    // values.
    if (node == nullptr) {
        return;
    }
    oracle->GetBackupAdvancedOptions(node->path, basePath, folderWildcards, fileWildcards, backupUnchanged);
}

// ---------------------------------------------------------------------------------------------
// Network shares

void BackupSelectionController::AddNetworkShare(const char* path, const char* username, const char* password)
{
    oracle->AddOrUpdateNetworkShare(path, username, password);
    int nodeID = AddNode(networkSharesNodeID, nodeFolder, path, path, true, checkUnchecked, iconFolder, "");
    SelectionTreeNode* node = localView.GetNodeByID(nodeID);
    if (node != nullptr) {
        node->path = path;
        UpdateNodeCheckState(node);
    }
}

// Only the stored login changes; the node and its check state do not depend on it, so the tree is
// left alone.
void BackupSelectionController::UpdateNetworkShare(const char* path, const char* username, const char* password)
{
    oracle->AddOrUpdateNetworkShare(path, username, password);
}
