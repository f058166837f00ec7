// The in-memory object store that the layouts' tests stand on: its listings and reads must
// behave as a real bucket's do, or the layouts' tests prove nothing. The same for the fault
// injector in front of it: a refused call must change nothing and a lost answer must change
// what the call said, or the fault matrix proves nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CVException.h"
#include "DiskTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "MemoryStorageRequest.h"

namespace {

struct Listed {
    std::vector<std::string> names;
    int stopAfter = -1;
};

bool Collect(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* context)
{
    Listed* listed = static_cast<Listed*>(context);
    listed->names.push_back(std::string(type == FoundCommonPrefix ? "prefix " : "") + name);
    return listed->stopAfter < 0 || static_cast<int>(listed->names.size()) < listed->stopAfter;
}

void Deliver(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, length);
}

TEST(MemoryStorageRequest, ListsInByteOrderWithPrefixDelimiterAndMarker)
{
    MemoryStorageRequest store;
    for (const char* name : {"b/2", "a", "b/1", "b/c/3", "bb", "B"}) {
        store.Put(name, "x");
    }
    struct Case {
        const char* prefix;
        const char* delimiter;
        const char* marker;
        std::vector<std::string> expected;
    } cases[] = {
        {"", nullptr, "", {"B", "a", "b/1", "b/2", "b/c/3", "bb"}},
        {"b/", nullptr, "", {"b/1", "b/2", "b/c/3"}},
        {"b/", "/", "", {"b/1", "b/2", "prefix b/c/"}},
        {"", "/", "", {"B", "a", "prefix b/", "bb"}},
        {"", nullptr, "b/2", {"b/c/3", "bb"}},
    };
    for (const Case& c : cases) {
        Listed listed;
        CStr marker(c.marker);
        store.GetObjectListCB(c.prefix, Collect, &listed, &marker, 0, c.delimiter);
        EXPECT_EQ(listed.names, c.expected) << c.prefix << " " << (c.delimiter ? c.delimiter : "-") << " " << c.marker;
        EXPECT_TRUE(marker.IsEmpty());
    }

    Listed stopped;
    stopped.stopAfter = 2;
    CStr marker;
    store.GetObjectListCB("", Collect, &stopped, &marker, 0, nullptr);
    EXPECT_EQ(stopped.names.size(), 2u);
    EXPECT_STREQ(marker.GetString(), "a");
}

TEST(MemoryStorageRequest, ReadsFromAnOffsetAndBreaksOnRequest)
{
    MemoryStorageRequest store;
    store.Put("o", std::string(10000, 'q') + "tail");
    std::string got;
    store.breakNextReadAfter = 100;
    try {
        store.ReadFile("o", Deliver, nullptr, &got, 0);
        FAIL() << "the read did not break";
    } catch (CVException& e) {
        EXPECT_EQ(e.code, xRecvDisconnected);
    }
    EXPECT_EQ(got.size(), 100u);
    store.ReadFile("o", Deliver, nullptr, &got, 100);
    EXPECT_EQ(got, std::string(10000, 'q') + "tail");

    try {
        store.ReadFile("missing", Deliver, nullptr, &got, 0);
        FAIL() << "a missing object was read";
    } catch (CVException& e) {
        EXPECT_EQ(e.code, xHTTPBadResult);
        EXPECT_EQ(e.resultCode, 404);
    }
}

