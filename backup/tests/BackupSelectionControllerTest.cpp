// The backup-selection controller on real folder trees: over the dispatcher from
// "backupsel.Create" on (the groups, the expansion of "All Folders", events drained in order
// within the budget of one answer, hostile names read back by a whole-document parse), the
// folder, file and type clicks with the job they produce, the options of the selected folder,
// and directly: the file list in batches, the type counts of the counting thread, a tree that
// holds one folder twice.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BackupJobOracle.h"
#include "BackupSelectionController.h"
#include "BackupSelectionControllerRPC.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "VFileFinder.h"
#include "VXRDispatcher.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRValue.h"
#include "VelmorFileTypes.h"
#include "VelmorPortUnix.h"
#include "VelmorStringArray.h"
#include "VelmorStringUtil.h"

using testutil::TempDir;
using threadtest::WaitUntil;

namespace {

const char kWildcardFolderMessage[] =
    "The folder you selected has been excluded by a wildcard filter on the parent folder.\n"
    "You must change the wildcard filter to backup this folder.";
const char kParentFolderMessage[] = "The folder you selected has been excluded because a parent folder is excluded.\n"
                                    "You must remove the parent folder exclusion to backup this folder.";

// ---------------------------------------------------------------------------------------------
// Folder trees and jobs

void MakeDir(const std::string& path)
{
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

void MakeFile(const std::string& path, size_t size = 0)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string data(size, 'x');
    ASSERT_EQ(static_cast<ssize_t>(size), write(fd, data.data(), size));
    close(fd);
}

struct FolderSetup {
    std::string path;
    IncludeTypeSetting includeType;
    bool includeSubdirs;
    std::vector<std::string> fileList;
    std::vector<std::string> excludeDirectories;
    std::vector<std::string> excludeFilesWildcard;
};

void SetList(ConfigStringArray& item, const std::vector<std::string>& values)
{
    item.values.Clear(true);
    for (const std::string& value : values) {
        item.values.Append(value.c_str());
    }
}

BackupJobConfig* MakeJob(const std::vector<FolderSetup>& folders)
{
    BackupJobConfig* job = new BackupJobConfig;
    for (const FolderSetup& setup : folders) {
        BackupDirectoryConfig* folder = new BackupDirectoryConfig;
        folder->directoryName.value = setup.path.c_str();
        folder->basePath.value = "/base/";
        folder->includeType.value = setup.includeType;
        folder->includeSubdirs.value = setup.includeSubdirs;
        SetList(folder->fileList, setup.fileList);
        SetList(folder->excludeDirectories, setup.excludeDirectories);
        SetList(folder->excludeFilesWildcard, setup.excludeFilesWildcard);
        job->AddBackupDirectoryConfig(folder);
    }
    return job;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string ListText(const ConfigStringArray& item)
{
    std::string text;
    for (int i = 0; i < item.values.Count(); ++i) {
        text += (i > 0 ? "," : "") + std::string(item.values.GetAt(i)->GetString());
    }
    return text;
}

// The job's backup folders, one line each: "PATH TYPE SUBDIRS" and the lists that are not
// empty, with the tree's root written as R.
std::string Summary(BackupJobConfig* job, const std::string& root)
{
    std::string text;
    for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
         folder = job->backupDirectories.NextItem(folder)) {
        text += std::string(folder->directoryName.value) + " " + std::to_string(folder->includeType.value) + " " +
                (folder->includeSubdirs.value ? "1" : "0");
        struct {
            const char* name;
            const ConfigStringArray& item;
        } lists[] = {{"files", folder->fileList},
                     {"exDirs", folder->excludeDirectories},
                     {"exFiles", folder->excludeFiles},
                     {"exDirWc", folder->excludeDirectoriesWildcard},
                     {"exFileWc", folder->excludeFilesWildcard}};
        for (const auto& list : lists) {
            if (list.item.values.Count() > 0) {
                text += std::string(" ") + list.name + "=" + ListText(list.item);
            }
        }
        text += ";";
    }
    return Replace(text, root, "R");
}

// ---------------------------------------------------------------------------------------------
// Events

// One event as text: the type, then the members of its struct in the order the view writes
// them, or its text.
struct Event {
    std::string type;
    std::string text;
    std::vector<std::string> files;  // AddFiles: "NAME SIZE STATE" per file
};

std::string ValueText(VXRValue* value)
{
    switch (value->type) {
    case ValueTypeBoolean:
        return value->boolValue ? "1" : "0";
    case ValueTypeInt:
        return std::to_string(value->intValue);
    case ValueTypeInt64:
        return std::to_string(value->int64Value);
    case ValueTypeString:
        return value->stringValue.GetString();
    case ValueTypeArray: {
        std::string text = "[";
        for (int i = 0; i < value->arrayValue->Count(); ++i) {
            text += (i > 0 ? "," : "") + ValueText(value->arrayValue->GetAt(i));
        }
        return text + "]";
    }
    default:
        return "?";
    }
}

const std::map<std::string, std::vector<const char*>>& MemberOrder()
{
    static const std::map<std::string, std::vector<const char*>> order = {
        {"AddFolderTreeNode",
         {"nodeID", "parent", "type", "name", "path", "placeholder", "checkState", "folderType", "data"}},
        {"AddFile", {"filename", "size", "checkState"}},
        {"SelectTreeNode", {"nodeID"}},
        {"SetBackupOptionsIncludeType", {"includeType", "includeSubdirs"}},
        {"SetBackupOptionsNetworkShareLogin", {"username", "password"}},
        {"SetFolderTreeNodeCheckState", {"nodeID", "checkState"}},
        {"SetFileCheckState", {"filename", "checkState"}},
        {"UpdateFileTypeCount", {"filename", "count", "size", "list"}},
        {"UpdateFileTypeChecked", {"filename", "checkState"}},
        {"DisplayErrorMessage", {"name", "message"}},
    };
    return order;
}

Event ReadEvent(VXMLElement* element)
{
    Event event;
    event.type = element->GetAttributeValue("type", "");
    if (element->children.Count() == 0) {
        event.text = event.type + (element->data.IsEmpty() ? "" : " " + std::string(element->GetData()));
        return event;
    }
    std::unique_ptr<VXRValue> value(VXRValue::Deserialize(element));
    VXRStruct* members = value->GetCheckedStruct();
    if (event.type == "AddFiles") {
        VXRValueArray* files = members->LookupArrayValue("files");
        for (int i = 0; i < files->Count(); ++i) {
            VXRStruct* file = files->GetAt(i)->GetCheckedStruct();
            event.files.push_back(std::string(file->LookupStringValue("filename")) + " " +
                                  std::to_string(file->LookupInt64Value("size")) + " " +
                                  std::to_string(file->LookupIntValue("checkState")));
        }
        event.text = "AddFiles " + std::to_string(files->Count());
        return event;
    }
    event.text = event.type;
    for (const char* name : MemberOrder().at(event.type)) {
        event.text += " " + ValueText(members->LookupValue(name));
    }
    return event;
}

// The events of one batch text, parsed inside a response as the monitor does.
std::vector<Event> ParseBatch(const CStr& batch)
{
    VXRMethodResponse response;
    response.StartParams();
    response.AddParamRaw("events", batch);
    response.EndParams();
    VXRMethodResponse received;
    received.Deserialize(response.GetText());
    std::vector<Event> events;
    VXMLElement* value = received.GetElementForParamByName("events");
    for (VXMLElement* child = value->children.GetFirst(); child != nullptr; child = child->m_Next[0]) {
        events.push_back(ReadEvent(child));
    }
    return events;
}

std::vector<std::string> Texts(const std::vector<Event>& events)
{
    std::vector<std::string> texts;
    for (const Event& event : events) {
        texts.push_back(event.text);
    }
    return texts;
}

std::vector<std::string> OfType(const std::vector<Event>& events, const std::string& type)
{
    std::vector<std::string> texts;
    for (const Event& event : events) {
        if (event.type == type) {
            texts.push_back(event.text);
        }
    }
    return texts;
}

// The node whose path is path, or null.
SelectionTreeNode* FindNode(SelectionTreeNode* node, const std::string& path)
{
    if (node->type == nodeFolder && path == node->path.GetString()) {
        return node;
    }
    for (SelectionTreeNode* child = node->m_Children.GetFirst(); child != nullptr; child = child->m_Next[1]) {
        if (SelectionTreeNode* found = FindNode(child, path)) {
            return found;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Over RPC

class DefaultObject : public VXRCallable {
public:
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override
    {
        if (!HandleBackupSelectionControllerCreate(dispatcher, call, response)) {
            CV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", call->GetMethodName().GetString());
        }
    }
};

class BackupSelectionControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = temp / "tree";
        MakeDir(root);
        // A user database without a regular user, so that the groups do not depend on the machine.
        std::string passwd = temp / "passwd";
        MakeFile(passwd);
        PortSetUserDatabaseForTesting(passwd.c_str());
    }
    void TearDown() override
    {
        // A controller the test did not delete through its own method.
        dispatcher.UnregisterCallable(handle, true);
        PortSetUserDatabaseForTesting(nullptr);
    }

    struct Param {
        enum Kind { kText, kInt, kBool, kStrings } kind;
        const char* name;
        std::string text;
        int number;
        std::vector<std::string> strings;
    };
    static Param Text(const char* name, const std::string& text) { return {Param::kText, name, text, 0, {}}; }
    static Param Int(const char* name, int number) { return {Param::kInt, name, "", number, {}}; }
    static Param Bool(const char* name, bool value) { return {Param::kBool, name, "", value ? 1 : 0, {}}; }
    static Param Strings(const char* name, const std::vector<std::string>& values)
    {
        return {Param::kStrings, name, "", 0, values};
    }

    // Sends the call to the controller (handle 0: the default object) and parses the answer.
    std::unique_ptr<VXRMethodResponse> Call(const char* method, const std::vector<Param>& params, int to = -1)
    {
        VXRMethodCall call(method);
        int target = to == -1 ? handle : to;
        if (target != 0) {
            call.AddParam("objectHandle", target);
        }
        for (const Param& param : params) {
            if (param.kind == Param::kText) {
                call.AddParam(param.name, param.text.c_str());
            } else if (param.kind == Param::kInt) {
                call.AddParam(param.name, param.number);
            } else if (param.kind == Param::kBool) {
                call.AddParam(param.name, param.number != 0);
            } else {
                VelmorStringArray values(4, 25);
                for (const std::string& value : param.strings) {
                    values.Append(value.c_str());
                }
                VXRValue array(&values);
                call.AddParam(param.name, &array);
            }
        }
        call.EndParams();
        lastAnswer = dispatcher.HandleRequest(&defaultObject, call.GetText()).GetString();
        std::unique_ptr<VXRMethodResponse> response(new VXRMethodResponse);
        response->Deserialize(lastAnswer.c_str());
        return response;
    }

    // The code and text of the failure of the call; code 0 when it succeeds.
    std::pair<int, std::string> FailureOf(const char* method, const std::vector<Param>& params)
    {
        try {
            Call(method, params);
        } catch (CVException& e) {
            return {e.code, e.errorDetails.GetString()};
        }
        return {0, ""};
    }

    void Create()
    {
        handle = Call("backupsel.Create", {}, 0)->GetIntParam("objectHandle");
        controller = dynamic_cast<BackupSelectionController*>(dispatcher.GetCallableByHandle(handle));
        ASSERT_NE(nullptr, controller);
        controller->SetAllFoldersRootForTesting(root.c_str());
    }

    void Init(BackupJobConfig* job, const std::string& mountPaths = "")
    {
        std::unique_ptr<BackupJobConfig> owned(job);
        CStr text = owned->SaveToXMLString();
        Call("backupsel.Init", {Text("configuration", text.GetString()), Text("systemUsername", "nobody-here"),
                                Text("mountPaths", mountPaths)});
    }

    // One "backupsel.Think" answer.
    std::vector<Event> Think()
    {
        std::unique_ptr<VXRMethodResponse> response = Call("backupsel.Think", {});
        std::vector<Event> events;
        VXMLElement* value = response->GetElementForParamByName("events");
        for (VXMLElement* child = value->children.GetFirst(); child != nullptr; child = child->m_Next[0]) {
            events.push_back(ReadEvent(child));
        }
        return events;
    }

    // Every queued event, over as many answers as it takes.
    std::vector<Event> Drain()
    {
        std::vector<Event> all;
        for (;;) {
            std::vector<Event> batch = Think();
            if (batch.empty()) {
                return all;
            }
            all.insert(all.end(), batch.begin(), batch.end());
        }
    }

    int Id(const std::string& path)
    {
        SelectionTreeNode* node = FindNode(controller->GetLocalView().GetRootNode(), path);
        EXPECT_NE(nullptr, node) << path;
        return node != nullptr ? node->nodeID : -100;
    }
    BackupNodeCheckState State(const std::string& path)
    {
        SelectionTreeNode* node = FindNode(controller->GetLocalView().GetRootNode(), path);
        return node != nullptr ? node->checkState : checkNone;
    }

    std::vector<Event> Expand(const std::string& path)
    {
        Call("backupsel.ExpandPlaceholderParent", {Int("nodeID", path.empty() ? 1 : Id(path))});
        return Drain();
    }
    std::vector<Event> Click(const std::string& path)
    {
        Call("backupsel.OnNodeChecked", {Int("nodeID", Id(path))});
        return Drain();
    }
    std::vector<Event> Select(const std::string& path)
    {
        Call("backupsel.OnSelectedNodeChanged", {Int("nodeID", Id(path)), Bool("resfreshFileList", true)});
        return Drain();
    }
    std::vector<Event> ClickFile(const std::string& name)
    {
        Call("backupsel.OnFileChecked", {Text("filename", name)});
        return Drain();
    }
    std::vector<Event> ClickType(const std::string& key)
    {
        Call("backupsel.OnFileTypeChecked", {Text("filename", key)});
        return Drain();
    }

    // The job as "backupsel.CreateBackupJobConfig" answers it.
    std::string Job()
    {
        CStr text = Call("backupsel.CreateBackupJobConfig", {})->GetStringParam("configuration");
        std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(text, nullptr, 0));
        return Summary(job.get(), root);
    }

    TempDir temp;
    std::string root;
    VXRDispatcher dispatcher;
    DefaultObject defaultObject;
    int handle = 0;
    BackupSelectionController* controller = nullptr;
    std::string lastAnswer;
};

TEST_F(BackupSelectionControllerTest, CreateInitThinkAndExpandAllFolders)
{
    // Folders with hostile names, a link to a folder, a file and a mount folder beside ordinary ones.
    const std::vector<std::string> names = {"alpha", "beta", "ctl\x01\x1fname", "bad\xff\xfe\xc0", "q<&\"'>]]>"};
    for (const std::string& name : names) {
        MakeDir(root + "/" + name);
    }
    MakeDir(root + "/alpha/inner");
    MakeDir(root + "/mnt");
    ASSERT_EQ(0, symlink((root + "/alpha").c_str(), (root + "/link").c_str()));
    MakeFile(root + "/file.txt");

    Create();
    Init(MakeJob({{root + "/beta", IncludeAllFiles, true, {}, {}, {}},
                  {root + "/alpha/inner", IncludeAllFiles, true, {}, {}, {}}}),
         root + "/mnt|/elsewhere|");
    EXPECT_EQ((std::vector<std::string>{"AddFolderTreeNode 1 0 4 All Folders  1 0 0 ", "ExpandDefaultTreeNode"}),
              Texts(Think()));
    EXPECT_TRUE(Think().empty());

    std::vector<Event> events = Expand("");
    ASSERT_EQ(1u + names.size() + 2u, events.size());
    EXPECT_EQ("CollapseToPlaceholder -1", events[0].text);
    std::map<std::string, int> ids;
    for (size_t i = 0; i < names.size(); ++i) {
        const Event& added = events[1 + i];
        ASSERT_EQ("AddFolderTreeNode", added.type);
        int id = static_cast<int>(2 + i);
        // The name is the text between the parent and the path in the event's text.
        std::string prefix = "AddFolderTreeNode " + std::to_string(id) + " 1 7 ";
        ASSERT_EQ(0u, added.text.compare(0, prefix.size(), prefix)) << added.text;
        for (const std::string& name : names) {
            if (added.text == prefix + name + " " + root + "/" + name + " 1 1 0 ") {
                ids[name] = id;
            }
        }
    }
    // Every name came back byte for byte, each once; the link and the mount folder are left out.
    ASSERT_EQ(names.size(), ids.size());
    std::vector<std::string> states = Texts({events.end() - 2, events.end()});
    EXPECT_EQ((std::set<std::string>{"SetFolderTreeNodeCheckState " + std::to_string(ids["alpha"]) + " 2",
                                     "SetFolderTreeNodeCheckState " + std::to_string(ids["beta"]) + " 3"}),
              std::set<std::string>(states.begin(), states.end()));
    EXPECT_EQ(2 + static_cast<int>(names.size()), controller->GetLocalView().GetNodeCount());
    EXPECT_EQ(checkChildChecked, State(root + "/alpha"));

    // A sub-folder: its path is the parent's and its name.
    EXPECT_EQ((std::vector<std::string>{"AddFolderTreeNode " + std::to_string(2 + names.size()) + " " +
                                            std::to_string(ids["alpha"]) + " 7 inner " + root + "/alpha/inner 1 1 0 ",
                                        "SetFolderTreeNodeCheckState " + std::to_string(2 + names.size()) + " 3"}),
              Texts(Expand(root + "/alpha")));
    // An id the tree does not hold does nothing.
    Call("backupsel.ExpandPlaceholderParent", {Int("nodeID", 999)});
    EXPECT_TRUE(Think().empty());
}

TEST_F(BackupSelectionControllerTest, AllFoldersListsTheRootFolderByDefault)
{
    BackupSelectionController direct;
    RemoteSelectionView monitor;
    direct.Init(&monitor, new BackupJobConfig, nullptr, "nobody-here");
    direct.ExpandPlaceholderParent(direct.GetAllFoldersNodeID());

    std::set<std::string> expected;
    DIR* dir = opendir("/");
    ASSERT_NE(nullptr, dir);
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat info;
        if (name != "." && name != ".." && lstat(("/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            expected.insert("/" + name);
        }
    }
    closedir(dir);
    std::set<std::string> listed;
    SelectionTreeNode* allFolders = direct.GetLocalView().GetNodeByID(direct.GetAllFoldersNodeID());
    for (SelectionTreeNode* child = allFolders->m_Children.GetFirst(); child != nullptr; child = child->m_Next[1]) {
        listed.insert(child->path.GetString());
        EXPECT_EQ("/" + std::string(child->name), std::string(child->path));
    }
    EXPECT_EQ(expected, listed);
}

TEST_F(BackupSelectionControllerTest, EventsDrainInOrderWithinTheBudget)
{
    const int count = 600;
    for (int i = 0; i < count; ++i) {
        char name[128];
        snprintf(name, sizeof(name), "%04d-%s", i, std::string(90, 'n').c_str());
        MakeDir(root + "/" + name);
    }
    Create();
    Init(new BackupJobConfig);
    Think();
    Call("backupsel.ExpandPlaceholderParent", {Int("nodeID", 1)});

    int answers = 0;
    int lastId = 1;
    int added = 0;
    for (;;) {
        std::vector<Event> batch = Think();
        if (batch.empty()) {
            break;
        }
        ++answers;
        size_t start = lastAnswer.find("<param name=\"events\"><value>");
        size_t end = lastAnswer.find("</value></param>", start);
        ASSERT_NE(std::string::npos, end);
        EXPECT_LT(end - start - strlen("<param name=\"events\"><value>"), 131072u);
        for (const Event& event : batch) {
            if (event.type == "AddFolderTreeNode") {
                int id = atoi(event.text.c_str() + strlen("AddFolderTreeNode "));
                EXPECT_EQ(lastId + 1, id);
                lastId = id;
                ++added;
            }
        }
    }
    EXPECT_EQ(count, added);
    EXPECT_GT(answers, 1);
}

TEST_F(BackupSelectionControllerTest, FolderClicks)
{
    for (const char* folder : {"/alpha", "/alpha/inner", "/alpha/inner/deep", "/alpha/wild1", "/beta", "/beta/sub"}) {
        MakeDir(root + folder);
    }
    Create();
    Init(new BackupJobConfig);
    Drain();
    Expand("");
    Expand(root + "/alpha");
    Expand(root + "/alpha/inner");
    Expand(root + "/beta");

    enum Action { kClick, kWildcards };
    struct Step {
        Action action;
        const char* path;
        const char* job;
        std::vector<std::pair<const char*, BackupNodeCheckState>> states;
        const char* message;  // the refusal shown, or null
    } steps[] = {
        // An unchecked folder becomes a backup folder with everything below it...
        {kClick, "/alpha", "R/alpha 2 1;", {{"/alpha", checkChecked}, {"/alpha/inner", checkParentChecked}}, nullptr},
        // ...a folder inside it is excluded, and included again.
        {kClick,
         "/alpha/inner",
         "R/alpha 2 1 exDirs=R/alpha/inner;",
         {{"/alpha", checkCheckedPartial},
          {"/alpha/inner", checkManualExcluded},
          {"/alpha/inner/deep", checkParentManualExcluded}},
         nullptr},
        {kClick,
         "/alpha/inner",
         "R/alpha 2 1;",
         {{"/alpha", checkChecked}, {"/alpha/inner", checkParentChecked}},
         nullptr},
        // A second click removes the backup folder.
        {kClick, "/alpha", "", {{"/alpha", checkUnchecked}, {"/alpha/inner/deep", checkUnchecked}}, nullptr},
        // A folder with a backup folder below it takes its own files only.
        {kClick, "/beta/sub", "R/beta/sub 2 1;", {{"/beta", checkChildChecked}}, nullptr},
        {kClick,
         "/beta",
         "R/beta/sub 2 1;R/beta 2 0;",
         {{"/beta", checkCheckedPartial}, {"/beta/sub", checkChecked}},
         nullptr},
        {kClick, "/beta", "R/beta/sub 2 1;", {{"/beta", checkChildChecked}}, nullptr},
        // Refusals: a folder excluded by a wildcard, and one inside an excluded folder.
        {kClick, "/alpha", "R/beta/sub 2 1;R/alpha 2 1;", {{"/alpha", checkChecked}}, nullptr},
        {kWildcards,
         "/alpha",
         "R/beta/sub 2 1;R/alpha 2 1 exDirWc=WILD*;",
         {{"/alpha", checkCheckedPartial},
          {"/alpha/wild1", checkWildcardExcluded},
          {"/alpha/inner", checkParentCheckedPartial}},
         nullptr},
        {kClick,
         "/alpha/wild1",
         "R/beta/sub 2 1;R/alpha 2 1 exDirWc=WILD*;",
         {{"/alpha/wild1", checkWildcardExcluded}},
         kWildcardFolderMessage},
        {kClick,
         "/alpha/inner",
         "R/beta/sub 2 1;R/alpha 2 1 exDirs=R/alpha/inner exDirWc=WILD*;",
         {{"/alpha/inner", checkManualExcluded}, {"/alpha/inner/deep", checkParentManualExcluded}},
         nullptr},
        {kClick,
         "/alpha/inner/deep",
         "R/beta/sub 2 1;R/alpha 2 1 exDirs=R/alpha/inner exDirWc=WILD*;",
         {{"/alpha/inner/deep", checkParentManualExcluded}},
         kParentFolderMessage},
    };
    for (const Step& step : steps) {
        std::string path = root + step.path;
        std::vector<Event> events;
        if (step.action == kClick) {
            events = Click(path);
        } else {
            Call("backupsel.OnBackupAdvancedOptionsChanged",
                 {Int("nodeID", Id(path)), Text("path", "/base/alpha/"), Strings("folderWildcards", {"WILD*"}),
                  Strings("fileWildcards", {}), Bool("backupUnchanged", false)});
            events = Drain();
        }
        EXPECT_EQ(step.job, Job()) << step.path;
        for (const auto& state : step.states) {
            EXPECT_EQ(state.second, State(root + state.first)) << step.path << ": " << state.first;
        }
        std::vector<std::string> messages = OfType(events, "DisplayErrorMessage");
        if (step.message != nullptr) {
            EXPECT_EQ((std::vector<std::string>{std::string("DisplayErrorMessage Unable to add folder to backup ") +
                                                step.message}),
                      messages)
                << step.path;
        } else {
            EXPECT_TRUE(messages.empty()) << step.path;
        }
    }

    // A new backup folder's remote place: the computer's name and the local path.
    Click(root + "/beta");
    CStr text = Call("backupsel.CreateBackupJobConfig", {})->GetStringParam("configuration");
    std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(text, nullptr, 0));
    BackupDirectoryConfig* beta = job->backupDirectories.GetLast();
    EXPECT_EQ("/backups/" + std::string(GetComputerNameUTF8().GetString()) + root + "/beta/",
              std::string(beta->basePath.value));
}

TEST_F(BackupSelectionControllerTest, OptionsOfTheSelectedFolder)
{
    MakeDir(root + "/docs");
    MakeDir(root + "/docs/old");
    MakeFile(root + "/docs/a.txt", 3);
    Create();
    Init(MakeJob({{root + "/docs", IncludeAllFiles, true, {}, {}, {}}}));
    Drain();
    Expand("");
    Expand(root + "/docs");

    // A backup folder's own panel, its file list, and no types list for all files.
    EXPECT_EQ((std::vector<std::string>{"SetBackupView 1", "SetBackupOptionsIncludeType 2 1", "ClearFileList",
                                        "AddFiles 1", "ClearTypesList"}),
              Texts(Select(root + "/docs")));
    // A folder inside it, then excluded.
    EXPECT_EQ((std::vector<std::string>{"SetBackupView 5", "SetBackupOptionsExcludeFolder 0", "ClearFileList",
                                        "ClearTypesList"}),
              Texts(Select(root + "/docs/old")));
    Call("backupsel.OnFolderExcludedChanged", {Int("nodeID", Id(root + "/docs/old")), Bool("excluded", true)});
    std::vector<std::string> texts = Texts(Drain());
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "SetBackupOptionsExcludeFolder 1"));
    EXPECT_EQ("R/docs 2 1 exDirs=R/docs/old;", Job());
    Call("backupsel.OnFolderExcludedChanged", {Int("nodeID", Id(root + "/docs/old")), Bool("excluded", false)});
    Drain();
    EXPECT_EQ("R/docs 2 1;", Job());

    // Include type and sub-folders.
    Call("backupsel.OnBackupOptionsChanged",
         {Int("nodeID", Id(root + "/docs")), Int("includeType", IncludeListedTypes), Bool("includeSubdirs", false)});
    texts = Texts(Drain());
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "SetBackupOptionsIncludeType 0 0"));
    EXPECT_EQ("R/docs 0 0;", Job());
    EXPECT_EQ(checkCheckedPartial, State(root + "/docs"));
    EXPECT_EQ(checkUnchecked, State(root + "/docs/old"));
    EXPECT_EQ(std::make_pair(static_cast<int>(xInvalidSettingsData), std::string("Unknown include type 9")),
              FailureOf("backupsel.OnBackupOptionsChanged",
                        {Int("nodeID", Id(root + "/docs")), Int("includeType", 9), Bool("includeSubdirs", false)}));
    EXPECT_EQ("R/docs 0 0;", Job());

    // Advanced options, written and read back.
    Call("backupsel.OnBackupAdvancedOptionsChanged",
         {Int("nodeID", Id(root + "/docs")), Text("path", "/elsewhere/docs/"), Strings("folderWildcards", {"tmp*"}),
          Strings("fileWildcards", {"*.bak", "~*"}), Bool("backupUnchanged", true)});
    Drain();
    std::unique_ptr<VXRMethodResponse> options =
        Call("backupsel.GetBackupAdvancedOptions", {Int("nodeID", Id(root + "/docs"))});
    EXPECT_EQ("/elsewhere/docs/", std::string(options->GetStringParam("path")));
    EXPECT_TRUE(options->GetBoolParam("backupUnchanged"));
    std::unique_ptr<VXRValue> fileWildcards(options->GetValueParam("fileWildcards"));
    std::unique_ptr<VXRValue> folderWildcards(options->GetValueParam("folderWildcards"));
    EXPECT_EQ("[*.bak,~*]", ValueText(fileWildcards.get()));
    EXPECT_EQ("[tmp*]", ValueText(folderWildcards.get()));
    // Not a backup folder: the oracle's refusal; a group: the outputs stay empty.
    EXPECT_EQ(xAssertFailed,
              FailureOf("backupsel.GetBackupAdvancedOptions", {Int("nodeID", Id(root + "/docs/old"))}).first);
    options = Call("backupsel.GetBackupAdvancedOptions", {Int("nodeID", 1)});
    EXPECT_EQ("", std::string(options->GetStringParam("path")));
    EXPECT_FALSE(options->GetBoolParam("backupUnchanged"));
    // A mistyped list is a malformed call.
    EXPECT_EQ(xXMLParseFailed,
              FailureOf("backupsel.OnBackupAdvancedOptionsChanged",
                        {Int("nodeID", Id(root + "/docs")), Text("path", "/x/"), Text("folderWildcards", "tmp*"),
                         Strings("fileWildcards", {}), Bool("backupUnchanged", false)})
                  .first);
}

