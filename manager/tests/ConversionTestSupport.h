// The two disks of a 1.0 -> 2.0 conversion on the local Swift peer, for the converter's and the
// upgrade task's tests: a 1.0 disk (the real CorvaneLegacy) in one bucket and an empty 2.0 disk
// (the real CorvaneAdv) in another, each over its own S3 request, with the relay's server-side
// copy done by StoreCopyRelay (read the source object, write the destination), and a fresh 2.0
// disk object to read the result back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AdvTestDisk.h"
#include "CVConfiguration.h"
#include "CorvaneLegacy.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "S3Request.h"
#include "SimpleTestDisk.h"
#include "StoreCopyRelay.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"

namespace conversiontest {

typedef simpletest::SimpleTestDisk<CorvaneLegacy> LegacyDisk;

// A byte pattern that differs at every offset of a block, so a shifted or mixed-up copy shows.
inline std::string Pattern(size_t length, unsigned seed)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    }
    return data;
}

class SwiftConversionTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(oldS3);
        peerS3.Configure(newS3);
        peerS3.NewBucket(oldS3, corvane_test::SwiftPeer::UniqueName("conv-old"));
        peerS3.NewBucket(newS3, corvane_test::SwiftPeer::UniqueName("conv-new"));
        // The 2.0 disk's key object, as a new 2.0 disk has it.
        const std::string key(16, 'p');
        disktest::StringSource keySource{key, 0};
        newS3.WriteFile("0.dir", static_cast<int64_t>(key.size()), &disktest::StringSource::Next, &keySource, false,
                        nullptr, nullptr);
    }
    void TearDown() override { peerS3.Close(); }

    // A new 1.0 disk object on the old bucket (owned by the caller), with caches of its own.
    LegacyDisk* NewSource()
    {
        caches.push_back(std::make_unique<testutil::TempDir>());
        auto* disk = new LegacyDisk(&oldS3, &oldRelay);
        disk->Configure(caches.back()->Path());
        return disk;
    }
    // A new 2.0 disk object on the new bucket (owned by the caller); each gets its own caches.
    disktest::AdvTestDisk* NewDestination()
    {
        caches.push_back(std::make_unique<testutil::TempDir>());
        auto* disk = new disktest::AdvTestDisk(&newS3, &newRelay);
        disk->Configure(caches.back()->Path());
        return disk;
    }

    static std::string Read(CorvaneAPI& disk, const char* path)
    {
        std::string data;
        disk.ReadFile(
            path,
            [](const char* piece, int length, const HTTPDataReceivedContext& context) {
                static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
            },
            &data, false, true, 0);
        return data;
    }

    // Removes a file's stored object behind the 1.0 disk's back: its listing still shows it.
    void LoseSourceObject(LegacyDisk& disk, const char* path)
    {
        oldS3.DeleteFile(disk.GetObjectName(path, cvfFile));
    }

    // Moves a file's stored object to the name of another path, behind the disk's back: the 1.0
    // disk itself refuses to write a name that is not UTF-8, while older clients stored them. A
    // new disk object lists the moved file.
    void MoveSourceObject(LegacyDisk& disk, const char* from, const char* to)
    {
        const CStr fromName = disk.GetObjectName(from, cvfFile);
        disktest::CopyObject(&oldS3, fromName, &oldS3, disk.GetObjectName(to, cvfFile), nullptr);
        oldS3.DeleteFile(fromName);
    }

    threadtest::ShortSleeps shortSleeps;
    corvane_test::SwiftS3Session peerS3;
    S3Request oldS3;
    S3Request newS3;
    disktest::StoreCopyRelay oldRelay{&oldS3};
    disktest::StoreCopyRelay newRelay{&newS3};
    std::vector<std::unique_ptr<testutil::TempDir>> caches;
};

}  // namespace conversiontest
