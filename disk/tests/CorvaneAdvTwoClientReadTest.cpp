// Two clients of one 2.0 disk, each with caches of its own, on the in-memory store: what one
// client reads of a file the other changes. The drive shows a file's size and times from the
// reader's listing, so a read must bring the version that listing names: never the cached
// bytes of an older version once the listing is newer, never nothing in between. The clock is
// the test's, so the check intervals pass in no time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "FakeLayout.h"
#include "TwoClientFixture.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::Write;

// Through the reader's file cache, as the drive reads.
std::string Read(CorvaneAPI& disk, const char* path)
{
    TextCollector collector;
    disk.ReadFile(path, &TextCollector::Collect, &collector, false, false, 0);
    return collector.text;
}

// What a content read at one moment is: "<size> x <byte>" for a content of one repeated byte.
std::string Describe(const std::string& text)
{
    if (text.empty()) {
        return "empty";
    }
    if (text.find_first_not_of(text[0]) != std::string::npos) {
        return std::to_string(text.size()) + " mixed bytes";
    }
    return std::to_string(text.size()) + " x " + text[0];
}

const int64_t kStart = 1700000000;
// The settings' default check interval of both caches.
const int64_t kInterval = 120;

// The parameter sets both clients' archive flag to 1 or 0.
class TwoClientReadTest : public disktest::TwoClientsTest<bool> {
protected:
    TwoClientReadTest() : disktest::TwoClientsTest<bool>(kStart) {}
    disktest::ClientOptions Options() const override
    {
        disktest::ClientOptions options;
        options.archiveFlag = GetParam() ? 1 : 0;
        options.wholeUploads = false;
        options.checkConnection = true;
        options.checkInterval = static_cast<int32_t>(kInterval);
        return options;
    }

    // The writer's changes reach the other client's next check of the folder.
    void WriterWritesBack() { WritesBack(*writer); }

    // The reader's entry of the path and what its read brings, as one line.
    std::string ReaderSees(const char* path)
    {
        std::string seen;
        try {
            std::unique_ptr<DirectoryEntry> entry(reader->GetDirectoryEntry(path));
            if (entry == nullptr) {
                return "missing";
            }
            seen = "listed " + std::to_string(entry->size) + ", read ";
            seen += Describe(Read(*reader, path));
        } catch (CVException& e) {
            seen += "failure " + std::to_string(e.code);
        }
        return seen;
    }

    AdvTestDisk* const writer = &firstClient;
    AdvTestDisk* const reader = &secondClient;
};

// The reader lists the folder, reads the file a little later (its cached content is then
// younger than its listing), and the writer overwrites it with a shorter content. Each second
// from then on the reader's read is the version its listing names, whole: the old one until
// the listing is checked again, the new one from that check on, and the file is never missing.
TEST_P(TwoClientReadTest, AReadBringsTheVersionTheListingNamesFromTheListingsCheckOn)
{
    writer->CreateDirectory("/docs", 0);
    Write(*writer, "/docs/f", std::string(100000, 'A'));
    WriterWritesBack();
    std::unique_ptr<DirectoryEntry> listed(reader->GetDirectoryEntry("/docs/f"));
    ASSERT_NE(nullptr, listed);
    clock.Set(kStart + 50);
    ASSERT_EQ("listed 100000, read 100000 x A", ReaderSees("/docs/f"));

    clock.Set(kStart + 60);
    Write(*writer, "/docs/f", std::string(30000, 'B'));
    WriterWritesBack();

    // The listing is due again at +120 (listed at +0), the cached content at +170: each second
    // around those, every few seconds elsewhere.
    auto near = [](int64_t second, int64_t due) { return second >= due - 5 && second <= due + 5; };
    for (int64_t second = 61; second <= 2 * kInterval + 60;
         second += near(second, kInterval) || near(second, kInterval + 50) ? 1 : 5) {
        clock.Set(kStart + second);
        const std::string expected =
            second <= kInterval ? "listed 100000, read 100000 x A" : "listed 30000, read 30000 x B";
        ASSERT_EQ(expected, ReaderSees("/docs/f")) << "at +" << second << " s";
    }
}

// A file the other client deletes is no longer read from the cache once the listing says so;
// one it only touches (same content, a new pointer) is still read from the cache, without a
// download.
TEST_P(TwoClientReadTest, ADeletedFileIsNotServedFromTheCacheAndATouchedOneIsNotDownloadedAgain)
{
    writer->CreateDirectory("/docs", 0);
    Write(*writer, "/docs/gone", std::string(5000, 'G'));
    Write(*writer, "/docs/kept", std::string(7000, 'K'));
    WriterWritesBack();
    std::unique_ptr<DirectoryEntry> listed(reader->GetDirectoryEntry("/docs/gone"));
    ASSERT_NE(nullptr, listed);
    clock.Set(kStart + 50);
    ASSERT_EQ("listed 5000, read 5000 x G", ReaderSees("/docs/gone"));
    ASSERT_EQ("listed 7000, read 7000 x K", ReaderSees("/docs/kept"));

    clock.Set(kStart + 60);
    writer->Delete("/docs/gone", 0, nullptr);
    CStr attributes;
    attributes.SetKV("mtime", "1600000000");
    writer->SetFileAttributes("/docs/kept", attributes, 0);
    WriterWritesBack();

    clock.Set(kStart + kInterval + 1);
    std::unique_ptr<DirectoryEntry> kept(reader->GetDirectoryEntry("/docs/kept"));
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(1600000000, kept->GetLocalModifiedTime(0));
    EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(reader->GetDirectoryEntry("/docs/gone")));
    EXPECT_THROW(Read(*reader, "/docs/gone"), CVException);

    // The touched file's marker is the cached content's: no request reaches the store.
    const size_t before = store.Journal().size();
    EXPECT_EQ("7000 x K", Describe(Read(*reader, "/docs/kept")));
    EXPECT_EQ("7000 x K", Describe(Read(*reader, "/docs/kept")));
    EXPECT_EQ(before, store.Journal().size());
}

INSTANTIATE_TEST_SUITE_P(ArchiveOffAndOn, TwoClientReadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Archive") : std::string("NoArchive");
                         });

}  // namespace