// What each fault leaves in the store, at the armed call and after it.
TEST(FaultInjectingStorageRequest, RefusalChangesNothingLostAnswerChangesAndDownLastsUntilDisarmed)
{
    typedef FaultInjectingStorageRequest::Fault Fault;
    struct Case {
        Fault fault;
        int thrownCode;       // at the second call (the delete of "a")
        bool aDeletedThere;   // what that call left
        bool thirdCallFails;  // the delete of "b"
    } cases[] = {
        {Fault::None, 0, true, false},
        {Fault::Refuse, xHTTPBadResult, false, false},
        {Fault::LoseAnswer, xSocketTimeout, true, false},
        {Fault::StorageDown, xConnectFailed, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FaultInjectingStorageRequest::FaultName(c.fault));
        MemoryStorageRequest store;
        store.Put("a", "1");
        store.Put("b", "2");
        FaultInjectingStorageRequest requests(store);
        requests.Arm(c.fault, 2);
        EXPECT_TRUE(requests.CheckObjectExists("a"));
        EXPECT_EQ(c.thrownCode, disktest::ThrownCode([&] { requests.DeleteFile("a"); }));
        EXPECT_EQ(!c.aDeletedThere, store.Has("a"));
        EXPECT_EQ(c.thirdCallFails, disktest::ThrownCode([&] { requests.DeleteFile("b"); }) != 0);
        EXPECT_EQ(c.thirdCallFails, store.Has("b"));
        EXPECT_EQ(c.fault != Fault::None, requests.Fired());
        requests.Disarm();
        EXPECT_EQ(0, disktest::ThrownCode([&] { requests.DeleteFile("b"); }));
        EXPECT_EQ(4, requests.Calls());
    }
}

// A stand-in's call (a relay's copy) is one numbered call of the same plan.
TEST(FaultInjectingStorageRequest, PerformedCallsAreNumberedWithTheOthers)
{
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests(store);
    requests.Arm(FaultInjectingStorageRequest::Fault::Refuse, 2);
    int applied = 0;
    std::vector<int> seen;
    requests.beforeCall = [&](int index, const std::string&, const std::string&) { seen.push_back(index); };
    requests.Perform("CopyFile", "x", [&] { ++applied; });
    EXPECT_NE(0, disktest::ThrownCode([&] { requests.Perform("CopyFile", "y", [&] { ++applied; }); }));
    EXPECT_FALSE(requests.CheckObjectExists("x"));
    EXPECT_EQ(1, applied);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
    EXPECT_EQ("CopyFile y", requests.FiredCall());
    EXPECT_EQ((std::vector<std::string>{"1 CopyFile x", "2 CopyFile y", "3 CheckObjectExists x"}), requests.Journal());
}

// A tagged aim counts only its party's calls, wherever the others' calls fall between them; a
// storage that goes down at that call is down for every party.
TEST(FaultInjectingStorageRequest, ATaggedFaultHitsThatPartysCallWhateverTheOthersDo)
{
    typedef FaultInjectingStorageRequest::Fault Fault;
    typedef FaultInjectingStorageRequest::CallTag CallTag;
    for (Fault fault : {Fault::Refuse, Fault::StorageDown}) {
        SCOPED_TRACE(FaultInjectingStorageRequest::FaultName(fault));
        MemoryStorageRequest store;
        FaultInjectingStorageRequest requests(store);
        requests.ArmTagged(fault, "upload b", 2);
        {
            CallTag a("upload a");
            EXPECT_EQ(0, disktest::ThrownCode([&] { requests.CheckObjectExists("a1"); }));
            EXPECT_EQ(0, disktest::ThrownCode([&] { requests.CheckObjectExists("a2"); }));
        }
        std::string otherThread;
        {
            CallTag b("upload b");
            EXPECT_EQ(0, disktest::ThrownCode([&] { requests.CheckObjectExists("b1"); }));
            // Another thread's calls carry its own tag (here none), not this one's.
            std::thread([&] {
                otherThread = CallTag::Current();
                requests.CheckObjectExists("x");
            }).join();
            {
                CallTag inner("upload a");
                EXPECT_EQ(0, disktest::ThrownCode([&] { requests.CheckObjectExists("a3"); }));
            }
            EXPECT_NE(0, disktest::ThrownCode([&] { requests.CheckObjectExists("b2"); }));
        }
        EXPECT_EQ("", otherThread);
        EXPECT_EQ("CheckObjectExists b2", requests.FiredCall());
        EXPECT_EQ(fault == Fault::StorageDown, disktest::ThrownCode([&] { requests.CheckObjectExists("z"); }) != 0);
        EXPECT_EQ(3, requests.TaggedCalls("upload a"));
        EXPECT_EQ(2, requests.TaggedCalls("upload b"));
        EXPECT_EQ(7, requests.Calls());
        EXPECT_EQ("", CallTag::Current());
    }
}

}  // namespace
