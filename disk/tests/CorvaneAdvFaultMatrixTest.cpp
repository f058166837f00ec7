// The fault matrix of the 2.0 layout. Every way the layout changes a disk -- a new file, an
// overwrite, an editor's save through a temporary file moved over the file, an attribute change,
// making a folder, deleting a file or a tree, copying and moving a file or a directory onto
// nothing and onto an existing entry, moving a file or a directory into another folder -- runs
// with the archive of old versions
// on and off, on a plain disk, one with encrypted contents and one that also encrypts names,
// once per storage call index and event:
//
//     refused        that call fails and changes nothing
//     answer lost    that call is carried out, then fails as if its answer never came
//     storage down   that call and every later one fail, until the case ends
//     check here     another client's consistency check lists the bucket just before that
//                    call, and makes its repairs once the operation has ended
//     applied late   that call fails as if the connection dropped, and the store carries it
//                    out right after the next call (the caller's check whether it took effect)
//     applied later  the same, but the store carries it out only once the operation has
//                    ended, and after the second attempt where there is one
//     lists here     another client (a second machine's drive, sync's scan) lists the folders
//                    involved from the store just before that call, or once the operation has
//                    ended: a listing is a read, whatever it meets between two steps
//     writes here    another client, whose cache shows the disk as it was before the operation,
//                    writes a new file into the folders the entries leave and enter, and into a
//                    moved folder, just before that call or once the operation has ended: the
//                    file must stand where that folder now is
//     cut here       that call and every later one fail (the process was killed there: nothing
//                    more of it reaches the store); a new disk object over the same cache
//                    folder then runs the operation as the write-back queue runs what it still
//                    holds after a restart (the listings of the folders involved fetched again,
//                    copies and moves with overwrite on), and it must end done: the user was
//                    told so when the queue took it
//     deletes / saves over the old name here
//                    of a move only, at a call after the move's new name stands (between its
//                    two steps) or once it has ended: another client, whose cache shows the
//                    disk as it was before, deletes the entry at its old name, or saves a file
//                    over it
//     cut, then deletes / saves over the old name
//                    the same once the move was cut at a call after its new name stood, before
//                    the queue runs it again after the restart
//
// and, after a refused call, a lost answer, storage down or a call applied late, once more with
// the same disk object trying the operation again when the storage works (what the write-back
// queue does).
// The disk object under test lives through the whole case, its shutdown included: what its
// directory cache writes back at shutdown is part of the call sequence.
//
// Then, with the storage working, a fresh disk object lists the whole disk and reads every file
// (the "before the check" picture: what users see until someone runs a check), runs the
// consistency check, and lists and reads again ("after the check"). What must hold:
//
//   on both pictures
//     - no listed file is unreadable;
//     - every file and directory that existed before and was not a target of the operation is
//       there, files with their old bytes (and attributes) at their old paths;
//     - no two names outside the archive share one marker (one content object, or one
//       folder's children: deleting either name would take what the other still shows),
//       except before the check when the storage went down between the two steps of a move
//       that failed (a second attempt finds its destination taken);
//   before the check, when no fault hit the case (none, or only another client's check) and
//   the operation reported success
//     - the disk is exactly what the operation promised, archive included: no extra name, no
//       "/lost and found";
//   after the check
//     - each target path holds its old state or its new state, nothing else;
//     - an operation that reported success holds its new state at every target path, and with
//       the archive on, every version it replaced or deleted is in the archive with its bytes;
//       one that failed has every such version that left its path in the archive or under
//       "/lost and found", never nowhere;
//     - no name appears besides the old and new paths, the archive and "/lost and found"; the
//       one exception is a replaced version that a listing renamed "<name>-<marker>.<ext>"
//       after a fault kept its pointer from being removed, when the operation failed, is a
//       write (a write that has put its new version in place reports success whatever the
//       cleanup after it met), or succeeded only when tried again (the retry knows only what
//       the disk showed it); for those, such a renamed version also stands in for the archive;
//     - "/lost and found" holds something only after a fault, and never once the queue has run
//       the operation to its end; the archive holds only versions that the case has seen;
//     - another client's file that it was told is written reads whole where its folder is;
//     - after another client deleted a move's old name, nothing stands there any more, and the
//       moved entry is whole at its new name (the delete reached only the name deleted) or,
//       when the move failed, not there at all; a save over the old name stands there.
//
// The disk before each case holds a few files and folders and, in the root, a file left with a
// second pointer of its name by an earlier overwrite that could not remove it: every case's
// first listing of the root renames it, under the fault plan like every other call.
//
// What "after the fault" means for the pictures: the checking disk object sees the store with
// faults off. A storage that stays down cannot be read at all, so its pictures are taken once
// it is back, as a user would see the disk then.
//
// Each test below is one operation, archive setting and encryption; ctest runs them in
// parallel. By default each runs a seeded share of its cases (see kDefaultShare); each prints how
// many it ran, and every failing case is reported with its description (operation, settings,
// call index and the call it hit, event, outcome, what broke).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CaseSample.h"
#include "CVException.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"

