// The oracle's counting of a backup folder on its own thread, on a real folder tree: the counts
// and the type table (letter case folded), restarts, cancellation, failures of the thread, and
// destruction with the thread still walking; and the "bjo." methods through the dispatcher,
// from "bjo.Create" with a job's XML to "bjo.Delete".
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackupJobOracle.h"
#include "BackupSelectionRPC.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "VFileFinder.h"
#include "VXRDispatcher.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"

using testutil::TempDir;
using threadtest::WaitUntil;

namespace {

// The file hook: counts the files reported under a root, holds the first of them at a gate, and
// can make the walk fail.
struct HookState {
    std::string gatedRoot;  // files below it wait at the gate; empty: none
    threadtest::Gate* gate = nullptr;
    std::atomic<int> gatedCalls{0};
    std::atomic<int> calls{0};
    int failAtCall = 0;  // 1-based; 0: never
};
HookState* hookState = nullptr;

void FileHook(const char* folder, VFoundFile*)
{
    int call = hookState->calls.fetch_add(1) + 1;
    if (hookState->failAtCall != 0 && call == hookState->failAtCall) {
        CV_THROW(xFileNotFound, "test failure inside the walk");
    }
    if (!hookState->gatedRoot.empty() &&
        std::string(folder).compare(0, hookState->gatedRoot.size(), hookState->gatedRoot) == 0) {
        hookState->gatedCalls.fetch_add(1);
        hookState->gate->Pass();
    }
}

int ThreadCount()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

class BackupJobOracleEnumerationTest : public ::testing::Test {
protected:
    BackupJobOracleEnumerationTest()
    {
        hookState = &hook;
        previousHook = AsyncBackupEnumerator::SetFileReportedHookForTesting(&FileHook);
        root = temp / "r";
        for (const char* folder : {"", "/sub", "/skip"}) {
            EXPECT_EQ(0, mkdir((root + folder).c_str(), 0755)) << folder;
        }
        struct File {
            const char* name;
            size_t size;
        } files[] = {
            {"/a.JPG", 3},
            {"/b.jpg", 4},
            {"/c.Jpg", 5},
            {"/readme", 6},
            {"/x.mp3", 7},
            {"/sub/y.MP3", 8},
            {"/sub/z.txt", 9},
            {"/skip/w.jpg", 10},
            {"/t.tmp", 11},
            {"/f.abcdefghijklmnopqrstuvwxyz", 12},
            {"/g.ABCDEFGHIJKLMNOPQRSTUVWXYZ", 13},
        };
        for (const File& file : files) {
            EXPECT_TRUE(testutil::WriteFile(root + file.name, std::string(file.size, 'x'))) << file.name;
        }
    }
    ~BackupJobOracleEnumerationTest() override
    {
        AsyncBackupEnumerator::SetFileReportedHookForTesting(previousHook);
        hookState = nullptr;
    }

    // All files but the listed types; music (group 2) and .txt listed; one folder and one
    // wildcard excluded.
    std::unique_ptr<BackupDirectoryConfig> Folder()
    {
        std::unique_ptr<BackupDirectoryConfig> folder(new BackupDirectoryConfig);
        folder->directoryName.value = root.c_str();
        folder->basePath.value = "/base/r/";
        folder->includeType.value = ExcludeListedTypes;
        folder->fileList.values.Append(".txt");
        folder->fileList.values.Append("GROUP-2");
        folder->excludeDirectories.values.Append((root + "/skip").c_str());
        folder->excludeFilesWildcard.values.Append("*.TMP");
        return folder;
    }

    // A tree of `count` one-byte files in its own folder.
    std::unique_ptr<BackupDirectoryConfig> FlatFolder(const std::string& name, int count)
    {
        std::string path = temp / name;
        EXPECT_EQ(0, mkdir(path.c_str(), 0755));
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(testutil::WriteFile(path + "/f" + std::to_string(i) + ".dat", "x"));
        }
        std::unique_ptr<BackupDirectoryConfig> folder(new BackupDirectoryConfig);
        folder->directoryName.value = path.c_str();
        return folder;
    }

    static bool Finished(BackupJobOracle& oracle)
    {
        return WaitUntil([&] { return !oracle.BackupEnumerationActive(); });
    }

