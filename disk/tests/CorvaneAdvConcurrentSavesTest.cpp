// Two clients saving one document over and over, each from a listing the other's last save has
// already made stale: an editor's save (a temporary file renamed over the document) or a plain
// write over it.
//
// Each save removes the version its own listing knew, which the other client's save removed
// already; the other client's version beside it is one the saver never saw. Left there, every
// such version comes back as a file of its own (doc-<marker>.txt) once a listing repairs the
// folder. A save reported done must leave its version as the only file at the name: the saver
// looks once at the name's pointers after its own stands and takes away every older one, into
// the archive when the archive keeps replaced versions.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "AdvTestDisk.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "TwoClientFixture.h"

namespace {

using disktest::AdvTestDisk;
using disktest::CountContents;
using disktest::SetUpClient;
using disktest::Write;

const int64_t kStart = 1700400000;
const char* const kDocument = "/d/doc.txt";

enum class SaveBy { TemporaryRenamedOver, PlainWrite };

struct ConcurrentSavesCase {
    const char* name;
    SaveBy saveBy;
    bool archive;
};

class CorvaneAdvConcurrentSavesTest : public disktest::SteppingStoreTest<ConcurrentSavesCase> {
protected:
    CorvaneAdvConcurrentSavesTest() : SteppingStoreTest(kStart) {}

    void Save(AdvTestDisk& client, const std::string& temporary, const std::string& text)
    {
        if (GetParam().saveBy == SaveBy::PlainWrite) {
            Write(client, kDocument, text);
            return;
        }
        Write(client, temporary.c_str(), text);
        client.CopyMovePath(temporary.c_str(), kDocument, true, true, false, 0);
    }

    // What a client that never listed the disk finds in `folder`, every file with its text.
    std::map<std::string, std::string> FreshView(const char* folder = "/d")
    {
        testutil::TempDir cache;
        AdvTestDisk fresh(&store);
        SetUpClient(fresh, cache.Path(), GetParam().archive);
        std::map<std::string, std::string> names;
        std::string failure;
        disktest::CollectNames(fresh, folder, names, failure);
        EXPECT_EQ("", failure);
        return names;
    }

    // Whether the archive holds a version with this text.
    bool Archived(const std::string& text)
    {
        for (const auto& name : FreshView("/~VersionArchive")) {
            if (name.second == text) {
                return true;
            }
        }
        return false;
    }
};

TEST_P(CorvaneAdvConcurrentSavesTest, OnlyTheLastSaveStandsAtTheName)
{
    const bool archive = GetParam().archive;
    testutil::TempDir firstFolder;
    testutil::TempDir secondFolder;
    AdvTestDisk first(&store);
    AdvTestDisk second(&store);
    SetUpClient(first, firstFolder.Path(), archive);
    first.CreateDirectory("/d", 0);
    Write(first, kDocument, "a draft");
    // The archive folder stands before the second client looks: two clients that each make it
    // are another story.
    Write(first, kDocument, "the first version");
    SetUpClient(second, secondFolder.Path(), archive);

    struct Saver {
        AdvTestDisk* client;
        const char* label;
        std::string temporary;
    };
    Saver a{&first, "first", "/d/.doc.txt.first.tmp"};
    Saver b{&second, "second", "/d/.doc.txt.second.tmp"};
    std::string last;
    std::string beforeLast;
    // Both list the folder, then both save: the one that saves second does it from a listing
    // taken before the other's save. Who goes second alternates, 12 saves a side.
    for (int round = 0; round < 12; ++round) {
        for (Saver* saver : {&a, &b}) {
            saver->client->ClearDirectoryCache();
            ASSERT_TRUE(saver->client->PathExists(kDocument));
        }
        Saver* order[2] = {round % 2 == 0 ? &a : &b, round % 2 == 0 ? &b : &a};
        for (Saver* saver : order) {
            beforeLast = last;
            last = std::string("save ") + std::to_string(round) + " of the " + saver->label + " client";
            ASSERT_NO_THROW(Save(*saver->client, saver->temporary, last)) << last;
        }
    }
    disktest::PassTwiceOnceNothingCanLand(clock, {&first, &second});

    const std::map<std::string, std::string> expected = {{kDocument, last}};
    EXPECT_EQ(expected, FreshView());
    if (archive) {
        // The last save was made from a listing taken before the save ahead of it, which it
        // replaced all the same: that version is kept as a replaced one is.
        EXPECT_TRUE(Archived(beforeLast)) << beforeLast;
    } else {
        // No replaced version left its content behind either.
        EXPECT_EQ(1u, CountContents(store));
    }
    testutil::TempDir checkerFolder;
    AdvTestDisk checker(&store);
    SetUpClient(checker, checkerFolder.Path(), archive);
    int errors = 0, fixed = 0, files = 0, directories = 0;
    checker.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(expected, FreshView());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorvaneAdvConcurrentSavesTest,
    ::testing::Values(ConcurrentSavesCase{"RenamedOverArchiveOff", SaveBy::TemporaryRenamedOver, false},
                      ConcurrentSavesCase{"RenamedOverArchiveOn", SaveBy::TemporaryRenamedOver, true},
                      ConcurrentSavesCase{"WrittenOverArchiveOff", SaveBy::PlainWrite, false},
                      ConcurrentSavesCase{"WrittenOverArchiveOn", SaveBy::PlainWrite, true}),
    [](const ::testing::TestParamInfo<ConcurrentSavesCase>& info) { return std::string(info.param.name); });

}  // namespace