TEST_F(BackupSelectionControllerTest, FileClicks)
{
    MakeDir(root + "/plain");
    MakeFile(root + "/plain/a.txt", 1);
    MakeFile(root + "/plain/b.txt", 2);
    MakeDir(root + "/all");
    MakeFile(root + "/all/x.txt", 3);
    MakeFile(root + "/all/y.tmp", 4);
    MakeDir(root + "/typed");
    MakeFile(root + "/typed/q.txt", 5);
    MakeDir(root + "/out");
    MakeDir(root + "/out/ex");
    MakeFile(root + "/out/ex/e.txt", 6);
    // A hostile file name reaches the monitor whole.
    std::string hostile = "h\x02<&\"\xfe.txt";
    MakeFile(root + "/plain/" + hostile, 7);
    Create();
    Init(MakeJob({{root + "/all", IncludeAllFiles, true, {}, {}, {"*.TMP"}},
                  {root + "/typed", IncludeListedTypes, true, {".jpg"}, {}, {}},
                  {root + "/out", IncludeAllFiles, true, {}, {root + "/out/ex"}, {}}}));
    const std::string before = "R/all 2 1 exFileWc=*.TMP;R/typed 0 1 files=.jpg;R/out 2 1 exDirs=R/out/ex;";
    Drain();
    Expand("");
    Expand(root + "/out");

    // A folder no backup folder covers.
    std::vector<Event> events = Select(root + "/plain");
    std::vector<std::string> files;
    for (const Event& event : events) {
        files.insert(files.end(), event.files.begin(), event.files.end());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"a.txt 1 1", "b.txt 2 1", hostile + " 7 1"}), files);

    struct Step {
        const char* name;
        const char* job;  // added after `before`
        const char* event;
    } plainSteps[] = {
        // The first file makes the folder a list of files holding it...
        {"a.txt", "R/plain 3 0 files=a.txt;", "SetFileCheckState a.txt 0"},
        {"b.txt", "R/plain 3 0 files=a.txt,b.txt;", "SetFileCheckState b.txt 0"},
        // ...a listed file leaves the list and comes back.
        {"a.txt", "R/plain 3 0 files=b.txt;", "SetFileCheckState a.txt 2"},
        {"a.txt", "R/plain 3 0 files=b.txt,a.txt;", "SetFileCheckState a.txt 0"},
    };
    for (const Step& step : plainSteps) {
        std::vector<std::string> texts = Texts(ClickFile(step.name));
        EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), step.event)) << step.name;
        EXPECT_EQ(before + step.job, Job()) << step.name;
    }
    EXPECT_EQ(checkCheckedPartial, State(root + "/plain"));

    // All files: a file is excluded by its full path, and included again.
    Select(root + "/all");
    EXPECT_EQ((std::vector<std::string>{"SetFileCheckState x.txt 3"}), OfType(ClickFile("x.txt"), "SetFileCheckState"));
    EXPECT_EQ(Replace(before, "R/all 2 1 exFileWc", "R/all 2 1 exFiles=R/all/x.txt exFileWc") +
                  "R/plain 3 0 files=b.txt,a.txt;",
              Job());
    EXPECT_EQ((std::vector<std::string>{"SetFileCheckState x.txt 0"}), OfType(ClickFile("x.txt"), "SetFileCheckState"));
    EXPECT_EQ(before + "R/plain 3 0 files=b.txt,a.txt;", Job());

    // Refusals: wildcard, type and parent exclusion, and a name the list does not hold.
    struct Refusal {
        const char* folder;
        const char* name;
        const char* message;
    } refusals[] = {
        {"/all", "y.tmp",
         "This file is excluded based on a wildcard filter.\nYou must remove the wildcard filter to backup this file."},
        {"/typed", "q.txt",
         "This file is excluded because it is not in the list of file types included in your backup.\n"
         "You must remove add this type of file to your list of file types to backup."},
        {"/out/ex", "e.txt",
         "The file you selected has been excluded because a parent folder is excluded.\n"
         "You must remove the parent folder exclusion to backup this file."},
        {"/out/ex", "missing.txt", nullptr},
    };
    for (const Refusal& refusal : refusals) {
        Select(root + refusal.folder);
        std::vector<std::string> messages = OfType(ClickFile(refusal.name), "DisplayErrorMessage");
        if (refusal.message != nullptr) {
            EXPECT_EQ((std::vector<std::string>{std::string("DisplayErrorMessage Unable to add file to backup ") +
                                                refusal.message}),
                      messages);
        } else {
            EXPECT_TRUE(messages.empty());
        }
        EXPECT_EQ(before + "R/plain 3 0 files=b.txt,a.txt;", Job()) << refusal.name;
    }
}