    // "key count size state [extensions]" for every entry, sorted.
    static std::vector<std::string> Types(BackupJobOracle& oracle)
    {
        std::vector<std::string> entries;
        oracle.EnumerateFileTypes(
            [](FileTypeCounts* entry, void* context) {
                std::string line = std::string("'") + entry->key + "' " + std::to_string(entry->count) + " " +
                                   std::to_string(entry->size) + " " + std::to_string(entry->checkState);
                if (entry->extensions.Count() > 0) {
                    line += std::string(" [") + entry->extensions.Join(",").GetString() + "]";
                }
                static_cast<std::vector<std::string>*>(context)->push_back(line);
                return true;
            },
            &entries);
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    TempDir temp;
    std::string root;
    HookState hook;
    AsyncBackupEnumerator::FileReportedHook previousHook;
};

TEST_F(BackupJobOracleEnumerationTest, CountsFilesBytesAndTypesWithLetterCaseFolded)
{
    BackupJobOracle oracle(new BackupJobConfig);
    int count = -1;
    int64_t size = -1;
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, size);
    EXPECT_FALSE(oracle.BackupEnumerationActive());
    EXPECT_EQ(0, oracle.GetFileCountUpdateValue());

    std::unique_ptr<BackupDirectoryConfig> folder = Folder();
    oracle.StartBackupEnumeration(folder.get(), true);
    folder.reset();  // the enumerator works on its own copy
    ASSERT_TRUE(Finished(oracle));

    // Included: the three .jpg forms, readme and the two long extensions.
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(6, count);
    EXPECT_EQ(3 + 4 + 5 + 6 + 12 + 13, size);
    // Seen: also the three files of listed types and the wildcard-excluded one; nothing inside
    // the excluded folder.
    EXPECT_EQ(10, oracle.GetFileCountUpdateValue());
    EXPECT_EQ((std::vector<std::string>{
                  "'' 1 6 1",
                  "'.abcdefghijklmnopqr' 2 25 1",  // both letter cases of one long extension, cut
                  "'.jpg' 3 12 1",
                  "'.mp3' 2 15 2",  // its group is a listed type
                  "'.txt' 1 9 1",
                  "'GROUP-13' 1 9 1 [.txt]",
                  "'GROUP-2' 2 15 1 [.mp3]",
                  "'GROUP-5' 3 12 1 [.jpg]",
              }),
              Types(oracle));
    // The counts stay after the thread has ended.
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(6, count);
}

TEST_F(BackupJobOracleEnumerationTest, WithoutTypesOnlyTheCounts)
{
    BackupJobOracle oracle(new BackupJobConfig);
    std::unique_ptr<BackupDirectoryConfig> folder = Folder();
    oracle.StartBackupEnumeration(folder.get(), false);
    ASSERT_TRUE(Finished(oracle));
    int count = 0;
    int64_t size = 0;
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(6, count);
    EXPECT_TRUE(Types(oracle).empty());
}

TEST_F(BackupJobOracleEnumerationTest, ARestartDiscardsTheOldCounts)
{
    BackupJobOracle oracle(new BackupJobConfig);
    std::unique_ptr<BackupDirectoryConfig> first = Folder();
    std::unique_ptr<BackupDirectoryConfig> second = FlatFolder("second", 3);

    // After a finished enumeration.
    oracle.StartBackupEnumeration(first.get(), true);
    ASSERT_TRUE(Finished(oracle));
    oracle.StartBackupEnumeration(second.get(), true);
    ASSERT_TRUE(Finished(oracle));
    int count = 0;
    int64_t size = 0;
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(3, count);
    EXPECT_EQ(3, size);
    EXPECT_EQ(3, oracle.GetFileCountUpdateValue());
    EXPECT_EQ((std::vector<std::string>{"'.dat' 3 3 1"}), Types(oracle));

    // While one still walks: it is stopped at the file it holds.
    threadtest::Gate gate;
    std::unique_ptr<BackupDirectoryConfig> held = FlatFolder("held", 50);
    hook.gatedRoot = temp / "held";
    hook.gate = &gate;
    oracle.StartBackupEnumeration(held.get(), true);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    AsyncBackupEnumerator* running = oracle.GetEnumerator();
    std::thread opener([&] {
        WaitUntil([&] { return running->AsyncShutdownRequested(); });
        gate.Open();
    });
    oracle.StartBackupEnumeration(second.get(), true);
    opener.join();
    ASSERT_TRUE(Finished(oracle));
    EXPECT_EQ(1, hook.gatedCalls.load());
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(3, count);
    EXPECT_EQ((std::vector<std::string>{"'.dat' 3 3 1"}), Types(oracle));
}

