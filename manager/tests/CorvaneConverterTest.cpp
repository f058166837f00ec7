// The layout converter on the local Swift peer: a 1.0 disk copied into a 2.0 disk reads back
// byte for byte; a name that is not UTF-8 arrives with "_" for its high bytes; a file whose
// object is gone is counted at once; an abort stops the walk; an empty disk finishes at zero.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ConversionTestSupport.h"
#include "CorvaneConverter.h"
#include "SimpleTestDisk.h"

namespace {

using conversiontest::LegacyDisk;
using conversiontest::Pattern;

class CorvaneConverterTest : public conversiontest::SwiftConversionTest {};

TEST_F(CorvaneConverterTest, CopiesTheTreeRenamesBadUTF8AndCountsMissingObjects)
{
    std::unique_ptr<LegacyDisk> source(NewSource());
    const CStr report = simpletest::Attributes({{"mtime", "1234"}});
    const CStr folderAttributes = simpletest::Attributes({{"wattr", "16"}});
    source->CreateDirectory("/docs", 0);
    source->SetFileAttributes("/docs", folderAttributes, 0);
    source->CreateDirectory("/docs/sub", 0);
    source->WriteText("/docs/report.txt", "quarterly report", &report);
    source->WriteText("/docs/sub/deep.bin", Pattern(300000, 1));
    source->WriteText("/top.txt", "top");
    source->WriteText("/cafe.txt", "latin-1 name");
    MoveSourceObject(*source, "/cafe.txt", "/caf\xe9.txt");
    source->WriteText("/gone.txt", "lost object");
    source.reset(NewSource());
    // The listing is cached before the object goes, as with a disk whose object another client
    // lost.
    EXPECT_EQ(4u, source->Describe("").size());
    LoseSourceObject(*source, "/gone.txt");

    std::unique_ptr<disktest::AdvTestDisk> destination(NewDestination());
    CorvaneConverter converter;
    std::atomic<int> onlineChecks{0};
    converter.SetOnlineProbe([&](bool) { return ++onlineChecks, true; });
    converter.Init(source.get(), destination.get());
    converter.Convert(5);

    EXPECT_TRUE(converter.IsFinished());
    EXPECT_FALSE(converter.IsAborted());
    EXPECT_EQ(5u, converter.GetFileTotal());
    EXPECT_EQ(5u, converter.GetFilesDone());
    // The missing object: one error at once, no retries.
    EXPECT_EQ(1u, converter.GetErrorCount());
    EXPECT_EQ(1, onlineChecks.load());
    destination->GetDirectoryCache()->FlushDirtyDirectories();
    converter.ClearDisks();
    destination.reset();

    std::unique_ptr<disktest::AdvTestDisk> reader(NewDestination());
    EXPECT_EQ("quarterly report", Read(*reader, "/docs/report.txt"));
    EXPECT_EQ(Pattern(300000, 1), Read(*reader, "/docs/sub/deep.bin"));
    EXPECT_EQ("top", Read(*reader, "/top.txt"));
    EXPECT_EQ("latin-1 name", Read(*reader, "/caf_.txt"));
    std::unique_ptr<DirectoryEntry> entry(reader->GetDirectoryEntry("/docs/report.txt"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(1234, entry->GetLocalModifiedTime(0));
    std::unique_ptr<DirectoryEntry> docs(reader->GetDirectoryEntry("/docs"));
    ASSERT_NE(nullptr, docs);
    EXPECT_EQ(16u, docs->GetWin32FileAttributes(0));
    std::unique_ptr<DirectoryEntry> gone(reader->GetDirectoryEntry("/gone.txt"));
    EXPECT_EQ(nullptr, gone);
}

TEST_F(CorvaneConverterTest, TwoNamesThatRenameAlikeAreBothKeptOutAndCounted)
{
    std::unique_ptr<LegacyDisk> source(NewSource());
    source->WriteText("/a1", "first");
    source->WriteText("/a2", "second");
    source->WriteText("/b", "plain");
    MoveSourceObject(*source, "/a1", "/a\xe9");
    MoveSourceObject(*source, "/a2", "/a\xe8");
    source.reset(NewSource());

    std::unique_ptr<disktest::AdvTestDisk> destination(NewDestination());
    CorvaneConverter converter;
    converter.SetOnlineProbe([](bool) { return true; });
    converter.Init(source.get(), destination.get());
    converter.Convert(3);

    EXPECT_TRUE(converter.IsFinished());
    EXPECT_EQ(3u, converter.GetFilesDone());
    EXPECT_EQ(2u, converter.GetErrorCount());
    std::unique_ptr<DirectoryEntry> clash(destination->GetDirectoryEntry("/a_"));
    EXPECT_EQ(nullptr, clash);
    EXPECT_EQ("plain", Read(*destination, "/b"));
}

TEST_F(CorvaneConverterTest, AbortAndEmptyDisk)
{
    struct Case {
        const char* name;
        bool withFiles;
        bool abortFirst;
        bool finished;
        uint32_t filesDone;
    };
    const Case cases[] = {
        // In this order: the second case writes into the old disk.
        {"empty disk", false, false, true, 0},
        {"aborted before the first entry", true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LegacyDisk> source(NewSource());
        if (c.withFiles) {
            source->WriteText(("/" + std::string(c.name)).c_str(), "x");
        }
        std::unique_ptr<disktest::AdvTestDisk> destination(NewDestination());
        CorvaneConverter converter;
        converter.SetOnlineProbe([](bool) { return true; });
        converter.Init(source.get(), destination.get());
        if (c.abortFirst) {
            converter.Abort();
        }
        converter.Convert(1);
        EXPECT_EQ(c.finished, converter.IsFinished());
        EXPECT_EQ(c.filesDone, converter.GetFilesDone());
        EXPECT_EQ(0u, converter.GetErrorCount());
        // A converter that is aborted still says at once that the Internet is reachable.
        EXPECT_TRUE(converter.WaitForOnline(true));
        converter.ClearDisks();
    }
}

}  // namespace