TEST_F(BackupSelectionControllerTest, AFileClickActsOnlyWhileAFolderIsSelected)
{
    MakeDir(root + "/plain");
    MakeFile(root + "/plain/a.txt", 1);
    Create();
    Init(new BackupJobConfig);
    Drain();
    Expand("");
    Select(root + "/plain");
    ASSERT_NE(nullptr, controller->GetLocalView().GetSelectedFile("a.txt"));

    // "All Folders" is selected now; the file list of the folder is still held.
    Call("backupsel.OnSelectedNodeChanged", {Int("nodeID", 1), Bool("resfreshFileList", true)});
    EXPECT_EQ((std::vector<std::string>{"SetBackupView 3"}), Texts(Drain()));
    EXPECT_TRUE(ClickFile("a.txt").empty());
    EXPECT_TRUE(ClickType(".txt").empty());
    EXPECT_EQ("", Job());
}

TEST_F(BackupSelectionControllerTest, TypeClicks)
{
    MakeDir(root + "/pics");
    MakeFile(root + "/pics/a.jpg", 10);
    MakeFile(root + "/pics/b.JPG", 20);
    MakeFile(root + "/pics/c.png", 30);
    MakeFile(root + "/pics/d.txt", 40);
    int pictures = GetFileGroupForFile(".jpg");
    std::string group = "GROUP-" + std::to_string(pictures);
    Create();
    Init(MakeJob({{root + "/pics", IncludeListedTypes, true, {".jpg", ".png"}, {}, {}}}));
    Drain();
    Expand("");

    Call("backupsel.OnSelectedNodeChanged", {Int("nodeID", Id(root + "/pics")), Bool("resfreshFileList", true)});
    ASSERT_TRUE(WaitUntil([&] { return !controller->GetOracle()->BackupEnumerationActive(); }));
    std::vector<std::string> texts = Texts(Drain());
    // The types of the list first, unseen yet...
    std::vector<std::string> typeEvents;
    for (const std::string& text : texts) {
        if (text.compare(0, 10, "UpdateFile") == 0 || text == "ClearTypesList") {
            typeEvents.push_back(text);
        }
    }
    ASSERT_LE(5u, typeEvents.size());
    EXPECT_EQ(
        (std::vector<std::string>{"ClearTypesList", "UpdateFileTypeCount .jpg 0 0 []", "UpdateFileTypeChecked .jpg 0",
                                  "UpdateFileTypeCount .png 0 0 []", "UpdateFileTypeChecked .png 0"}),
        std::vector<std::string>(typeEvents.begin(), typeEvents.begin() + 5));

    // ...then the counts of the counting thread, letter case folded.
    std::vector<std::string> counts(typeEvents.begin() + 5, typeEvents.end());
    std::sort(counts.begin(), counts.end());
    int textGroup = GetFileGroupForFile(".txt");
    std::vector<std::string> expected = {"UpdateFileTypeCount .jpg 2 30 []", "UpdateFileTypeCount .png 1 30 []",
                                         "UpdateFileTypeCount .txt 1 40 []",
                                         "UpdateFileTypeCount " + group + " 3 60 [.jpg,.png]",
                                         "UpdateFileTypeCount GROUP-" + std::to_string(textGroup) + " 1 40 [.txt]"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, counts);
    // Nothing new: nothing sent.
    EXPECT_TRUE(Drain().empty());

    struct Step {
        std::string key;
        std::string job;
        std::string event;  // one event the click sends
    } steps[] = {
        // The group replaces its extensions in the list.
        {group, "R/pics 0 1 files=" + group + ";", "UpdateFileTypeChecked " + group + " 0"},
        {".jpg", "R/pics 0 1 files=" + group + ";",
         "DisplayErrorMessage Unable to uncheck This file type is selected because you have selected All Pictures, it "
         "cannot be unchecked by itself"},
        {group, "R/pics 0 1;", "UpdateFileTypeChecked " + group + " 1"},
        {".txt", "R/pics 0 1 files=.txt;", "UpdateFileTypeChecked .txt 0"},
        {".TXT", "R/pics 0 1;", "UpdateFileTypeChecked .TXT 1"},
    };
    for (const Step& step : steps) {
        std::vector<std::string> eventTexts = Texts(ClickType(step.key));
        EXPECT_NE(eventTexts.end(), std::find(eventTexts.begin(), eventTexts.end(), step.event)) << step.key;
        // The file list is built again after every click.
        ASSERT_LE(2u, eventTexts.size());
        EXPECT_EQ((std::vector<std::string>{"ClearFileList", "AddFiles 4"}),
                  std::vector<std::string>(eventTexts.end() - 2, eventTexts.end()))
            << step.key;
        EXPECT_EQ(step.job, Job()) << step.key;
    }
    EXPECT_EQ(typeUnchecked, controller->GetLocalView().GetFileTypeChecked(".jpg"));
}

