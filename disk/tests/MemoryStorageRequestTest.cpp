// The in-memory object store that the layouts' tests stand on: its listings and reads must
// behave as a real bucket's do, or the layouts' tests prove nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