TEST_F(BackupJobOracleEnumerationTest, CancelStopsTheThreadWithinOneFile)
{
    BackupJobOracle oracle(new BackupJobConfig);
    threadtest::Gate gate;
    std::unique_ptr<BackupDirectoryConfig> held = FlatFolder("held", 50);
    hook.gatedRoot = temp / "held";
    hook.gate = &gate;
    oracle.StartBackupEnumeration(held.get(), true);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    EXPECT_TRUE(oracle.BackupEnumerationActive());

    AsyncBackupEnumerator* running = oracle.GetEnumerator();
    std::thread canceller([&] { oracle.CancelBackupEnumeration(); });
    ASSERT_TRUE(WaitUntil([&] { return running->AsyncShutdownRequested(); }));
    gate.Open();
    canceller.join();

    EXPECT_EQ(1, hook.gatedCalls.load());
    EXPECT_EQ(nullptr, oracle.GetEnumerator());
    EXPECT_FALSE(oracle.BackupEnumerationActive());
    int count = -1;
    int64_t size = -1;
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, size);
    EXPECT_EQ(0, oracle.GetFileCountUpdateValue());
    oracle.CancelBackupEnumeration();  // none left: nothing to do
}

TEST_F(BackupJobOracleEnumerationTest, DestructionLeavesNoThreadBehind)
{
    int before = ThreadCount();
    BackupJobOracle* oracle = new BackupJobOracle(new BackupJobConfig);
    threadtest::Gate gate;
    std::unique_ptr<BackupDirectoryConfig> held = FlatFolder("held", 50);
    hook.gatedRoot = temp / "held";
    hook.gate = &gate;
    oracle->StartBackupEnumeration(held.get(), true);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    EXPECT_EQ(before + 1, ThreadCount());

    AsyncBackupEnumerator* running = oracle->GetEnumerator();
    std::thread deleter([&] { delete oracle; });
    ASSERT_TRUE(WaitUntil([&] { return running->AsyncShutdownRequested(); }));
    gate.Open();
    deleter.join();
    EXPECT_EQ(before, ThreadCount());
    EXPECT_EQ(1, hook.gatedCalls.load());
}

TEST_F(BackupJobOracleEnumerationTest, AFailureEndsTheThreadAndKeepsTheCounts)
{
    BackupJobOracle oracle(new BackupJobConfig);
    std::unique_ptr<BackupDirectoryConfig> folder = FlatFolder("flat", 10);
    hook.failAtCall = 3;
    oracle.StartBackupEnumeration(folder.get(), true);
    ASSERT_TRUE(Finished(oracle));
    int count = 0;
    int64_t size = 0;
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(2, count);
    EXPECT_EQ(2, size);
    EXPECT_EQ((std::vector<std::string>{"'.dat' 2 2 1"}), Types(oracle));
}

TEST_F(BackupJobOracleEnumerationTest, AThreadThatCannotStartCountsNothing)
{
    BackupJobOracle oracle(new BackupJobConfig);
    std::unique_ptr<BackupDirectoryConfig> folder = Folder();
    {
        threadtest::FailingThreadStarts failing(EAGAIN);
        oracle.StartBackupEnumeration(folder.get(), true);
    }
    EXPECT_FALSE(oracle.BackupEnumerationActive());
    int count = -1;
    int64_t size = -1;
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, size);
    // The next start works.
    oracle.StartBackupEnumeration(folder.get(), true);
    ASSERT_TRUE(Finished(oracle));
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(6, count);
}

// ---------------------------------------------------------------------------------------------
// Over RPC

// The service's default object as far as the selection model needs it.
class DefaultObject : public VXRCallable {
public:
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override
    {
        if (!HandleBackupJobOracleCreate(dispatcher, call, response)) {
            CV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", call->GetMethodName().GetString());
        }
    }
};