namespace {

using disktest::AdvTestDisk;
using disktest::ScratchBase;
using disktest::TextCollector;
using disktest::TextSupplier;
using disktest::Write;
typedef FaultInjectingStorageRequest::Fault Fault;

const int64_t kFixtureTime = 1700000000;
const int64_t kCaseTime = 1700100000;
const char* const kPassword = "matrix password";
const char* const kArchive = "/~VersionArchive";
const char* const kLostAndFound = "/lost and found";

// ---------------------------------------------------------------------------------------------
// What a disk shows

struct State {
    bool directory = false;
    std::string data;
    std::string tag;  // the "tag" attribute of a file
    bool operator==(const State& other) const
    {
        return directory == other.directory && data == other.data && tag == other.tag;
    }
    bool operator!=(const State& other) const { return !(*this == other); }
};

std::string Describe(const State* state)
{
    if (state == nullptr) {
        return "nothing";
    }
    if (state->directory) {
        return "a directory";
    }
    return "\"" + state->data + "\"" + (state->tag.empty() ? "" : " tag " + state->tag);
}

typedef std::map<std::string, State> Tree;

// A fresh disk object's view: every listed path, and which files could not be read.
struct Picture {
    Tree paths;
    std::set<std::string> unreadable;
    std::map<std::string, std::string> markers;
    std::string failure;  // a listing that failed
};

bool Under(const std::string& path, const std::string& folder)
{
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

std::string Parent(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

void Collect(CorvaneAPI& disk, const std::string& directory, Picture& picture)
{
    const std::vector<disktest::ListedEntry> entries = disktest::ListFolder(disk, directory, picture.failure);
    for (const disktest::ListedEntry& entry : entries) {
        State state;
        state.directory = entry.directory;
        if (!entry.directory) {
            const char* tag = entry.attributes.GetKV("tag");
            state.tag = tag != nullptr ? tag : "";
        }
        picture.markers[entry.path] = entry.marker;
        picture.paths[entry.path] = state;
    }
    for (auto& found : picture.paths) {
        if (found.second.directory || Parent(found.first) != directory) {
            continue;
        }
        TextCollector collector;
        try {
            disk.ReadFile(found.first.c_str(), &TextCollector::Collect, &collector, true, true, 0);
            found.second.data = collector.text;
        } catch (const CVException&) {
            picture.unreadable.insert(found.first);
        }
    }
    for (const disktest::ListedEntry& entry : entries) {
        if (entry.directory) {
            Collect(disk, entry.path, picture);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The operations

enum class Op {
    NewFile,
    Overwrite,
    SetAttributes,
    DeleteFile,
    DeleteTree,
    CopyFile,
    CopyFileOntoFile,
    MoveFile,
    MoveFileOntoFile,
    CopyDirectory,
    CopyDirectoryOntoDirectory,
    MoveDirectory,
    MoveDirectoryOntoDirectory,
    MoveFileToFolder,
    MoveDirectoryIntoFolder,
    CreateDirectory,
    SaveThroughTemporary,
};

struct OpInfo {
    Op op;
    const char* name;
    const char* source;       // the path the operation works on
    const char* destination;  // copies and moves
    bool move;
};

const OpInfo kOps[] = {
    {Op::NewFile, "NewFile", "/d/n.txt", nullptr, false},
    {Op::Overwrite, "Overwrite", "/f.txt", nullptr, false},
    {Op::SetAttributes, "SetAttributes", "/f.txt", nullptr, false},
    {Op::DeleteFile, "DeleteFile", "/f.txt", nullptr, false},
    {Op::DeleteTree, "DeleteTree", "/d", nullptr, false},
    {Op::CopyFile, "CopyFile", "/f.txt", "/c.txt", false},
    {Op::CopyFileOntoFile, "CopyFileOntoFile", "/f.txt", "/g.txt", false},
    {Op::MoveFile, "MoveFile", "/f.txt", "/c.txt", true},
    {Op::MoveFileOntoFile, "MoveFileOntoFile", "/f.txt", "/g.txt", true},
    {Op::CopyDirectory, "CopyDirectory", "/d", "/c", false},
    {Op::CopyDirectoryOntoDirectory, "CopyDirectoryOntoDirectory", "/d", "/e", false},
    {Op::MoveDirectory, "MoveDirectory", "/d", "/c", true},
    {Op::MoveDirectoryOntoDirectory, "MoveDirectoryOntoDirectory", "/d", "/e", true},
    {Op::MoveFileToFolder, "MoveFileToFolder", "/d/a.txt", "/e/a.txt", true},
    {Op::MoveDirectoryIntoFolder, "MoveDirectoryIntoFolder", "/d/sub", "/e/sub", true},
    {Op::CreateDirectory, "CreateDirectory", "/d/made", nullptr, false},
    // An editor's save: the new content goes to a temporary file, which is then moved over the
    // file it replaces.
    {Op::SaveThroughTemporary, "SaveThroughTemporary", "/g.txt.tmp", "/g.txt", true},
};

const std::string kNewData = "a new file's content";
const std::string kRewrittenData = "the rewritten content of f";

enum class Crypt { Plain, Contents, ContentsAndNames };

const char* CryptName(Crypt crypt)
{
    switch (crypt) {
        case Crypt::Plain:
            return "Plain";
        case Crypt::Contents:
            return "EncryptedContents";
        case Crypt::ContentsAndNames:
            return "EncryptedNames";
    }
    return "?";
}

struct Config {
    OpInfo op;
    bool archive;
    Crypt crypt;
};

std::string ConfigName(const Config& config)
{
    return std::string(config.op.name) + "_Archive" + (config.archive ? "On" : "Off") + "_" + CryptName(config.crypt);
}

// What the operation is expected to do: the paths it may change, their new states, and the
// versions it hands to the archive (path and state) when the archive is on.
struct Expectation {
    std::set<std::string> targets;
    Tree after;
    std::vector<std::pair<std::string, State>> archived;
};

Expectation Expect(const OpInfo& op, const Tree& before, const std::string& newAttributesTag)
{
    Expectation expected;
    expected.after = before;
    const std::string source = op.source;
    auto archive = [&](const std::string& path) { expected.archived.push_back({path, before.at(path)}); };
    auto removeTree = [&](const std::string& root, bool archiveFiles) {
        for (const auto& entry : before) {
            if (Under(entry.first, root)) {
                expected.targets.insert(entry.first);
                expected.after.erase(entry.first);
                if (archiveFiles && !entry.second.directory) {
                    archive(entry.first);
                }
            }
        }
    };
    switch (op.op) {
        case Op::NewFile:
            expected.targets.insert(source);
            expected.after[source] = State{false, kNewData, ""};
            break;
        case Op::Overwrite:
            expected.targets.insert(source);
            expected.after[source].data = kRewrittenData;
            archive(source);
            break;
        case Op::SetAttributes:
            expected.targets.insert(source);
            expected.after[source].tag = newAttributesTag;
            break;
        case Op::DeleteFile:
        case Op::DeleteTree:
            removeTree(source, true);
            break;
        case Op::CreateDirectory:
            expected.targets.insert(source);
            expected.after[source] = State{true, "", ""};
            break;
        case Op::SaveThroughTemporary: {
            // The temporary file is the user's own name: a save cut before its move may leave it.
            const std::string destination = op.destination;
            archive(destination);
            expected.targets.insert(destination);
            expected.after[destination] = State{false, kRewrittenData, ""};
            break;
        }
        default: {
            // Copies and moves: the source tree lands under the destination; a file there is
            // replaced (and archived as a deletion), a directory there is merged into.
            const std::string destination = op.destination;
            const bool directory = before.at(source).directory;
            if (!directory && before.count(destination) != 0) {
                archive(destination);
            }
            for (const auto& entry : before) {
                if (!Under(entry.first, source)) {
                    continue;
                }
                std::string target = destination + entry.first.substr(source.size());
                expected.targets.insert(target);
                expected.after[target] = entry.second;
            }
            if (op.move) {
                // A move onto an existing directory copies, then deletes the source tree.
                const bool viaDelete = directory && before.count(destination) != 0;
                removeTree(source, viaDelete);
            }
            break;
        }
    }
    return expected;
}

// ---------------------------------------------------------------------------------------------
// The disk before each case

// Copies on the relay server: one storage call of the plan, carried out within the store.
class FaultCopyRelay : public disktest::EmptyBodiesRelay {
public:
    FaultCopyRelay(FaultInjectingStorageRequest& requests, MemoryStorageRequest& store)
        : m_Requests(requests), m_Store(store)
    {
    }
    void CopyFile(const char* source, const char* destination, const char* headers, ServerProgressCallback, void*,
                  BaseStorageRequest*) override
    {
        m_Requests.Perform(
            "CopyFile", destination, [&] { disktest::CopyObject(&m_Store, source, &m_Store, destination, headers); },
            [&] {
                // The copy is made of the source as it is now; it appears later.
                MemoryStorageRequest copied;
                disktest::CopyObject(&m_Store, source, &copied, destination, headers);
                const MemoryStorageRequest::Object object = copied.Get(destination);
                const std::string name(destination);
                MemoryStorageRequest* store = &m_Store;
                return std::function<void()>([store, name, object] { store->Put(name, object.data, object.headers); });
            });
    }

private:
    FaultInjectingStorageRequest& m_Requests;
    MemoryStorageRequest& m_Store;
};

// The storage of a check that listed the bucket earlier: its first listing shows the bucket
// as it was then, everything after it the bucket as it is.
class EarlierListingRequest : public FaultInjectingStorageRequest {
public:
    explicit EarlierListingRequest(MemoryStorageRequest& live) : FaultInjectingStorageRequest(live) {}
    // The bucket as the next check's listing shows it.
    void ListAsItWas(const std::map<std::string, MemoryStorageRequest::Object>& objects)
    {
        m_Earlier.Restore(objects);
        m_Listed = false;
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        if (!m_Listed) {
            m_Listed = true;
            m_Earlier.GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter);
            return;
        }
        FaultInjectingStorageRequest::GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter);
    }

private:
    MemoryStorageRequest m_Earlier;
    bool m_Listed = true;
};

void SetUpDisk(AdvTestDisk& disk, const std::string& folder, Crypt crypt, bool archive)
{
    disk.Disk()->archiveFlag.value = archive ? 3 : 0;
    disk.Disk()->deltaUpdates.value = false;
    disk.Disk()->uploadResume.value = false;
    if (crypt != Crypt::Plain) {
        disk.Disk()->encryptionKey.value = kPassword;
    }
    disk.SetConnectionFailureCheckForTesting([] {});
    disk.Configure(folder);
}

// The disk that makes the store's layout first: unencrypted until it sets the disk's password
// (which writes the key file) for an encrypted layout.
void SetUpBuildingDisk(AdvTestDisk& disk, const std::string& folder, Crypt crypt)
{
    SetUpDisk(disk, folder, Crypt::Plain, false);
    if (crypt != Crypt::Plain) {
        disk.SetBucketPassword("", kPassword, crypt == Crypt::ContentsAndNames, nullptr);
    }
}

// A disk of a few files and folders, one of them left with a second pointer of its name by an
// overwrite that could not remove the old one (the listing of the root renames it, in every
// case, under the plan):
//
//     /keep.txt   /f.txt (tag "old")   /g.txt   /dup.txt (+ its older twin)
//     /d/a.txt   /d/sub/b.txt   /e/x.txt   /other/o.txt
struct Fixture {
    std::map<std::string, MemoryStorageRequest::Object> objects;
    Tree before;
    std::map<std::string, std::string> markers;  // of every path in `before`
    CStr newAttributes;  // those of /f.txt with "tag" "new"
};

const Fixture& GetFixture(Crypt crypt)
{
    static std::map<Crypt, Fixture> fixtures;
    auto found = fixtures.find(crypt);
    if (found != fixtures.end()) {
        return found->second;
    }
    Fixture& fixture = fixtures[crypt];
    disktest::SettableClock clock(kFixtureTime);
    MemoryStorageRequest store;
    store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
    {
        testutil::TempDir folder(ScratchBase());
        AdvTestDisk builder(&store);
        SetUpBuildingDisk(builder, folder.Path(), crypt);
        builder.CreateDirectory("/d", 0);
        builder.CreateDirectory("/d/sub", 0);
        builder.CreateDirectory("/e", 0);
        builder.CreateDirectory("/other", 0);
        Write(builder, "/keep.txt", "kept as it is");
        CStr attributes;
        attributes.SetKV("tag", "old");
        Write(builder, "/f.txt", "the content of f", &attributes);
        Write(builder, "/g.txt", "the content of g");
        Write(builder, "/d/a.txt", "a in d");
        Write(builder, "/d/sub/b.txt", "b in d/sub");
        Write(builder, "/e/x.txt", "x in e");
        Write(builder, "/other/o.txt", "o in other");
        Write(builder, "/dup.txt", "the older dup");
        bool refused = false;
        store.beforeOperation = [&](const std::string& operation, const std::string&) {
            clock.Advance(1);
            if (operation == "DeleteFile" && !refused) {
                refused = true;
                CV_THROW(xConnectFailed, "the old pointer stays");
            }
        };
        Write(builder, "/dup.txt", "the newer dup");
        store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
        std::unique_ptr<DirectoryEntry> f(builder.GetDirectoryEntry("/f.txt"));
        fixture.newAttributes = f->attributes;
        fixture.newAttributes.SetKV("tag", "new");
    }
    fixture.objects = store.Snapshot();
    // The disk as a fresh client sees it when the cases run (on a copy: the listing renames the
    // older twin, which is by then past the window of a change under way).
    clock.Set(kCaseTime);
    testutil::TempDir folder(ScratchBase());
    AdvTestDisk viewer(&store);
    SetUpDisk(viewer, folder.Path(), crypt, false);
    Picture picture;
    Collect(viewer, "", picture);
    fixture.before = picture.paths;
    fixture.markers = picture.markers;
    return fixture;
}

// ---------------------------------------------------------------------------------------------
// One case

enum class Event {
    None,
    Refuse,
    LoseAnswer,
    StorageDown,
    CheckHere,
    ApplyLate,
    ApplyAfterRetry,
    OtherListsHere,
    StaleWriteHere,
    CutAndRestart,
    OtherDeletesOldNameHere,
    OtherSavesOverOldNameHere,
    CutThenOtherDeletesOldName,
    CutThenOtherSavesOverOldName,
};

bool ActsOnOldName(Event event)
{
    return event == Event::OtherDeletesOldNameHere || event == Event::OtherSavesOverOldNameHere ||
           event == Event::CutThenOtherDeletesOldName || event == Event::CutThenOtherSavesOverOldName;
}

bool CutBeforeOldNameAct(Event event)
{
    return event == Event::CutThenOtherDeletesOldName || event == Event::CutThenOtherSavesOverOldName;
}

bool SavesOverOldName(Event event)
{
    return event == Event::OtherSavesOverOldNameHere || event == Event::CutThenOtherSavesOverOldName;
}

const std::string kOtherSave = "another client's save over the old name";

const char* EventName(Event event)
{
    switch (event) {
        case Event::None:
            return "no fault";
        case Event::Refuse:
            return "refused";
        case Event::LoseAnswer:
            return "answer lost";
        case Event::StorageDown:
            return "storage down";
        case Event::CheckHere:
            return "another client's check lists here";
        case Event::ApplyLate:
            return "applied late (after the next call)";
        case Event::ApplyAfterRetry:
            return "applied once the operation ended";
        case Event::OtherListsHere:
            return "another client lists the folders involved here";
        case Event::StaleWriteHere:
            return "another client writes into the folders involved from a stale cache here";
        case Event::CutAndRestart:
            return "cut here, the queue tries again after a restart";
        case Event::OtherDeletesOldNameHere:
            return "another client deletes the old name here";
        case Event::OtherSavesOverOldNameHere:
            return "another client saves over the old name here";
        case Event::CutThenOtherDeletesOldName:
            return "cut here, another client deletes the old name, the queue tries again after a restart";
        case Event::CutThenOtherSavesOverOldName:
            return "cut here, another client saves over the old name, the queue tries again after a restart";
    }
    return "?";
}

struct CaseResult {
    int calls = 0;
    bool fired = false;  // a fault hit a call
    std::string firedCall;
    bool succeeded = false;
    bool retried = false;  // the first attempt failed and the disk tried again
    bool storageDown = false;  // the storage went down during the operation
    bool queued = false;  // the write-back queue holds the operation: it must end done
    // Files another client wrote while the operation ran, and that it was told are written.
    std::map<std::string, std::string> otherFiles;
    bool otherDeletedOldName = false;  // another client was told the old name is deleted
    bool newNameStood = false;  // the move's new name stood when the other client acted
    std::string outcome;
    std::vector<std::string> violations;
};

// Whether the picture holds the version in the archive, under the archived name of its
// path ("ARCHIVE" + ten digits + "-" + name, in the archive's copy of its folder).
bool Archived(const Picture& picture, const std::string& path, const State& state)
{
    const std::string folder = kArchive + Parent(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::regex archivedName("ARCHIVE[0-9]{10}-" + std::regex_replace(name, std::regex("\\."), "\\."));
    for (const auto& entry : picture.paths) {
        if (Parent(entry.first) == folder && !entry.second.directory &&
            std::regex_match(entry.first.substr(folder.size() + 1), archivedName) &&
            entry.second.data == state.data) {
            return true;
        }
    }
    return false;
}

class Matrix {
public:
    explicit Matrix(const Config& config)
        : m_Config(config), m_Fixture(GetFixture(config.crypt)), m_Clock(kCaseTime), m_Requests(m_Store),
          m_Relay(m_Requests, m_Store)
    {
        m_Store.beforeOperation = [this](const std::string&, const std::string&) { m_Clock.Advance(1); };
        m_Expected = Expect(config.op, m_Fixture.before, "new");
        // The two checking clients live through all cases; their caches are emptied before each.
        m_Store.Restore(m_Fixture.objects);
        m_Checker.reset(new AdvTestDisk(&m_Store));
        SetUpDisk(*m_Checker, m_CheckerFolder.Path(), config.crypt, false);
        m_OtherClient.reset(new AdvTestDisk(&m_EarlierListing));
        SetUpDisk(*m_OtherClient, m_OtherClientFolder.Path(), config.crypt, false);
        m_Lister.reset(new AdvTestDisk(&m_Store));
        SetUpDisk(*m_Lister, m_ListerFolder.Path(), config.crypt, false);
        m_OtherWriter.reset(new AdvTestDisk(&m_Store));
        SetUpDisk(*m_OtherWriter, m_OtherWriterFolder.Path(), config.crypt, false);
    }
    ~Matrix()
    {
        m_OtherWriter.reset();
        m_Lister.reset();
        m_OtherClient.reset();
        m_Checker.reset();
    }

    CaseResult Run(Event event, int index, bool retry)
    {
        CaseResult result;
        m_Store.Restore(m_Fixture.objects);
        m_Clock.Set(kCaseTime);
        if (event == Event::StaleWriteHere || ActsOnOldName(event)) {
            // The other client knows the disk as it was before the operation; what its listing
            // changed on the store is taken back, so that the case starts from the fixture.
            m_OtherWriter->ClearDirectoryCache();
            std::string failure;
            PrimeListings(*m_OtherWriter, "", failure);
            EXPECT_EQ("", failure);
            m_Store.Restore(m_Fixture.objects);
        }
        m_Step = 0;
        bool otherClientListed = false;
        // The other client's listing or write: before call `index`, or, one past the last call,
        // once the operation has ended and its client has written back what it holds.
        bool otherClientActed = false;
        auto otherClientActs = [&] {
            otherClientActed = true;
            if (event == Event::OtherListsHere) {
                ListInvolvedFolders(result);
            } else if (ActsOnOldName(event)) {
                ActOnOldName(event, result);
            } else {
                WriteIntoInvolvedFolders(result);
            }
        };
        testutil::TempDir folder(ScratchBase());
        {
            AdvTestDisk disk(&m_Requests, &m_Relay);
            SetUpDisk(disk, folder.Path(), m_Config.crypt, m_Config.archive);
            Fault fault = Fault::None;
            if (event == Event::Refuse) {
                fault = Fault::Refuse;
            } else if (event == Event::LoseAnswer) {
                fault = Fault::LoseAnswer;
            } else if (event == Event::StorageDown || event == Event::CutAndRestart || CutBeforeOldNameAct(event)) {
                fault = Fault::StorageDown;
            } else if (event == Event::ApplyLate) {
                fault = Fault::ApplyLate;
            } else if (event == Event::ApplyAfterRetry) {
                fault = Fault::ApplyHeld;
            }
            m_Requests.Arm(fault, index);
            if (event == Event::CheckHere) {
                m_Requests.beforeCall = [&](int call, const std::string&, const std::string&) {
                    if (call == index) {
                        m_EarlierListing.ListAsItWas(m_Store.Snapshot());
                        otherClientListed = true;
                    }
                };
            } else if (event == Event::OtherListsHere || event == Event::StaleWriteHere ||
                       (ActsOnOldName(event) && !CutBeforeOldNameAct(event))) {
                m_Requests.beforeCall = [&](int call, const std::string&, const std::string&) {
                    if (call == index) {
                        otherClientActs();
                    }
                };
            }
            result.succeeded = Attempt(disk, result.outcome, false);
            if (!result.succeeded && retry) {
                m_Requests.Disarm();
                result.retried = true;
                std::string second;
                result.succeeded = Attempt(disk, second, false);
                result.outcome += "; tried again: " + second;
            }
            // A change applied late that no call came after, or one held until now, lands while
            // the disk object still lives.
            if (m_Requests.ApplyLateChange()) {
                result.outcome += "; the store applied the refused call now";
                // Its write-back queue looks at the client's records of writes that may still
                // land after each operation, and at a record left waiting within 30 s: what
                // landed is then put in its place before the others judge.
                m_Clock.Advance(31);
                disk.FinishPendingReplaces();
            }
            // The disk's shutdown (its directory cache writes back) is part of the plan; after a
            // cut, every call of it fails, as nothing of a killed process reaches the store.
        }
        // A call of the shutdown applied late with no call after it lands now, in this case:
        // left waiting, it would land in the store of the next case at its first call.
        if (m_Requests.ApplyLateChange()) {
            result.outcome += "; the store applied a call of the shutdown now";
        }
        m_Requests.beforeCall = nullptr;
        if ((event == Event::OtherListsHere || event == Event::StaleWriteHere || ActsOnOldName(event)) &&
            !otherClientActed) {
            // After the end, or, after a cut, while the killed process is down.
            otherClientActs();
        }
        result.calls = m_Requests.Calls();
        result.fired = m_Requests.Fired();
        if (event == Event::None) {
            m_CleanJournal = m_Requests.Journal();
        }
        result.storageDown = result.fired && event == Event::StorageDown;
        result.firedCall = m_Requests.FiredCall();
        m_Requests.Disarm();
        if ((event == Event::CutAndRestart || CutBeforeOldNameAct(event)) && !result.succeeded) {
            // The operation is still in the write-back queue: the restarted client, over the
            // same cache folder, runs it again as the queue does.
            result.queued = true;
            result.retried = true;
            AdvTestDisk restarted(&m_Requests, &m_Relay);
            SetUpDisk(restarted, folder.Path(), m_Config.crypt, m_Config.archive);
            std::string again;
            result.succeeded = Attempt(restarted, again, true);
            result.outcome += "; the queue after the restart: " + again;
        }

        // The fresh client and the check look once no change of the operation can still stand
        // between its two steps (nor a late call land): listings leave an older version beside
        // a newer one of its path alone until then, and the check does not name it.
        m_Clock.Advance(disktest::kPastTheLateLandingWindow);
        int errors = 0, fixed = 0, files = 0, directories = 0;
        if (otherClientListed) {
            m_OtherClient->ClearDirectoryCache();
            try {
                m_OtherClient->RunConsistencyCheck(errors, fixed, files, directories);
            } catch (const CVException& e) {
                result.violations.push_back(std::string("the other client's check failed: ") +
                                            e.errorDetails.GetString());
            }
        }

        Picture before;
        Picture after;
        m_Checker->ClearDirectoryCache();
        Collect(*m_Checker, "", before);
        try {
            m_Checker->RunConsistencyCheck(errors, fixed, files, directories);
        } catch (const CVException& e) {
            result.violations.push_back(std::string("the check failed: ") + e.errorDetails.GetString());
        }
        m_Checker->ClearDirectoryCache();
        Collect(*m_Checker, "", after);
        Judge(before, after, result);
        return result;
    }

    std::string Describe(Event event, int index, bool retry, const CaseResult& result) const
    {
        std::string text = ConfigName(m_Config) + ", " + EventName(event);
        if (event != Event::None) {
            text += " at call " + std::to_string(index);
            if (index > result.calls) {
                text += " (after the last call)";
            }
        }
        if (result.fired) {
            text += " (" + result.firedCall + ")";
        }
        if (retry) {
            text += ", tried again";
        }
        text += " -> " + result.outcome + ":";
        for (const std::string& violation : result.violations) {
            text += "\n    " + violation;
        }
        return text;
    }

    // The call of the clean run that writes the first pointer of the moved entry (or of an entry
    // under a moved folder) at its new name, 0 when the operation is no move of a name the
    // other client knows. Cases that act on the old name come after it: from then on the entry
    // stands at its new name, and the old name's delete or save must leave it there.
    int NewNameCall() const
    {
        const OpInfo& op = m_Config.op;
        // A move onto an existing folder copies what it holds under new markers and then
        // deletes the source tree: another client's delete of it is a delete beside a delete.
        if (!op.move || m_Fixture.before.count(op.source) == 0 || op.op == Op::MoveDirectoryOntoDirectory) {
            return 0;
        }
        std::set<std::string> markers;
        for (const auto& entry : m_Fixture.markers) {
            if (Under(entry.first, op.source) && !entry.second.empty()) {
                markers.insert(entry.second);
            }
        }
        // The last such write before the first removal of a pointer of the entry: a move may
        // write the old name again before the new one.
        int lastWrite = 0;
        for (const std::string& line : m_CleanJournal) {
            const size_t space = line.find(' ');
            const std::string call = line.substr(space + 1);
            const bool writes = call.compare(0, 10, "WriteFile ") == 0 || call.compare(0, 9, "CopyFile ") == 0;
            const bool deletes = call.compare(0, 11, "DeleteFile ") == 0;
            const std::string name = call.substr(call.find(' ') + 1);
            if ((!writes && !deletes) || name.compare(0, 6, "FILES/") == 0) {
                continue;
            }
            bool names = false;
            for (const std::string& marker : markers) {
                names = names || name.find("/" + marker + "/") != std::string::npos;
            }
            if (!names) {
                continue;
            }
            if (deletes && lastWrite > 0) {
                return lastWrite;
            }
            if (writes) {
                lastWrite = std::stoi(line.substr(0, space));
            }
        }
        return lastWrite;
    }

    // Whether `event` applies: a save over the old name only where that name is a file.
    bool Applies(Event event) const
    {
        if (!ActsOnOldName(event)) {
            return true;
        }
        if (NewNameCall() == 0) {
            return false;
        }
        return !SavesOverOldName(event) || !m_Fixture.before.at(m_Config.op.source).directory;
    }

private:
    // Another client, whose cache shows the disk as it was before the operation, deletes the
    // old name of the moved entry or saves a file over it.
    void ActOnOldName(Event event, CaseResult& result)
    {
        const char* path = m_Config.op.source;
        result.newNameStood = true;
        try {
            if (SavesOverOldName(event)) {
                Write(*m_OtherWriter, path, kOtherSave);
                result.otherFiles[path] = kOtherSave;
            } else {
                m_OtherWriter->Delete(path, 0, nullptr);
                result.otherDeletedOldName = true;
            }
        } catch (const CVException& e) {
            result.outcome += std::string("; the other client's ") + (SavesOverOldName(event) ? "save over " : "delete of ") +
                              path + " failed (" + e.errorDetails.GetString() + ")";
        }
    }

    // One attempt at the operation; `queued`: as the write-back queue runs it (after a restart,
    // the listings of the folders involved fetched again, copies and moves with overwrite on,
    // writes uncached, and what the disk holds back to replace finished before it reports).
    // A save through a temporary file is two operations of the queue: an attempt goes on from
    // the one that has not ended.
    bool Attempt(AdvTestDisk& disk, std::string& outcome, bool queued)
    {
        const OpInfo& op = m_Config.op;
        const bool overwrite = queued || (op.destination != nullptr && m_Fixture.before.count(op.destination) != 0);
        auto write = [&](const char* path, const std::string& data) {
            if (!queued) {
                Write(disk, path, data);
                return;
            }
            TextSupplier supplier(data);
            CStr marker;
            disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, true, false,
                           nullptr, nullptr, &marker, 0, nullptr);
        };
        try {
            if (queued) {
                // The queue's thread finishes what the last process left before it runs anything.
                disk.FinishPendingReplaces();
                DirectoryCache* cache = disk.GetDirectoryCache();
                cache->WriteBackAndDeleteCachedDirectory(Parent(op.source).c_str());
                if (op.destination != nullptr) {
                    cache->WriteBackAndDeleteCachedDirectory(Parent(op.destination).c_str());
                }
                // The queue's row of a move knows the entry it moves by its marker: another entry
                // at the old name with the moved one at the new name is the move done.
                auto moved = m_Fixture.markers.find(op.source);
                if (op.move && moved != m_Fixture.markers.end() && !moved->second.empty()) {
                    std::unique_ptr<DirectoryEntry> source(disk.GetDirectoryEntry(op.source));
                    std::unique_ptr<DirectoryEntry> destination(disk.GetDirectoryEntry(op.destination));
                    if (destination != nullptr && destination->GetMarker() != nullptr &&
                        moved->second == destination->GetMarker() &&
                        (source == nullptr || source->GetMarker() == nullptr || moved->second != source->GetMarker())) {
                        outcome = "succeeded (the move was done)";
                        return true;
                    }
                }
            }
            switch (op.op) {
                case Op::NewFile:
                    write(op.source, kNewData);
                    break;
                case Op::Overwrite:
                    write(op.source, kRewrittenData);
                    break;
                case Op::SetAttributes:
                    disk.SetFileAttributes(op.source, m_Fixture.newAttributes, 0);
                    break;
                case Op::DeleteFile:
                case Op::DeleteTree:
                    disk.Delete(op.source, 0, nullptr);
                    break;
                case Op::CreateDirectory:
                    disk.CreateDirectory(op.source, 0);
                    break;
                case Op::SaveThroughTemporary:
                    if (m_Step == 0) {
                        write(op.source, kRewrittenData);
                        m_Step = 1;
                    }
                    disk.CopyMovePath(op.source, op.destination, overwrite, true, false, 0);
                    break;
                default:
                    disk.CopyMovePath(op.source, op.destination, overwrite, op.move, false, 0);
                    break;
            }
            if (queued) {
                disk.FinishPendingReplaces();
            }
        } catch (const CVException& e) {
            outcome = std::string("failed (") + e.errorDetails.GetString() + ")";
            return false;
        }
        outcome = "succeeded";
        return true;
    }

    // The folders whose entries the operation changes, and those it moves or copies.
    std::set<std::string> InvolvedFolders() const
    {
        const OpInfo& op = m_Config.op;
        std::set<std::string> folders{Parent(op.source)};
        if (op.destination != nullptr) {
            folders.insert(Parent(op.destination));
        }
        for (const char* path : {op.source, op.destination}) {
            auto found = path != nullptr ? m_Fixture.before.find(path) : m_Fixture.before.end();
            if (found != m_Fixture.before.end() && found->second.directory) {
                folders.insert(path);
            }
        }
        return folders;
    }

    // Another client (sync's scan of the disk, a second machine's drive) lists each of them
    // from the store.
    void ListInvolvedFolders(CaseResult& result)
    {
        for (const std::string& folder : InvolvedFolders()) {
            m_Lister->ClearDirectoryCache();
            std::string failure;
            disktest::ListFolder(*m_Lister, folder, failure);
            if (!failure.empty()) {
                result.violations.push_back("the other client's " + failure);
            }
        }
    }

    // Another client whose cache still shows the disk as it was writes a new file into each
    // of them: the folders the entries leave and enter, and a folder that is moved. Not into a
    // folder the operation deletes (a tree deleted, or a source merged into another folder
    // and then deleted): the user of the other client writes into a folder that goes.
    void WriteIntoInvolvedFolders(CaseResult& result)
    {
        const OpInfo& op = m_Config.op;
        std::set<std::string> folders{Parent(op.source)};
        if (op.destination != nullptr) {
            folders.insert(Parent(op.destination));
        }
        if (op.op == Op::MoveDirectory || op.op == Op::MoveDirectoryIntoFolder) {
            folders.insert(op.source);
        }
        for (const std::string& folder : folders) {
            const std::string path = folder + "/w.txt";
            const std::string data = "another client's file in " + (folder.empty() ? "/" : folder);
            try {
                Write(*m_OtherWriter, path.c_str(), data);
                result.otherFiles[path] = data;
            } catch (const CVException& e) {
                result.outcome += "; the other client's write of " + path + " failed (" +
                                  e.errorDetails.GetString() + ")";
            }
        }
    }

    // Fills `disk`'s cache with the listing of `directory` and every folder under it.
    static void PrimeListings(CorvaneAPI& disk, const std::string& directory, std::string& failure)
    {
        for (const disktest::ListedEntry& entry : disktest::ListFolder(disk, directory, failure)) {
            if (entry.directory) {
                PrimeListings(disk, entry.path, failure);
            }
        }
    }

    static bool InArchiveOrLost(const std::string& path)
    {
        return Under(path, kArchive) || Under(path, kLostAndFound);
    }

    static bool LostAndFoundHolds(const Picture& picture, const State& state)
    {
        for (const auto& entry : picture.paths) {
            if (Under(entry.first, kLostAndFound) && !entry.second.directory && entry.second.data == state.data) {
                return true;
            }
        }
        return false;
    }

    // A file named "<stem>-<marker><ext>" after a target, in the target's folder, holding one
    // of the target's versions.
    bool IsRenamedTwin(const std::string& path, const State& state) const
    {
        if (state.directory) {
            return false;
        }
        for (const std::string& target : m_Expected.targets) {
            if (Parent(target) != Parent(path)) {
                continue;
            }
            const std::string name = target.substr(target.rfind('/') + 1);
            const size_t dot = name.rfind('.');
            const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
            const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
            const std::regex twin(std::regex_replace(stem, std::regex("\\."), "\\.") + "-[0-9a-f]{32}" +
                                  std::regex_replace(extension, std::regex("\\."), "\\."));
            const std::string candidate = path.substr(path.rfind('/') + 1);
            if (!std::regex_match(candidate, twin)) {
                continue;
            }
            auto old = m_Fixture.before.find(target);
            auto replaced = m_Expected.after.find(target);
            if ((old != m_Fixture.before.end() && old->second.data == state.data) ||
                (replaced != m_Expected.after.end() && replaced->second.data == state.data)) {
                return true;
            }
        }
        return false;
    }

    void Judge(const Picture& before, const Picture& after, CaseResult& result) const
    {
        std::vector<std::string>& v = result.violations;
        const bool faultless = !result.fired;
        const bool isWrite = m_Config.op.op == Op::Overwrite || m_Config.op.op == Op::NewFile;
        // What a failed attempt could not remove stays after it; an attempt after it that
        // succeeds only knows what the disk showed it.
        const bool leftoversAllowed =
            !faultless && !result.queued && (!result.succeeded || isWrite || result.retried);
        // An operation that the write-back queue holds has been acknowledged to the user: after
        // the queue's run it is done, whatever the cut before it and whatever the run reported
        // (a move whose first attempt ended finds no source, and the queue lets it go).
        const bool done = result.succeeded || result.queued;

        // The other client's files: at their paths, or where a move of their folder took them.
        Expectation expected = m_Expected;
        std::map<std::string, std::string> otherFiles;
        const OpInfo& op = m_Config.op;
        auto source = m_Fixture.before.find(op.source);
        const bool folderMove = op.move && source != m_Fixture.before.end() && source->second.directory;
        for (const auto& file : result.otherFiles) {
            std::string home = file.first;
            if (folderMove && Under(file.first, op.source)) {
                const std::string moved = op.destination + file.first.substr(source->first.size());
                if (done || after.paths.count(moved) != 0) {
                    home = moved;
                }
            }
            // A save over a file keeps the attributes the saving client knew it by.
            auto saved = m_Fixture.before.find(file.first);
            const std::string tag = op.move && file.first == op.source && saved != m_Fixture.before.end() &&
                                            !saved->second.directory
                                        ? saved->second.tag
                                        : "";
            expected.after[home] = State{false, file.second, tag};
            otherFiles[home] = file.second;
        }
        for (const Picture* picture : {&before, &after}) {
            const char* when = picture == &before ? "before the check" : "after the check";
            for (const auto& file : otherFiles) {
                auto found = picture->paths.find(file.first);
                if (found == picture->paths.end()) {
                    v.push_back(std::string(when) + ": the other client's " + file.first + " is missing");
                } else if (found->second.data != file.second && picture->unreadable.count(file.first) == 0) {
                    v.push_back(std::string(when) + ": the other client's " + file.first + " holds " +
                                ::Describe(&found->second));
                }
            }
        }

        // The old name another client deleted stays deleted; the moved entry is whole at its
        // new name, or (a move that failed) not there at all, never a part of it.
        if (result.otherDeletedOldName) {
            for (const Picture* picture : {&before, &after}) {
                const char* when = picture == &before ? "before the check" : "after the check";
                for (const auto& entry : picture->paths) {
                    if (Under(entry.first, op.source) && otherFiles.count(entry.first) == 0) {
                        v.push_back(std::string(when) + ": " + entry.first + " is back after another client deleted " +
                                    op.source);
                    }
                }
            }
        }
        if (result.newNameStood) {
            const std::string destination = op.destination;
            for (const Picture* picture : {&before, &after}) {
                const char* when = picture == &before ? "before the check" : "after the check";
                int whole = 0, old = 0;
                std::string parts;
                for (const std::string& target : m_Expected.targets) {
                    if (!Under(target, destination)) {
                        continue;
                    }
                    auto found = picture->paths.find(target);
                    const State* now = found != picture->paths.end() && picture->unreadable.count(target) == 0
                                           ? &found->second : nullptr;
                    auto will = expected.after.find(target);
                    auto was = m_Fixture.before.find(target);
                    const bool isNew = will != expected.after.end() && now != nullptr && *now == will->second;
                    const bool isOld = was == m_Fixture.before.end() ? now == nullptr && found == picture->paths.end()
                                                                     : now != nullptr && *now == was->second;
                    whole += isNew ? 1 : 0;
                    old += isOld && !isNew ? 1 : 0;
                    parts += " " + target + ": " + ::Describe(now) + (found != picture->paths.end() && now == nullptr ? " (unreadable)" : "");
                }
                const int targets = static_cast<int>(std::count_if(m_Expected.targets.begin(), m_Expected.targets.end(),
                    [&](const std::string& t) { return Under(t, destination); }));
                if (whole != targets && (done || old + whole != targets || whole > 0)) {
                    v.push_back(std::string(when) + ": another client acted on " + op.source + " after " + destination +
                                " stood, which now holds a part of the moved entry:" + parts);
                }
            }
        }

        for (const Picture* picture : {&before, &after}) {
            const char* when = picture == &before ? "before the check" : "after the check";
            if (!picture->failure.empty()) {
                v.push_back(std::string(when) + ": " + picture->failure);
            }
            for (const std::string& path : picture->unreadable) {
                v.push_back(std::string(when) + ": " + path + " is listed but cannot be read");
            }
            for (const auto& entry : m_Fixture.before) {
                if (m_Expected.targets.count(entry.first) != 0) {
                    continue;
                }
                auto found = picture->paths.find(entry.first);
                if (found == picture->paths.end()) {
                    v.push_back(std::string(when) + ": untouched " + entry.first + " is gone");
                } else if (found->second != entry.second && picture->unreadable.count(entry.first) == 0) {
                    v.push_back(std::string(when) + ": untouched " + entry.first + " holds " +
                                ::Describe(&found->second) + " instead of " + ::Describe(&entry.second));
                }
            }
        }

        // Success without any fault: exactly what was promised, already before any check.
        if (faultless && done) {
            for (const auto& entry : before.paths) {
                if (Under(entry.first, kArchive)) {
                    continue;
                }
                auto promised = expected.after.find(entry.first);
                if (promised == expected.after.end()) {
                    v.push_back("before the check: unexpected " + entry.first + " holding " +
                                ::Describe(&entry.second));
                } else if (promised->second != entry.second && before.unreadable.count(entry.first) == 0) {
                    v.push_back("before the check: " + entry.first + " holds " + ::Describe(&entry.second) +
                                " instead of " + ::Describe(&promised->second));
                }
            }
            for (const auto& entry : expected.after) {
                if (before.paths.count(entry.first) == 0) {
                    v.push_back("before the check: " + entry.first + " is missing");
                }
            }
            if (m_Config.archive) {
                for (const auto& version : m_Expected.archived) {
                    if (!Archived(before, version.first, version.second)) {
                        v.push_back("before the check: the replaced version of " + version.first +
                                    " is not in the archive");
                    }
                }
            }
        }

        // Targets: old or new state; the new one after a success.
        for (const std::string& target : m_Expected.targets) {
            auto oldState = m_Fixture.before.find(target);
            auto newState = expected.after.find(target);
            auto found = after.paths.find(target);
            const State* now = found != after.paths.end() ? &found->second : nullptr;
            const State* was = oldState != m_Fixture.before.end() ? &oldState->second : nullptr;
            const State* will = newState != expected.after.end() ? &newState->second : nullptr;
            auto same = [](const State* a, const State* b) { return (a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b); };
            if (now != nullptr && after.unreadable.count(target) != 0) {
                continue;  // reported above
            }
            if (done && !same(now, will)) {
                v.push_back("after the check: the operation succeeded, but " + target + " holds " + ::Describe(now) +
                            " instead of " + ::Describe(will));
            } else if (!same(now, was) && !same(now, will)) {
                v.push_back("after the check: " + target + " holds " + ::Describe(now) + ", neither " +
                            ::Describe(was) + " nor " + ::Describe(will));
            }
        }

        // Versions the archive must keep.
        if (m_Config.archive) {
            for (const auto& version : m_Expected.archived) {
                bool archived = Archived(after, version.first, version.second);
                // A write stands once its new version does, and a retry stands on what its
                // failed attempt left: when a fault kept the old version from the archive, it
                // keeps its pointer, and a listing shows it under a name of its own.
                if (done && !archived && leftoversAllowed) {
                    for (const auto& entry : after.paths) {
                        archived = archived || (!InArchiveOrLost(entry.first) && m_Fixture.before.count(entry.first) == 0 &&
                                                !entry.second.directory && entry.second.data == version.second.data &&
                                                IsRenamedTwin(entry.first, entry.second));
                    }
                }
                if (done && !archived) {
                    v.push_back("after the check: the operation succeeded, but the replaced version of " +
                                version.first + " is not in the archive" +
                                (LostAndFoundHolds(after, version.second) ? " (it is under lost and found)" : ""));
                    continue;
                }
                auto found = after.paths.find(version.first);
                const bool stillThere = found != after.paths.end() && found->second == version.second;
                bool elsewhere = false;
                for (const auto& entry : after.paths) {
                    elsewhere = elsewhere || (!InArchiveOrLost(entry.first) && !entry.second.directory &&
                                              entry.second == version.second);
                }
                if (!done && !stillThere && !elsewhere && !archived &&
                    !LostAndFoundHolds(after, version.second)) {
                    v.push_back("after the check: the old version of " + version.first + " is nowhere");
                }
            }
        }

        // One content object (or one folder's children) under two names: deleting either
        // would take what the other still shows. Before the check this is accepted only where
        // the storage went down between a move's two steps: neither name could be taken back,
        // and a move again finds its destination taken.
        for (const Picture* picture : {&before, &after}) {
            if (picture == &before && result.storageDown && !result.succeeded) {
                continue;
            }
            std::map<std::string, std::string> named;
            for (const auto& entry : picture->markers) {
                // An archived version's pointer keeps the marker of the version it keeps.
                if (entry.second.empty() || Under(entry.first, kArchive)) {
                    continue;
                }
                auto first = named.emplace(entry.second, entry.first);
                if (!first.second) {
                    v.push_back(std::string(picture == &before ? "before" : "after") + " the check: " +
                                first.first->second + " and " + entry.first + " share one marker");
                }
            }
        }

        // Names besides the old and new paths.
        for (const auto& entry : after.paths) {
            if (InArchiveOrLost(entry.first) || m_Fixture.before.count(entry.first) != 0 ||
                expected.after.count(entry.first) != 0) {
                continue;
            }
            // A save cut before its move leaves its temporary file, a name the user made.
            if (op.op == Op::SaveThroughTemporary && !done && entry.first == op.source &&
                entry.second.data == kRewrittenData) {
                continue;
            }
            if (leftoversAllowed && IsRenamedTwin(entry.first, entry.second)) {
                continue;
            }
            v.push_back("after the check: extra name " + entry.first + " holding " + ::Describe(&entry.second));
        }
        std::string lostAndFound;
        for (const auto& entry : after.paths) {
            if (Under(entry.first, kLostAndFound) && entry.first != kLostAndFound) {
                lostAndFound += " " + entry.first.substr(strlen(kLostAndFound) + 1) + " (" +
                                ::Describe(&entry.second) + ")";
            }
        }
        if (!lostAndFound.empty() && (faultless || result.queued)) {
            v.push_back(std::string("after the check: \"/lost and found\" holds entries although ") +
                        (faultless ? "no call failed" : "the queue ran the operation to its end") + ":" +
                        lostAndFound);
        }
        // The archive holds only versions of this operation.
        for (const auto& entry : after.paths) {
            if (!Under(entry.first, kArchive) || entry.second.directory) {
                continue;
            }
            // A retry may archive what its failed first attempt had already written.
            bool known = false;
            for (const Tree* tree : {&m_Fixture.before, static_cast<const Tree*>(&expected.after)}) {
                for (const auto& version : *tree) {
                    known = known || (m_Config.archive && !version.second.directory &&
                                      version.second.data == entry.second.data);
                }
            }
            if (!known) {
                v.push_back("after the check: unexpected archived version " + entry.first);
            }
        }
    }

    Config m_Config;
    const Fixture& m_Fixture;
    Expectation m_Expected;
    disktest::SettableClock m_Clock;
    MemoryStorageRequest m_Store;
    FaultInjectingStorageRequest m_Requests;
    FaultCopyRelay m_Relay;
    EarlierListingRequest m_EarlierListing{m_Store};
    testutil::TempDir m_CheckerFolder{ScratchBase()};
    testutil::TempDir m_OtherClientFolder{ScratchBase()};
    testutil::TempDir m_ListerFolder{ScratchBase()};
    testutil::TempDir m_OtherWriterFolder{ScratchBase()};
    std::unique_ptr<AdvTestDisk> m_Checker;
    std::unique_ptr<AdvTestDisk> m_OtherClient;
    std::unique_ptr<AdvTestDisk> m_Lister;       // lists what the operation changes, meanwhile
    std::unique_ptr<AdvTestDisk> m_OtherWriter;  // writes into it from what it knew before
    int m_Step = 0;  // of a save through a temporary file: the operations that have ended
    std::vector<std::string> m_CleanJournal;  // the calls of the run without a fault
};

// ---------------------------------------------------------------------------------------------
// The tests

// Which cases run. The whole space (every call index, every event, every retry) takes tens of
// minutes under the sanitizers, so a run takes a seeded share of it (tests/support/CaseSample.h):
// by default 0.04, the same cases on every run with the same seed (CI draws a new seed each
// run). The first and last calls of every event always run, and they are a good part of a
// default run, so the share of the rest is small. CORVANE_TEST_SHARE=1 runs everything;
// CORVANE_TEST_SEED draws another share. The older CORVANE_FAULT_MATRIX_SHARE and
// CORVANE_FAULT_MATRIX_SEED still work, and win over the general ones when set.
const double kDefaultShare = 0.04;
const corvane_test::CaseSample::Aliases kOldVariables{"CORVANE_FAULT_MATRIX_SHARE", "CORVANE_FAULT_MATRIX_SEED"};

// The disk's waits between retries (reads, shutdown) pass at once.
class NoSleepTest : public ::testing::Test {
protected:
    static void NoSleep(unsigned int) {}
    void SetUp() override { m_PreviousSleep = SetThreadSleepFunctionForTesting(&NoSleep); }
    void TearDown() override { SetThreadSleepFunctionForTesting(m_PreviousSleep); }

private:
    ThreadSleepFunction m_PreviousSleep = nullptr;
};

class CorvaneAdvFaultMatrixTest : public NoSleepTest, public ::testing::WithParamInterface<Config> {};
class CorvaneAdvFaultCases : public NoSleepTest {};

// Cases of the space that this code still fails, each with the reason; they are named in the
// output and not run, so that the rest of the space stays a gate. Each goes once its fault is
// fixed; none is known now.
struct KnownFault {
    const char* config;  // ConfigName
    Event event;
    int index;
    bool retry;
    const char* reason;
};
const std::vector<KnownFault> kKnownFaults = {};

const KnownFault* FindKnownFault(const Config& config, Event event, int index, bool retry)
{
    const std::string name = ConfigName(config);
    for (const KnownFault& fault : kKnownFaults) {
        if (name == fault.config && fault.event == event && fault.index == index &&
            fault.retry == retry) {
            return &fault;
        }
    }
    return nullptr;
}

TEST_P(CorvaneAdvFaultMatrixTest, EveryCallFailingLeavesTheDiskWhole)
{
    Matrix matrix(GetParam());
    auto record = [&](Event event, int index, bool retry, const CaseResult& result) {
        if (!result.violations.empty()) {
            ADD_FAILURE() << matrix.Describe(event, index, retry, result);
        }
    };

    CaseResult clean = matrix.Run(Event::None, 0, false);
    record(Event::None, 0, false, clean);
    ASSERT_TRUE(clean.succeeded) << clean.outcome;
    const int calls = clean.calls;

    // The clean run above always runs; so do the first and the last call index.
    corvane_test::CaseSample sample(kDefaultShare, kOldVariables);
    SCOPED_TRACE(sample.Describe());
    sample.Take(true);
    int notRun = 0;
    const int newNameCall = matrix.NewNameCall();
    // Another client's listing or write also comes once more after the last call: the
    // operation has ended, and what the other client knows is older.
    // Of another client's listing and write, the one after the end always runs (a client that
    // knew the disk before the operation meets what it left), the others as drawn.
    for (int index = 1; index <= calls + 1; ++index) {
        for (Event event : {Event::Refuse, Event::LoseAnswer, Event::StorageDown, Event::CheckHere, Event::ApplyLate,
                            Event::ApplyAfterRetry, Event::OtherListsHere, Event::StaleWriteHere,
                            Event::CutAndRestart, Event::OtherDeletesOldNameHere, Event::OtherSavesOverOldNameHere,
                            Event::CutThenOtherDeletesOldName, Event::CutThenOtherSavesOverOldName}) {
            const bool otherClient = event == Event::OtherListsHere || event == Event::StaleWriteHere ||
                                     event == Event::OtherDeletesOldNameHere ||
                                     event == Event::OtherSavesOverOldNameHere;
            if (index > calls && !otherClient) {
                continue;
            }
            // Acting on the old name is a case once the new name stands: before that, the
            // other client's delete or save simply comes first.
            if (ActsOnOldName(event) && (!matrix.Applies(event) || index <= newNameCall)) {
                continue;
            }
            bool boundary = otherClient ? index > calls : index == 1 || index == calls;
            if (ActsOnOldName(event)) {
                // Right after the new name is written: the move between its two steps. The
                // rest of these cases as drawn, so that a default run costs little more.
                boundary = index == newNameCall + 1;
            }
            if (!sample.Take(boundary)) {
                continue;
            }
            if (const KnownFault* known = FindKnownFault(GetParam(), event, index, false)) {
                ++notRun;
                printf("not run: %s, %s at call %d: %s\n", ConfigName(GetParam()).c_str(), EventName(event), index,
                       known->reason);
                continue;
            }
            CaseResult result = matrix.Run(event, index, false);
            record(event, index, false, result);
            const bool ownRetry = event != Event::CheckHere && event != Event::OtherListsHere &&
                                  event != Event::StaleWriteHere && event != Event::CutAndRestart &&
                                  !ActsOnOldName(event);
            if (ownRetry && !result.succeeded && sample.Take(boundary)) {
                if (const KnownFault* known = FindKnownFault(GetParam(), event, index, true)) {
                    ++notRun;
                    printf("not run: %s, %s at call %d, tried again: %s\n", ConfigName(GetParam()).c_str(),
                           EventName(event), index, known->reason);
                    continue;
                }
                record(event, index, true, matrix.Run(event, index, true));
            }
        }
    }
    if (notRun > 0) {
        printf("%d of the drawn cases not run: known faults (above)\n", notRun);
    }
}

// A directory whose creation lost its answer stands on the storage: whether the disk then
// reports it made or failed, creating it again must not make a second directory of the name,
// which every listing would then show as "<name>-<marker>" beside it.
TEST_F(CorvaneAdvFaultCases, CreatingADirectoryAgainAfterALostAnswerMakesOneDirectory)
{
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests(store);
    testutil::TempDir folder(ScratchBase());
    AdvTestDisk disk(&requests);
    SetUpDisk(disk, folder.Path(), Crypt::Plain, false);
    ASSERT_FALSE(disk.PathExists("/c"));
    requests.Arm(Fault::LoseAnswer, 1);
    const int code = disktest::ThrownCode([&] { disk.CreateDirectory("/c", 0); });
    EXPECT_TRUE(code == 0 || code == xSocketTimeout) << code;
    EXPECT_EQ("WriteFile", requests.FiredCall().substr(0, 9));
    requests.Disarm();
    disk.CreateDirectory("/c", 0);

    testutil::TempDir otherFolder(ScratchBase());
    AdvTestDisk other(&store);
    SetUpDisk(other, otherFolder.Path(), Crypt::Plain, false);
    Picture picture;
    Collect(other, "", picture);
    std::set<std::string> paths;
    for (const auto& entry : picture.paths) {
        paths.insert(entry.first);
    }
    EXPECT_EQ(std::set<std::string>{"/c"}, paths);
}

// A check whose listing met a file's new pointer beside its old one (a write between its two
// steps) must not give the old one a name of its own once the write has removed it: that name
// would list a file whose content is gone.
TEST_F(CorvaneAdvFaultCases, ACheckThatListedDuringAWriteLeavesNoCopyOfTheReplacedVersion)
{
    disktest::SettableClock clock(kCaseTime);
    MemoryStorageRequest store;
    store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
    FaultInjectingStorageRequest requests(store);
    EarlierListingRequest otherClientStorage(store);
    testutil::TempDir folder(ScratchBase());
    AdvTestDisk disk(&requests);
    SetUpDisk(disk, folder.Path(), Crypt::Plain, false);
    Write(disk, "/f.txt", "the old content");
    bool listed = false;
    requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (!listed && operation == "DeleteFile" && name.compare(0, 5, "ROOT/") == 0) {
            otherClientStorage.ListAsItWas(store.Snapshot());
            listed = true;
        }
    };
    Write(disk, "/f.txt", "the new content");
    requests.beforeCall = nullptr;
    ASSERT_TRUE(listed);

    testutil::TempDir otherFolder(ScratchBase());
    AdvTestDisk otherClient(&otherClientStorage);
    SetUpDisk(otherClient, otherFolder.Path(), Crypt::Plain, false);
    int errors = 0, fixed = 0, files = 0, directories = 0;
    otherClient.RunConsistencyCheck(errors, fixed, files, directories);

    testutil::TempDir viewerFolder(ScratchBase());
    AdvTestDisk viewer(&store);
    SetUpDisk(viewer, viewerFolder.Path(), Crypt::Plain, false);
    Picture picture;
    Collect(viewer, "", picture);
    EXPECT_TRUE(picture.unreadable.empty());
    ASSERT_EQ(1u, picture.paths.size());
    EXPECT_EQ("/f.txt", picture.paths.begin()->first);
    EXPECT_EQ("the new content", picture.paths.begin()->second.data);
}

// This client's own listing of the folder (another upload into it, side by side) while one of
// its writes stands between the new pointer and the removal of the old one: the old version must
// not get a name of its own, which would show a second file whose content the write deletes.
TEST_F(CorvaneAdvFaultCases, AListingOfThisClientDuringItsOwnWriteLeavesNoCopyOfTheReplacedVersion)
{
    disktest::SettableClock clock(kCaseTime);
    MemoryStorageRequest store;
    store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
    FaultInjectingStorageRequest requests(store);
    testutil::TempDir folder(ScratchBase());
    AdvTestDisk disk(&requests);
    SetUpDisk(disk, folder.Path(), Crypt::Plain, false);
    Write(disk, "/f.txt", "the old content");
    bool listed = false;
    std::string listingFailure;
    requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (!listed && operation == "DeleteFile" && name.compare(0, 5, "ROOT/") == 0) {
            listed = true;
            // On a thread of its own, as the other upload lists: from the storage, not the cache.
            std::thread other([&] {
                try {
                    disk.GetDirectoryCache()->WriteBackAndDeleteCachedDirectory("");
                    DeleteDirectoryList(disk.GetDirectoryListing("", nullptr));
                } catch (const CVException& e) {
                    listingFailure = e.errorDetails.GetString();
                }
            });
            other.join();
        }
    };
    Write(disk, "/f.txt", "the new content");
    requests.beforeCall = nullptr;
    ASSERT_TRUE(listed);
    EXPECT_EQ("", listingFailure);

    testutil::TempDir viewerFolder(ScratchBase());
    AdvTestDisk viewer(&store);
    SetUpDisk(viewer, viewerFolder.Path(), Crypt::Plain, false);
    Picture picture;
    Collect(viewer, "", picture);
    EXPECT_TRUE(picture.unreadable.empty());
    ASSERT_EQ(1u, picture.paths.size());
    EXPECT_EQ("/f.txt", picture.paths.begin()->first);
    EXPECT_EQ("the new content", picture.paths.begin()->second.data);
}

// The same for a listing that renames the older of two entries of one name: a check that
// listed between its two steps sees the old and the new name of one file, and must not take
// away the new one because the old one, gone since, carried the user's name.
TEST_F(CorvaneAdvFaultCases, ACheckThatListedDuringADuplicateRepairKeepsTheRenamedEntry)
{
    disktest::SettableClock clock(kCaseTime);
    MemoryStorageRequest store;
    bool refuseDelete = false;
    store.beforeOperation = [&](const std::string& operation, const std::string&) {
        clock.Advance(1);
        if (refuseDelete && operation == "DeleteFile") {
            CV_THROW(xConnectFailed, "the old pointer stays");
        }
    };
    {
        testutil::TempDir folder(ScratchBase());
        AdvTestDisk writer(&store);
        SetUpDisk(writer, folder.Path(), Crypt::Plain, false);
        Write(writer, "/dup.txt", "the older dup");
        // Every delete of the write is refused: the replaced version's, and that of the older
        // versions the save looks for beside it once it stands.
        refuseDelete = true;
        Write(writer, "/dup.txt", "the newer dup");
        refuseDelete = false;
    }
    // The pair is left for good: listings name the older one once no change can stand behind it.
    clock.Advance(disktest::kPastTheLateLandingWindow);
    FaultInjectingStorageRequest requests(store);
    EarlierListingRequest otherClientStorage(store);
    bool listed = false;
    requests.beforeCall = [&](int, const std::string& operation, const std::string&) {
        if (!listed && operation == "DeleteFile") {
            otherClientStorage.ListAsItWas(store.Snapshot());
            listed = true;
        }
    };
    {
        testutil::TempDir folder(ScratchBase());
        AdvTestDisk lister(&requests);
        SetUpDisk(lister, folder.Path(), Crypt::Plain, false);
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(lister.GetDirectoryListing("", nullptr),
                                                                         &DeleteDirectoryList);
        EXPECT_EQ(2, listing->Count());
    }
    requests.beforeCall = nullptr;
    ASSERT_TRUE(listed);

    testutil::TempDir otherFolder(ScratchBase());
    AdvTestDisk otherClient(&otherClientStorage);
    SetUpDisk(otherClient, otherFolder.Path(), Crypt::Plain, false);
    int errors = 0, fixed = 0, files = 0, directories = 0;
    otherClient.RunConsistencyCheck(errors, fixed, files, directories);

    testutil::TempDir viewerFolder(ScratchBase());
    AdvTestDisk viewer(&store);
    SetUpDisk(viewer, viewerFolder.Path(), Crypt::Plain, false);
    Picture picture;
    Collect(viewer, "", picture);
    EXPECT_TRUE(picture.unreadable.empty());
    std::set<std::string> contents;
    for (const auto& entry : picture.paths) {
        contents.insert(entry.first.substr(0, 5) + " " + entry.second.data);
    }
    EXPECT_EQ((std::set<std::string>{"/dup- the older dup", "/dup. the newer dup"}), contents);
}

// ---------------------------------------------------------------------------------------------
// An overwrite within the second of the version it replaces

// Markers carry their second and a listing reports a pointer's time in seconds, so an overwrite
// within the second of the version it replaces leaves, when the old pointer stays, two pointers
// of one name that neither time tells apart. Each round below is a new disk: the markers are
// drawn anew, and a choice left to chance shows within a few rounds.
const int kSameSecondRounds = 12;

struct SameSecondDisk {
    explicit SameSecondDisk(Crypt crypt) : crypt(crypt), clock(kCaseTime) {}

    // /f.txt written once ("version 1"), by a client that sets the disk password when the disk
    // encrypts; returns its marker.
    std::string WriteFirstVersion()
    {
        testutil::TempDir folder(ScratchBase());
        AdvTestDisk builder(&store);
        SetUpBuildingDisk(builder, folder.Path(), crypt);
        Write(builder, "/f.txt", "version 1");
        std::unique_ptr<DirectoryEntry> entry(builder.GetDirectoryEntry("/f.txt"));
        return entry->GetMarker();
    }

    // What a fresh disk object shows, after a consistency check when `checkFirst`.
    Picture Fresh(bool checkFirst)
    {
        testutil::TempDir folder(ScratchBase());
        AdvTestDisk viewer(&store);
        SetUpDisk(viewer, folder.Path(), crypt, false);
        if (checkFirst) {
            int errors = 0, fixed = 0, files = 0, directories = 0;
            viewer.RunConsistencyCheck(errors, fixed, files, directories);
        }
        Picture picture;
        Collect(viewer, "", picture);
        return picture;
    }

    Crypt crypt;
    // Never advanced while the versions are written: every call falls in one second.
    disktest::SettableClock clock;
    MemoryStorageRequest store;
};

// Version 2 at /f.txt, version 1 kept somewhere (beside it or in the archive), all readable.
void ExpectSecondVersionStands(const Picture& picture)
{
    EXPECT_EQ("", picture.failure);
    EXPECT_TRUE(picture.unreadable.empty());
    auto found = picture.paths.find("/f.txt");
    ASSERT_NE(found, picture.paths.end());
    EXPECT_EQ("version 2", found->second.data);
    bool firstKept = false;
    for (const auto& entry : picture.paths) {
        firstKept = firstKept || entry.second.data == "version 1";
    }
    EXPECT_TRUE(firstKept) << "version 1 is nowhere";
}

bool NamesPointerOf(const std::string& name, const std::string& marker)
{
    return name.compare(0, 6, "FILES/") != 0 && name.find("/" + marker + "/") != std::string::npos;
}

// A rewrite that reports success whose old pointer stays (its delete refused, or the archived
// copy that had to come first refused) is what a fresh disk object reads, and the version it
// replaced is still there.
TEST_F(CorvaneAdvFaultCases, AnOverwriteInTheSecondOfItsOldVersionIsWhatAFreshDiskReads)
{
    enum Refused { OldPointerDelete, ArchivedPointerWrite };
    const struct {
        const char* label;
        Refused refused;
        bool archive;
        Crypt crypt;
    } cases[] = {
        {"old pointer's delete refused", OldPointerDelete, false, Crypt::Plain},
        {"old pointer's delete refused, archive on, names encrypted", OldPointerDelete, true, Crypt::ContentsAndNames},
        {"archiving refused", ArchivedPointerWrite, true, Crypt::Plain},
        {"archiving refused, names encrypted", ArchivedPointerWrite, true, Crypt::ContentsAndNames},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < kSameSecondRounds; ++round) {
            SCOPED_TRACE(std::string(c.label) + ", round " + std::to_string(round));
            SameSecondDisk disk(c.crypt);
            const std::string first = disk.WriteFirstVersion();
            bool refusedOnce = false;
            disk.store.beforeOperation = [&](const std::string& operation, const std::string& name) {
                const bool hit = NamesPointerOf(name, first) &&
                                 (c.refused == OldPointerDelete ? operation == "DeleteFile" : operation == "WriteFile");
                if (hit) {
                    refusedOnce = true;
                    CV_THROW(xConnectFailed, "refused by the test");
                }
            };
            {
                testutil::TempDir folder(ScratchBase());
                AdvTestDisk writer(&disk.store);
                SetUpDisk(writer, folder.Path(), c.crypt, c.archive);
                ASSERT_EQ(0, disktest::ThrownCode([&] { Write(writer, "/f.txt", "version 2"); }));
            }
            disk.store.beforeOperation = nullptr;
            ASSERT_TRUE(refusedOnce);
            // Version 1 beside version 2 is named once no change can stand between its steps.
            disk.clock.Advance(disktest::kPastTheLateLandingWindow);
            ExpectSecondVersionStands(disk.Fresh(false));
        }
    }
}

// A write cut off right after its new pointer (the process killed there: every later call
// fails) leaves the new version at its name, whether a listing or a consistency check is the
// first to meet the two pointers.
TEST_F(CorvaneAdvFaultCases, AWriteCutOffAfterItsNewPointerLeavesTheNewVersionAtItsName)
{
    const struct {
        const char* label;
        bool archive;
        Crypt crypt;
        bool checkFirst;
    } cases[] = {
        {"listed", false, Crypt::Plain, false},
        {"checked", false, Crypt::Plain, true},
        {"listed, archive on, names encrypted", true, Crypt::ContentsAndNames, false},
        {"checked, archive on, names encrypted", true, Crypt::ContentsAndNames, true},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < kSameSecondRounds; ++round) {
            SCOPED_TRACE(std::string(c.label) + ", round " + std::to_string(round));
            SameSecondDisk disk(c.crypt);
            disk.WriteFirstVersion();
            const auto before = disk.store.Snapshot();
            FaultInjectingStorageRequest requests(disk.store);
            auto overwrite = [&](Fault fault, int index) {
                disk.store.Restore(before);
                testutil::TempDir folder(ScratchBase());
                AdvTestDisk writer(&requests);
                SetUpDisk(writer, folder.Path(), c.crypt, c.archive);
                requests.Arm(fault, index);
                disktest::ThrownCode([&] { Write(writer, "/f.txt", "version 2"); });
            };
            // A clean run tells which call writes the new pointer: the first pointer written
            // after the new content.
            overwrite(Fault::None, 0);
            int newPointerCall = 0;
            bool contentWritten = false;
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                const std::string call = line.substr(space + 1);
                if (call.compare(0, 16, "WriteFile FILES/") == 0) {
                    contentWritten = true;
                } else if (contentWritten && call.compare(0, 15, "WriteFile ROOT/") == 0) {
                    newPointerCall = std::stoi(line.substr(0, space));
                    break;
                }
            }
            ASSERT_GT(newPointerCall, 0);
            overwrite(Fault::StorageDown, newPointerCall + 1);
            requests.Disarm();
            disk.clock.Advance(disktest::kPastTheLateLandingWindow);
            ExpectSecondVersionStands(disk.Fresh(c.checkFirst));
        }
    }
}