TEST_F(BackupSelectionControllerTest, ExpandPathSelectsAFolderOfTheTree)
{
    MakeDir(root + "/alpha");
    MakeDir(root + "/alpha/inner");
    MakeDir(root + "/mnt");
    MakeDir(root + "/mnt/in");
    Create();
    Init(new BackupJobConfig, root + "/mnt");
    Drain();

    Call("backupsel.ExpandPath", {Text("path", root + "/alpha/inner")});
    std::vector<std::string> selected = OfType(Drain(), "SelectTreeNode");
    EXPECT_EQ((std::vector<std::string>{"SelectTreeNode " + std::to_string(Id(root + "/alpha/inner"))}), selected);
    // The selection itself is the monitor's to report.
    EXPECT_EQ(0, controller->GetSelectedNodeID());

    for (std::string path :
         {std::string("tree/alpha"), root + "/mnt", root + "/mnt/in", root + "/none", std::string()}) {
        Call("backupsel.ExpandPath", {Text("path", path)});
        EXPECT_TRUE(OfType(Drain(), "SelectTreeNode").empty()) << path;
    }
}

TEST_F(BackupSelectionControllerTest, RefusedAndMalformedCalls)
{
    Create();
    // Before Init only Think (with nothing to say) and Delete make sense.
    EXPECT_TRUE(Think().empty());
    EXPECT_EQ(std::make_pair(static_cast<int>(xAssertFailed), std::string("NULL != oracle")),
              FailureOf("backupsel.CreateBackupJobConfig", {}));
    EXPECT_EQ(std::make_pair(static_cast<int>(xAssertFailed), std::string("NULL != oracle")),
              FailureOf("backupsel.ExpandPlaceholderParent", {Int("nodeID", 1)}));
    EXPECT_EQ(
        std::make_pair(static_cast<int>(xAssertFailed), std::string("NULL != oracle")),
        FailureOf("backupsel.AddNetworkShare", {Text("path", "p"), Text("username", "u"), Text("password", "w")}));

    EXPECT_EQ(std::make_pair(static_cast<int>(xMethodNotFound), std::string("Method backupsel.Nonsense not found")),
              FailureOf("backupsel.Nonsense", {}));
    EXPECT_EQ(xXMLParseFailed, FailureOf("backupsel.Init", {Text("configuration", "<document>")}).first);
    EXPECT_EQ(xXMLParseFailed, FailureOf("backupsel.Init", {Text("configuration", "<document><BackupJobConfig>"),
                                                            Text("systemUsername", "u"), Text("mountPaths", "")})
                                   .first);
    Init(MakeJob({{root, IncludeAllFiles, true, {}, {}, {}}}));
    Drain();
    // Once only: a second Init would put a second tree beside the first.
    BackupJobConfig other;
    CStr text = other.SaveToXMLString();
    EXPECT_EQ(xAssertFailed, FailureOf("backupsel.Init", {Text("configuration", text.GetString()),
                                                          Text("systemUsername", "u"), Text("mountPaths", "")})
                                 .first);
    EXPECT_EQ("R 2 1;", Job());
    EXPECT_TRUE(Think().empty());

    EXPECT_EQ(xXMLParseFailed, FailureOf("backupsel.OnNodeChecked", {}).first);
    EXPECT_EQ(xXMLParseFailed, FailureOf("backupsel.OnNodeChecked", {Text("nodeID", "1")}).first);
    EXPECT_EQ(xXMLParseFailed, FailureOf("backupsel.OnSelectedNodeChanged", {Int("nodeID", 1)}).first);
    // Unknown ids do nothing.
    Call("backupsel.OnNodeChecked", {Int("nodeID", 4242)});
    Call("backupsel.OnSelectedNodeChanged", {Int("nodeID", -1), Bool("resfreshFileList", true)});
    EXPECT_TRUE(Think().empty());

    // The share is recorded, then the missing group refuses its node.
    EXPECT_EQ(std::make_pair(static_cast<int>(xAssertFailed), std::string("NULL != parentNode")),
              FailureOf("backupsel.AddNetworkShare",
                        {Text("path", "//nas/docs"), Text("username", "ann"), Text("password", "secret")}));
    Call("backupsel.UpdateNetworkShare",
         {Text("path", "//nas/docs"), Text("username", "bob"), Text("password", "pw2")});
    CStr jobText = Call("backupsel.CreateBackupJobConfig", {})->GetStringParam("configuration");
    std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(jobText, nullptr, 0));
    ASSERT_EQ(1, job->networkShares.Count());
    EXPECT_EQ("bob", std::string(job->networkShares.GetFirst()->username.value));
    EXPECT_TRUE(Think().empty());

    // The home folder of a known account, nothing for an unknown one.
    std::unique_ptr<VXRValue> folders(
        Call("backupsel.GetPlatformCommonFoldersList", {Text("username", "root")})->GetValueParam("folders"));
    ASSERT_EQ(1, folders->GetCheckedArray()->Count());
    VXRStruct* home = folders->GetCheckedArray()->GetAt(0)->GetCheckedStruct();
    EXPECT_EQ("Home Directory", std::string(home->LookupStringValue("displayName")));
    EXPECT_EQ("/root", std::string(home->LookupStringValue("path")));
    EXPECT_EQ(iconFolderPage, home->LookupIntValue("ftype"));
    folders.reset(Call("backupsel.GetPlatformCommonFoldersList", {Text("username", "no-such-user-here")})
                      ->GetValueParam("folders"));
    EXPECT_EQ(0, folders->GetCheckedArray()->Count());

    Call("backupsel.Delete", {});
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handle));
    EXPECT_EQ(0, dispatcher.PendingDeletionCount());
    EXPECT_EQ(xBadObjectHandle, FailureOf("backupsel.Think", {}).first);
}