class BackupJobOracleRPCTest : public BackupJobOracleEnumerationTest {
protected:
    enum Kind { kText, kInt, kBool };
    struct Param {
        const char* name;
        Kind kind;
        const char* text;
        int number;
    };
    static Param Text(const char* name, const char* text) { return {name, kText, text, 0}; }
    static Param Int(const char* name, int number) { return {name, kInt, nullptr, number}; }
    static Param Bool(const char* name, bool value) { return {name, kBool, nullptr, value ? 1 : 0}; }

    // Sends the call and returns the parsed response.
    std::unique_ptr<VXRMethodResponse> Call(const char* method, int handle, const std::vector<Param>& params)
    {
        VXRMethodCall call(method);
        if (handle != 0) {
            call.AddParam("objectHandle", handle);
        }
        for (const Param& param : params) {
            if (param.kind == kText) {
                call.AddParam(param.name, param.text);
            } else if (param.kind == kInt) {
                call.AddParam(param.name, param.number);
            } else {
                call.AddParam(param.name, param.number != 0);
            }
        }
        call.EndParams();
        CStr answer = dispatcher.HandleRequest(&defaultObject, call.GetText());
        std::unique_ptr<VXRMethodResponse> response(new VXRMethodResponse);
        response->Deserialize(answer);
        return response;
    }

    // The code of the exception the call throws, or 0.
    int FailureOf(const char* method, int handle, const std::vector<Param>& params)
    {
        try {
            Call(method, handle, params);
        } catch (CVException& e) {
            return e.code;
        }
        return 0;
    }

    int Create(BackupJobConfig& job)
    {
        CStr text = job.SaveToXMLString();
        return Call("bjo.Create", 0, {Text("configuration", text)})->GetIntParam("objectHandle");
    }

    BackupJobOracle* OracleOf(int handle)
    {
        return dynamic_cast<BackupJobOracle*>(dispatcher.GetCallableByHandle(handle));
    }

    void ExpectCounts(int handle, int count, long size)
    {
        std::unique_ptr<VXRMethodResponse> response = Call("bjo.GetEnumerationCounts", handle, {});
        EXPECT_EQ(count, response->GetIntParam("count"));
        EXPECT_EQ(size, response->GetInt64Param("size"));
    }

    bool Active(int handle) { return Call("bjo.BackupEnumerationActive", handle, {})->GetBoolParam("return"); }

    VXRDispatcher dispatcher;
    DefaultObject defaultObject;
};

TEST_F(BackupJobOracleRPCTest, CreateCountDelete)
{
    BackupJobConfig job;
    std::unique_ptr<BackupDirectoryConfig> folder = Folder();
    job.AddBackupDirectoryConfig(new BackupDirectoryConfig(*folder, false));
    int handle = Create(job);
    BackupJobOracle* oracle = OracleOf(handle);
    ASSERT_NE(nullptr, oracle);
    EXPECT_EQ(1, oracle->GetJob()->backupDirectories.Count());
    EXPECT_EQ(checkCheckedPartial, oracle->GetCheckStateForDirectory(root.c_str()));

    ExpectCounts(handle, 0, 0);
    EXPECT_FALSE(Active(handle));

    CStr folderText = folder->SaveToXMLString();
    Call("bjo.StartBackupEnumeration", handle, {Text("configuration", folderText), Bool("count", false)});
    ASSERT_TRUE(WaitUntil([&] { return !Active(handle); }));
    ExpectCounts(handle, 6, 43);
    EXPECT_TRUE(Types(*oracle).empty());

    // Counting types this time.
    Call("bjo.StartBackupEnumeration", handle, {Text("configuration", folderText), Bool("count", true)});
    ASSERT_TRUE(WaitUntil([&] { return !Active(handle); }));
    ExpectCounts(handle, 6, 43);
    std::vector<std::string> types = Types(*oracle);
    EXPECT_NE(types.end(), std::find(types.begin(), types.end(), "'.jpg' 3 12 1"));

    // Names it does not serve: an empty answer.
    std::unique_ptr<VXRMethodResponse> other = Call("bjo.Nonsense", handle, {});
    EXPECT_FALSE(other->IsFault());
    EXPECT_FALSE(other->ContainsParam("return"));

    Call("bjo.CancelBackupEnumeration", handle, {});
    ExpectCounts(handle, 0, 0);

    Call("bjo.Delete", handle, {});
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handle));
    EXPECT_EQ(0, dispatcher.PendingDeletionCount());
    EXPECT_EQ(xBadObjectHandle, FailureOf("bjo.GetEnumerationCounts", handle, {}));
}