// Another client replaces the file during the upload, in a later second: its version orders
// after this write's, so when its pointer cannot be removed, this write cannot stand at the
// name. It takes its own version back and fails; the other client's version stays.
TEST_F(CorvaneAdvFaultCases, AWriteThatCannotRemoveALaterVersionOfAnotherClientFails)
{
    SameSecondDisk disk(Crypt::Plain);
    disk.WriteFirstVersion();
    FaultInjectingStorageRequest requests(disk.store);
    testutil::TempDir folder(ScratchBase());
    AdvTestDisk writer(&requests);
    SetUpDisk(writer, folder.Path(), Crypt::Plain, false);
    ASSERT_NE(nullptr, std::unique_ptr<DirectoryEntry>(writer.GetDirectoryEntry("/f.txt")));
    testutil::TempDir otherFolder(ScratchBase());
    AdvTestDisk otherClient(&disk.store);
    SetUpDisk(otherClient, otherFolder.Path(), Crypt::Plain, false);

    std::string otherMarker;
    requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (!otherMarker.empty() || operation != "WriteFile" || name.compare(0, 6, "FILES/") != 0) {
            return;
        }
        disk.clock.Advance(1);
        Write(otherClient, "/f.txt", "the other client's version");
        std::unique_ptr<DirectoryEntry> entry(otherClient.GetDirectoryEntry("/f.txt"));
        otherMarker = entry->GetMarker();
        // The writer's cached listing has expired: it looks the file up again after its upload.
        writer.ClearDirectoryCache();
    };
    disk.store.beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation == "DeleteFile" && !otherMarker.empty() && NamesPointerOf(name, otherMarker)) {
            CV_THROW(xConnectFailed, "refused by the test");
        }
    };
    EXPECT_EQ(xConnectFailed, disktest::ThrownCode([&] { Write(writer, "/f.txt", "version 2"); }));
    requests.beforeCall = nullptr;
    disk.store.beforeOperation = nullptr;
    ASSERT_FALSE(otherMarker.empty());

    Picture picture = disk.Fresh(false);
    EXPECT_TRUE(picture.unreadable.empty());
    ASSERT_EQ(1u, picture.paths.size());
    EXPECT_EQ("/f.txt", picture.paths.begin()->first);
    EXPECT_EQ("the other client's version", picture.paths.begin()->second.data);
    int contents = 0;
    for (const std::string& name : disk.store.Names()) {
        contents += name.compare(0, 6, "FILES/") == 0 ? 1 : 0;
    }
    EXPECT_EQ(1, contents);
}