// ---------------------------------------------------------------------------------------------
// Directly

class BackupSelectionDirectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = temp / "tree";
        MakeDir(root);
        std::string passwd = temp / "passwd";
        MakeFile(passwd);
        PortSetUserDatabaseForTesting(passwd.c_str());
        controller.SetAllFoldersRootForTesting(root.c_str());
    }
    void TearDown() override { PortSetUserDatabaseForTesting(nullptr); }

    void Init(BackupJobConfig* job)
    {
        controller.Init(&controller.GetRemoteView(), job, nullptr, "nobody-here");
        controller.ExpandPlaceholderParent(controller.GetAllFoldersNodeID());
        controller.PopEvents(1 << 30);
    }
    SelectionTreeNode* Node(const std::string& path) { return FindNode(controller.GetLocalView().GetRootNode(), path); }
    std::vector<Event> Events() { return ParseBatch(controller.PopEvents(1 << 30)); }

    TempDir temp;
    std::string root;
    BackupSelectionController controller;
};

TEST_F(BackupSelectionDirectTest, ManyFilesArriveInSeveralEvents)
{
    const int count = BackupSelectionController::kFileBatchSize + 1;
    // Made and removed faster in memory, where there is such a file system.
    struct stat info;
    TempDir fast(stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp");
    ASSERT_FALSE(fast.Path().empty());
    controller.SetAllFoldersRootForTesting(fast.Path().c_str());
    std::string many = fast / "many";
    MakeDir(many);
    for (int i = 0; i < count; ++i) {
        int fd = open((many + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    Init(new BackupJobConfig);
    ASSERT_NE(nullptr, Node(many));
    controller.OnSelectedNodeChanged(Node(many)->nodeID, true);

    std::string events = controller.PopEvents(1 << 30).GetString();
    size_t batches = 0;
    for (size_t at = events.find("<event type=\"AddFiles\">"); at != std::string::npos;
         at = events.find("<event type=\"AddFiles\">", at + 1)) {
        ++batches;
    }
    size_t files = 0;
    for (size_t at = events.find("<name>filename</name>"); at != std::string::npos;
         at = events.find("<name>filename</name>", at + 1)) {
        ++files;
    }
    EXPECT_EQ(2u, batches);
    EXPECT_EQ(static_cast<size_t>(count), files);
    EXPECT_EQ(count, controller.GetLocalView().GetSelectedFileCount());
}

// The counting thread raises its files-seen count before it adds the file to the type table.
// Counts taken between the two steps lack that file; when it was the last one, no later change
// of the count announces it, and the final counts must still be sent once the thread has ended.
struct LastFileGate {
    threadtest::Gate gate;
    std::atomic<int> calls{0};
};
LastFileGate* lastFileGate = nullptr;

void HoldSecondFile(const char*, VFoundFile*)
{
    if (lastFileGate->calls.fetch_add(1) == 1) {
        lastFileGate->gate.Pass();
    }
}

struct CountsInBetween {
    BackupSelectionController* controller;
    LastFileGate* gate;
    bool pushed;
};

bool ThinkWhileTheTableIsHeld(FileTypeCounts*, void* context)
{
    CountsInBetween* between = static_cast<CountsInBetween*>(context);
    // The table's lock is held here (it is re-entrant): the thread raises its count for the
    // second file and then waits for the lock before it counts the file's type.
    between->gate->gate.Open();
    WaitUntil([&] { return between->controller->GetOracle()->GetFileCountUpdateValue() == 2; });
    between->controller->ThinkBackground();
    between->pushed = true;
    return false;
}

TEST_F(BackupSelectionDirectTest, TypeCountsAreSentOnceMoreAfterTheCountEnds)
{
    MakeDir(root + "/pics");
    MakeFile(root + "/pics/a.jpg", 10);
    MakeFile(root + "/pics/b.jpg", 10);
    Init(MakeJob({{root + "/pics", IncludeListedTypes, true, {".jpg"}, {}, {}}}));

    LastFileGate gate;
    lastFileGate = &gate;
    AsyncBackupEnumerator::FileReportedHook previous =
        AsyncBackupEnumerator::SetFileReportedHookForTesting(HoldSecondFile);
    controller.OnSelectedNodeChanged(Node(root + "/pics")->nodeID, true);
    ASSERT_TRUE(WaitUntil([&] { return gate.gate.Waiting() == 1; }));
    Events();

    CountsInBetween between = {&controller, &gate, false};
    controller.GetOracle()->EnumerateFileTypes(ThinkWhileTheTableIsHeld, &between);
    ASSERT_TRUE(between.pushed);
    std::vector<std::string> early = OfType(Events(), "UpdateFileTypeCount");
    EXPECT_NE(early.end(), std::find(early.begin(), early.end(), "UpdateFileTypeCount .jpg 1 10 []"))
        << ::testing::PrintToString(early);

    ASSERT_TRUE(WaitUntil([&] { return !controller.GetOracle()->BackupEnumerationActive(); }));
    controller.ThinkBackground();
    std::vector<std::string> final = OfType(Events(), "UpdateFileTypeCount");
    EXPECT_NE(final.end(), std::find(final.begin(), final.end(), "UpdateFileTypeCount .jpg 2 20 []"))
        << ::testing::PrintToString(final);
    // Then nothing more.
    controller.ThinkBackground();
    EXPECT_TRUE(Events().empty());

    controller.GetOracle()->CancelBackupEnumeration();
    AsyncBackupEnumerator::SetFileReportedHookForTesting(previous);
    lastFileGate = nullptr;
}

TEST_F(BackupSelectionDirectTest, ASecondFolderWithAsManyFilesGetsItsOwnCounts)
{
    MakeDir(root + "/t1");
    MakeFile(root + "/t1/a.jpg", 1);
    MakeFile(root + "/t1/b.jpg", 2);
    MakeDir(root + "/t2");
    MakeFile(root + "/t2/c.png", 3);
    MakeFile(root + "/t2/d.png", 4);
    Init(MakeJob({{root + "/t1", IncludeListedTypes, true, {".jpg"}, {}, {}},
                  {root + "/t2", IncludeListedTypes, true, {".png"}, {}, {}}}));

    controller.OnSelectedNodeChanged(Node(root + "/t1")->nodeID, true);
    ASSERT_TRUE(WaitUntil([&] { return !controller.GetOracle()->BackupEnumerationActive(); }));
    controller.ThinkBackground();
    std::vector<std::string> first = OfType(Events(), "UpdateFileTypeCount");
    EXPECT_NE(first.end(), std::find(first.begin(), first.end(), "UpdateFileTypeCount .jpg 2 3 []"));

    controller.OnSelectedNodeChanged(Node(root + "/t2")->nodeID, true);
    ASSERT_TRUE(WaitUntil([&] { return !controller.GetOracle()->BackupEnumerationActive(); }));
    Events();
    controller.ThinkBackground();
    std::vector<std::string> second = OfType(Events(), "UpdateFileTypeCount");
    EXPECT_NE(second.end(), std::find(second.begin(), second.end(), "UpdateFileTypeCount .png 2 7 []"));
}

TEST_F(BackupSelectionDirectTest, AFolderListedTwiceShowsItsStateOfNow)
{
    MakeDir(root + "/a");
    MakeDir(root + "/a/b");
    Init(new BackupJobConfig);
    // "All Folders" expanded once more (as a search for a path does): a second copy of a.
    int allFolders = controller.GetAllFoldersNodeID();
    controller.ExpandPlaceholderParent(allFolders);
    SelectionTreeNode* list = controller.GetLocalView().GetNodeByID(allFolders);
    ASSERT_EQ(2, list->m_Children.Count());
    int firstA = list->m_Children.GetFirst()->nodeID;
    int secondA = list->m_Children.GetLast()->nodeID;
    controller.ExpandPlaceholderParent(firstA);
    controller.ExpandPlaceholderParent(secondA);
    int firstB = controller.GetLocalView().GetNodeByID(firstA)->m_Children.GetFirst()->nodeID;
    Events();

    // The click through the second copy leaves the first copy's b with its old state.
    controller.OnNodeChecked(secondA);
    EXPECT_EQ(checkUnchecked, controller.GetLocalView().GetNodeByID(firstB)->checkState);
    Events();

    controller.OnSelectedNodeChanged(firstB, true);
    std::vector<std::string> texts = Texts(Events());
    ASSERT_LE(3u, texts.size());
    EXPECT_EQ("SetFolderTreeNodeCheckState " + std::to_string(firstB) + " 5", texts[0]);
    EXPECT_EQ("SetBackupView 5", texts[1]);
    EXPECT_EQ("SetBackupOptionsExcludeFolder 0", texts[2]);
}

}  // namespace