TEST_F(BackupJobOracleRPCTest, DeleteWhileCountingStopsTheThread)
{
    BackupJobConfig job;
    int handle = Create(job);
    threadtest::Gate gate;
    std::unique_ptr<BackupDirectoryConfig> held = FlatFolder("held", 50);
    hook.gatedRoot = temp / "held";
    hook.gate = &gate;
    CStr folderText = held->SaveToXMLString();
    Call("bjo.StartBackupEnumeration", handle, {Text("configuration", folderText), Bool("count", true)});
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    AsyncBackupEnumerator* running = OracleOf(handle)->GetEnumerator();
    std::thread opener([&] {
        WaitUntil([&] { return running->AsyncShutdownRequested(); });
        gate.Open();
    });
    Call("bjo.Delete", handle, {});
    opener.join();
    EXPECT_EQ(1, hook.gatedCalls.load());
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handle));
}

TEST_F(BackupJobOracleRPCTest, BadParametersAreParseFailures)
{
    EXPECT_EQ(xXMLParseFailed, FailureOf("bjo.Create", 0, {}));
    EXPECT_EQ(xXMLParseFailed, FailureOf("bjo.Create", 0, {Int("configuration", 5)}));
    EXPECT_EQ(xXMLParseFailed, FailureOf("bjo.Create", 0, {Text("configuration", "<document><BackupJobConfig>")}));
    EXPECT_EQ(xXMLParseFailed, FailureOf("bjo.Create", 0, {Text("configuration", "not xml")}));

    BackupJobConfig job;
    int handle = Create(job);
    std::unique_ptr<BackupDirectoryConfig> folder = FlatFolder("flat", 4);
    CStr folderText = folder->SaveToXMLString();
    Call("bjo.StartBackupEnumeration", handle, {Text("configuration", folderText), Bool("count", false)});
    ASSERT_TRUE(WaitUntil([&] { return !Active(handle); }));
    ExpectCounts(handle, 4, 4);

    struct Case {
        const char* what;
        std::vector<Param> params;
    } cases[] = {
        {"no parameters", {}},
        {"no count", {Text("configuration", folderText)}},
        {"no configuration", {Bool("count", true)}},
        {"count as text", {Text("configuration", folderText), Text("count", "1")}},
        {"configuration as int", {Int("configuration", 3), Bool("count", true)}},
        {"folder that does not parse",
         {Text("configuration", "<document><BackupDirectoryConfig>"), Bool("count", true)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xXMLParseFailed, FailureOf("bjo.StartBackupEnumeration", handle, c.params)) << c.what;
        // A refused call leaves the finished enumeration as it was.
        ExpectCounts(handle, 4, 4);
    }

    // A folder without an absolute local name would be walked from "/" or from the service's
    // working folder.
    for (const char* name : {"", "rel/dir", "\\\\nas\\docs"}) {
        BackupDirectoryConfig nameless;
        nameless.directoryName.value = name;
        CStr namelessText = nameless.SaveToXMLString();
        EXPECT_EQ(xInvalidDirectory, FailureOf("bjo.StartBackupEnumeration", handle,
                                               {Text("configuration", namelessText), Bool("count", true)}))
            << name;
        ExpectCounts(handle, 4, 4);
    }
    Call("bjo.Delete", handle, {});
}

TEST_F(BackupJobOracleRPCTest, HostileNamesInTheJobSurviveTheCall)
{
    // The control characters end their escape before "name": the literal is split on purpose.
    const char* names[] = {("/h/ctl\x01\x1f"
                            "name"),
                           "/h/\xff\xfe\xc0", "/h/a&b<c>\"d'", "/h/tab\tnl\n"};
    BackupJobConfig job;
    for (const char* name : names) {
        BackupDirectoryConfig* folder = new BackupDirectoryConfig;
        folder->directoryName.value = name;
        folder->basePath.value = "/base/";
        job.AddBackupDirectoryConfig(folder);
    }
    int handle = Create(job);
    BackupJobOracle* oracle = OracleOf(handle);
    ASSERT_NE(nullptr, oracle);
    for (const char* name : names) {
        EXPECT_NE(nullptr, oracle->GetExactBackupDirForDirectory(name)) << name;
    }
    Call("bjo.Delete", handle, {});
}

}  // namespace