// The store applies an overwrite's new pointer after the writer's check found it missing (its
// answer was lost in flight): the name reads the old or the new version, never an error, and
// no listed entry lacks its content -- without a second attempt, with one, and when the
// pointer lands only after that attempt. Once the writer finishes what it recorded (the
// write-back queue's pass), a pointer that landed before that is the file's one version.
TEST_F(CorvaneAdvFaultCases, APointerTheStoreAppliesAfterTheCheckNamesAWholeVersion)
{
    const struct {
        const char* label;
        Fault fault;
        bool retry;
        bool onlyTheNewVersionAfterThePass;
    } cases[] = {
        {"applied after the check", Fault::ApplyLate, false, true},
        {"applied after the check, tried again", Fault::ApplyLate, true, true},
        {"applied after the second attempt", Fault::ApplyHeld, true, false},
        {"applied after the check, archive on, names encrypted", Fault::ApplyLate, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const bool archive = std::string(c.label).find("archive on") != std::string::npos;
        const Crypt crypt = archive ? Crypt::ContentsAndNames : Crypt::Plain;
        SameSecondDisk disk(crypt);
        disk.store.beforeOperation = [&](const std::string&, const std::string&) { disk.clock.Advance(1); };
        disk.WriteFirstVersion();
        const auto before = disk.store.Snapshot();
        FaultInjectingStorageRequest requests(disk.store);

        // A clean run tells which call writes the new pointer: the first pointer written after
        // the new content.
        int newPointerCall = 0;
        {
            testutil::TempDir folder(ScratchBase());
            AdvTestDisk writer(&requests);
            SetUpDisk(writer, folder.Path(), crypt, archive);
            requests.Arm(Fault::None, 0);
            Write(writer, "/f.txt", "version 2");
            bool contentWritten = false;
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                const std::string call = line.substr(space + 1);
                if (call.compare(0, 16, "WriteFile FILES/") == 0) {
                    contentWritten = true;
                } else if (contentWritten && call.compare(0, 15, "WriteFile ROOT/") == 0) {
                    newPointerCall = std::stoi(line.substr(0, space));
                    break;
                }
            }
        }
        ASSERT_GT(newPointerCall, 0);
        disk.store.Restore(before);

        testutil::TempDir folder(ScratchBase());
        AdvTestDisk writer(&requests);
        SetUpDisk(writer, folder.Path(), crypt, archive);
        requests.Arm(c.fault, newPointerCall);
        EXPECT_EQ(xRecvDisconnected, disktest::ThrownCode([&] { Write(writer, "/f.txt", "version 2"); }));
        EXPECT_EQ("WriteFile ROOT/", requests.FiredCall().substr(0, 15));
        requests.Disarm();
        if (c.retry) {
            EXPECT_EQ(0, disktest::ThrownCode([&] { Write(writer, "/f.txt", "version 2"); }));
        }
        EXPECT_EQ(c.fault == Fault::ApplyHeld, requests.ApplyLateChange());

        auto expectWhole = [&](const Picture& picture) {
            EXPECT_EQ("", picture.failure);
            EXPECT_TRUE(picture.unreadable.empty()) << *picture.unreadable.begin();
            auto found = picture.paths.find("/f.txt");
            ASSERT_NE(found, picture.paths.end());
            EXPECT_TRUE(found->second.data == "version 1" || found->second.data == "version 2")
                << found->second.data;
            if (c.retry) {
                EXPECT_EQ("version 2", found->second.data);
            }
        };
        // What another client sees meanwhile (on a copy: its listing renames what it finds).
        const auto landed = disk.store.Snapshot();
        expectWhole(disk.Fresh(false));
        disk.store.Restore(landed);

        writer.FinishPendingReplaces();
        Picture finished = disk.Fresh(false);
        expectWhole(finished);
        if (c.onlyTheNewVersionAfterThePass) {
            std::map<std::string, std::string> outside;
            for (const auto& entry : finished.paths) {
                if (!Under(entry.first, kArchive)) {
                    outside[entry.first] = entry.second.data;
                }
            }
            EXPECT_EQ((std::map<std::string, std::string>{{"/f.txt", "version 2"}}), outside);
            if (archive) {
                EXPECT_TRUE(Archived(finished, "/f.txt", State{false, "version 1", ""}));
            }
        }
    }
}

// Two folders of one name (two clients made it, or one made it again after its creation's
// answer was lost and the store carried that creation out later): an empty one goes and the
// other keeps the name with what is in it, whichever is older. An empty folder beside a file
// of its name is a user's, and stays under a name of its own.
TEST_F(CorvaneAdvFaultCases, AnEmptySecondFolderOfOneNameGoes)
{
    const struct {
        const char* label;
        bool emptyFirst;  // the empty folder is the older one
        bool fileBeside;  // a file, not a folder, holds the name beside the empty folder
        std::set<std::string> expected;
    } cases[] = {
        {"the empty folder is the older", true, false, {"/c", "/c/a.txt"}},
        {"the empty folder is the newer", false, false, {"/c", "/c/a.txt"}},
        {"a file beside the empty folder", true, true, {"/c", "/c-*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        disktest::SettableClock clock(kCaseTime);
        MemoryStorageRequest store;
        store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
        testutil::TempDir firstFolder(ScratchBase());
        testutil::TempDir secondFolder(ScratchBase());
        AdvTestDisk first(&store);
        SetUpDisk(first, firstFolder.Path(), Crypt::Plain, false);
        AdvTestDisk second(&store);
        SetUpDisk(second, secondFolder.Path(), Crypt::Plain, false);
        // Both know the root without "/c".
        EXPECT_FALSE(first.PathExists("/c"));
        EXPECT_FALSE(second.PathExists("/c"));
        AdvTestDisk& empty = c.emptyFirst ? first : second;
        AdvTestDisk& other = c.emptyFirst ? second : first;
        auto makeEmpty = [&] { empty.CreateDirectory("/c", 0); };
        auto makeOther = [&] {
            if (c.fileBeside) {
                Write(other, "/c", "a file named c");
            } else {
                other.CreateDirectory("/c", 0);
                Write(other, "/c/a.txt", "a in c");
            }
        };
        if (c.emptyFirst) {
            makeEmpty();
            clock.Advance(5);
            makeOther();
        } else {
            makeOther();
            clock.Advance(5);
            makeEmpty();
        }

        testutil::TempDir viewerFolder(ScratchBase());
        AdvTestDisk viewer(&store);
        SetUpDisk(viewer, viewerFolder.Path(), Crypt::Plain, false);
        Picture picture;
        Collect(viewer, "", picture);
        EXPECT_TRUE(picture.unreadable.empty());
        std::set<std::string> paths;
        for (const auto& entry : picture.paths) {
            paths.insert(std::regex_replace(entry.first, std::regex("-[0-9a-f]{32}$"), "-*"));
        }
        EXPECT_EQ(c.expected, paths);
        if (!c.fileBeside && picture.paths.count("/c/a.txt") != 0) {
            EXPECT_EQ("a in c", picture.paths["/c/a.txt"].data);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Moves whose new pointer the store carries out late

// What the user was told: every path an operation acknowledged, with its content ("" for a
// folder). A failed operation leaves it as it was.
typedef std::map<std::string, std::string> Acknowledged;

void AcknowledgeMove(Acknowledged& paths, const std::string& source, const std::string& destination)
{
    Acknowledged moved;
    for (auto it = paths.begin(); it != paths.end();) {
        if (Under(it->first, source)) {
            moved[destination + it->first.substr(source.size())] = it->second;
            it = paths.erase(it);
        } else {
            ++it;
        }
    }
    paths.insert(moved.begin(), moved.end());
}

void AcknowledgeDelete(Acknowledged& paths, const std::string& path)
{
    for (auto it = paths.begin(); it != paths.end();) {
        it = Under(it->first, path) ? paths.erase(it) : std::next(it);
    }
}

// The picture as acknowledged paths; what cannot be read or listed is reported.
Acknowledged Shown(const Picture& picture, const char* when)
{
    EXPECT_EQ("", picture.failure) << when;
    for (const std::string& path : picture.unreadable) {
        ADD_FAILURE() << when << ": " << path << " is listed but cannot be read";
    }
    Acknowledged shown;
    for (const auto& entry : picture.paths) {
        shown[entry.first] = entry.second.directory ? "" : entry.second.data;
    }
    return shown;
}

// /d/a.txt, /d/sub/b.txt and /e/x.txt, written by a client that sets the disk password when
// the disk encrypts; returns them as acknowledged.
Acknowledged BuildMoveFixture(MemoryStorageRequest& store, Crypt crypt)
{
    testutil::TempDir folder(ScratchBase());
    AdvTestDisk builder(&store);
    SetUpBuildingDisk(builder, folder.Path(), crypt);
    builder.CreateDirectory("/d", 0);
    builder.CreateDirectory("/d/sub", 0);
    builder.CreateDirectory("/e", 0);
    Write(builder, "/d/a.txt", "a in d");
    Write(builder, "/d/sub/b.txt", "b in d/sub");
    Write(builder, "/e/x.txt", "x in e");
    return Acknowledged{{"/d", ""}, {"/d/a.txt", "a in d"}, {"/d/sub", ""}, {"/d/sub/b.txt", "b in d/sub"},
                        {"/e", ""}, {"/e/x.txt", "x in e"}};
}

// What a fresh client shows, before and after a consistency check, is exactly `acknowledged`.
void ExpectFreshClientShows(MemoryStorageRequest& store, Crypt crypt, const Acknowledged& acknowledged)
{
    testutil::TempDir viewerFolder(ScratchBase());
    AdvTestDisk viewer(&store);
    SetUpDisk(viewer, viewerFolder.Path(), crypt, false);
    Picture before;
    Collect(viewer, "", before);
    EXPECT_EQ(acknowledged, Shown(before, "before the check"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    viewer.RunConsistencyCheck(errors, fixed, files, directories);
    viewer.ClearDirectoryCache();
    Picture after;
    Collect(viewer, "", after);
    EXPECT_EQ(acknowledged, Shown(after, "after the check"));
}

// A move of a file to another folder, or of a folder, whose new pointer the store carries out
// although the answer was lost: at once, after the disk's check whether it had, or only once
// the move has ended. Whatever the disk reports, the user then deletes the old name, tries the
// move again, or writes into the old or the new name; a fresh client, before and after a
// consistency check, shows exactly the acknowledged files, each whole at its path.
struct LateMove {
    const char* label;
    const char* source;
    const char* destination;
};

void ExpectLateMovesKeepEveryAcknowledgedFile(const LateMove& move)
{
    const Fault faults[] = {Fault::LoseAnswer, Fault::ApplyLate, Fault::ApplyHeld};
    enum Next { DeleteOld, Retry, WriteIntoOld, WriteIntoNew };
    const struct {
        const char* label;
        Next next;
    } nexts[] = {
        {"the old name deleted", DeleteOld},
        {"tried again", Retry},
        {"written into the old name", WriteIntoOld},
        {"written into the new name", WriteIntoNew},
    };
    for (Crypt crypt : {Crypt::Plain, Crypt::ContentsAndNames}) {
        for (Fault fault : faults) {
            for (const auto& next : nexts) {
                // Encrypted names change the pointers' names, not what follows the move.
                if (crypt != Crypt::Plain && next.next != DeleteOld) {
                    continue;
                }
                SCOPED_TRACE(std::string(move.label) + ", pointer " + FaultInjectingStorageRequest::FaultName(fault) +
                             ", then " + next.label + ", " + CryptName(crypt));
                disktest::SettableClock clock(kCaseTime);
                MemoryStorageRequest store;
                store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
                Acknowledged acknowledged = BuildMoveFixture(store, crypt);
                const auto fixture = store.Snapshot();
                FaultInjectingStorageRequest requests(store);
                auto moveOnce = [&](AdvTestDisk& disk) {
                    const int code = disktest::ThrownCode(
                        [&] { disk.CopyMovePath(move.source, move.destination, false, true, false, 0); });
                    if (code == 0) {
                        AcknowledgeMove(acknowledged, move.source, move.destination);
                    }
                    return code;
                };
                auto prime = [&](AdvTestDisk& disk) {
                    Picture known;
                    Collect(disk, "", known);
                };

                // A clean run on the same disk tells which call writes the new pointer.
                int pointerCall = 0;
                {
                    testutil::TempDir folder(ScratchBase());
                    AdvTestDisk mover(&requests);
                    SetUpDisk(mover, folder.Path(), crypt, false);
                    prime(mover);
                    requests.Arm(Fault::None, 0);
                    Acknowledged kept = acknowledged;
                    ASSERT_EQ(0, moveOnce(mover));
                    acknowledged = kept;
                    for (const std::string& line : requests.Journal()) {
                        const size_t space = line.find(' ');
                        const std::string call = line.substr(space + 1);
                        if (call.compare(0, 10, "WriteFile ") == 0 && call.compare(0, 16, "WriteFile FILES/") != 0) {
                            pointerCall = std::stoi(line.substr(0, space));
                            break;
                        }
                    }
                }
                ASSERT_GT(pointerCall, 0);
                store.Restore(fixture);
                clock.Set(kCaseTime + 100);

                {
                    testutil::TempDir folder(ScratchBase());
                    AdvTestDisk mover(&requests);
                    SetUpDisk(mover, folder.Path(), crypt, false);
                    prime(mover);
                    requests.Arm(fault, pointerCall);
                    moveOnce(mover);
                    EXPECT_EQ("WriteFile ", requests.FiredCall().substr(0, 10));
                    requests.Disarm();
                    // A held pointer lands once the move has ended.
                    requests.ApplyLateChange();
                    const std::string oldName = move.source;
                    const std::string newName = move.destination;
                    const bool folderMove = std::string(move.source) == "/d";
                    switch (next.next) {
                    case DeleteOld:
                        if (disktest::ThrownCode([&] { mover.Delete(oldName.c_str(), 0, nullptr); }) == 0) {
                            AcknowledgeDelete(acknowledged, oldName);
                        }
                        break;
                    case Retry:
                        if (acknowledged.count(oldName) != 0) {
                            moveOnce(mover);
                        }
                        break;
                    case WriteIntoOld:
                    case WriteIntoNew: {
                        const std::string name = next.next == WriteIntoOld ? oldName : newName;
                        const std::string path = folderMove ? name + "/w.txt" : name;
                        const std::string data = "written into " + name;
                        if (disktest::ThrownCode([&] { Write(mover, path.c_str(), data); }) == 0) {
                            acknowledged[path] = data;
                        }
                        break;
                    }
                    }
                    // A later look at the disk by the same client (the write-back queue's pass).
                    mover.FinishPendingReplaces();
                    mover.ClearDirectoryCache();
                    prime(mover);
                }

                ExpectFreshClientShows(store, crypt, acknowledged);
            }
        }
    }
}

TEST_F(CorvaneAdvFaultCases, AFileMovedToAnotherFolderWhosePointerLandsLateKeepsEveryAcknowledgedFile)
{
    ExpectLateMovesKeepEveryAcknowledgedFile({"a file to another folder", "/d/a.txt", "/e/a.txt"});
}

TEST_F(CorvaneAdvFaultCases, ARenamedFolderWhosePointerLandsLateKeepsEveryAcknowledgedFile)
{
    ExpectLateMovesKeepEveryAcknowledgedFile({"a folder renamed", "/d", "/c"});
}

TEST_F(CorvaneAdvFaultCases, AFolderMovedIntoAnotherFolderWhosePointerLandsLateKeepsEveryAcknowledgedFile)
{
    ExpectLateMovesKeepEveryAcknowledgedFile({"a folder into another folder", "/d", "/e/d"});
}

// A move in one folder whose old pointer stays (the storage went down between its two steps):
// both names of the one entry are in that folder. A listing shows the newer one, the name it
// was moved to; deleting the entry there, or saving over it, then takes both names, and trying
// the move again leaves it at that name, with no second name sharing its content or its
// children. Also when both names are dated in one second and the older name sorts first: of
// two names the mover wrote (the entry came to the old name by the mover's own rename), the
// one it wrote later is the newer one.
TEST_F(CorvaneAdvFaultCases, TwoNamesOfOneEntryInOneFolderShowTheNewer)
{
    enum class Then { Delete, SaveOver, Retry };
    const struct {
        const char* label;
        const char* source;
        const char* destination;
        Then then;
        // Every store date in one second, the entry renamed by the mover from this name to
        // the source first.
        const char* renamedFrom;
    } cases[] = {
        {"a folder, then deleted", "/d", "/c", Then::Delete, nullptr},
        {"a folder, then moved again", "/d", "/c", Then::Retry, nullptr},
        {"a file, then deleted", "/d/a.txt", "/d/b.txt", Then::Delete, nullptr},
        {"a file, then moved again", "/d/a.txt", "/d/b.txt", Then::Retry, nullptr},
        {"a file, then saved over", "/d/a.txt", "/d/b.txt", Then::SaveOver, nullptr},
        {"a folder in one second, then deleted", "/m", "/n", Then::Delete, "/d"},
        {"a file in one second, then deleted", "/d/m.txt", "/d/n.txt", Then::Delete, "/d/a.txt"},
        {"a file in one second, then saved over", "/d/m.txt", "/d/n.txt", Then::SaveOver, "/d/a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        disktest::SettableClock clock(kCaseTime);
        MemoryStorageRequest store;
        if (c.renamedFrom == nullptr) {
            store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
        }
        Acknowledged acknowledged = BuildMoveFixture(store, Crypt::Plain);
        FaultInjectingStorageRequest requests(store);
        testutil::TempDir folder(ScratchBase());
        AdvTestDisk mover(&requests);
        SetUpDisk(mover, folder.Path(), Crypt::Plain, false);
        Picture known;
        Collect(mover, "", known);
        if (c.renamedFrom != nullptr) {
            mover.CopyMovePath(c.renamedFrom, c.source, false, true, false, 0);
            AcknowledgeMove(acknowledged, c.renamedFrom, c.source);
        }
        // The old pointer's delete follows the new pointer's write.
        const auto fixture = store.Snapshot();
        requests.Arm(Fault::None, 0);
        mover.CopyMovePath(c.source, c.destination, false, true, false, 0);
        const int deleteCall = requests.FirstCall("DeleteFile");
        ASSERT_GT(deleteCall, 0);
        store.Restore(fixture);
        mover.ClearDirectoryCache();
        Collect(mover, "", known);

        requests.Arm(Fault::StorageDown, deleteCall);
        EXPECT_NE(0, disktest::ThrownCode([&] { mover.CopyMovePath(c.source, c.destination, false, true, false, 0); }));
        requests.Disarm();
        switch (c.then) {
        case Then::Retry:
            // The source is not shown any more: whether the retry finds the move done or the
            // source gone, the entry stays at its new name.
            disktest::ThrownCode([&] { mover.CopyMovePath(c.source, c.destination, false, true, false, 0); });
            AcknowledgeMove(acknowledged, c.source, c.destination);
            break;
        case Then::Delete:
            EXPECT_EQ(0, disktest::ThrownCode([&] { mover.Delete(c.destination, 0, nullptr); }));
            AcknowledgeDelete(acknowledged, c.source);
            break;
        case Then::SaveOver:
            Write(mover, c.destination, "saved over");
            AcknowledgeDelete(acknowledged, c.source);
            acknowledged[c.destination] = "saved over";
            break;
        }
        // The write-back queue's pass after the operation, and the one an hour later that looks
        // for the content a removed name left.
        mover.FinishPendingReplaces();
        clock.Advance(disktest::kPastTheUnnamedContentLook);
        mover.FinishPendingReplaces();
        ExpectFreshClientShows(store, Crypt::Plain, acknowledged);
    }
}

std::vector<Config> AllConfigs()
{
    std::vector<Config> configs;
    for (const OpInfo& op : kOps) {
        for (bool archive : {false, true}) {
            for (Crypt crypt : {Crypt::Plain, Crypt::Contents, Crypt::ContentsAndNames}) {
                configs.push_back(Config{op, archive, crypt});
            }
        }
    }
    return configs;
}

INSTANTIATE_TEST_SUITE_P(AllWritePaths, CorvaneAdvFaultMatrixTest, ::testing::ValuesIn(AllConfigs()),
                         [](const ::testing::TestParamInfo<Config>& info) { return ConfigName(info.param); });

}  // namespace
