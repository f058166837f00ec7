// One round of the network drive's work that compare_fuse_with_s3fs.py also runs through an
// s3fs mount of the same peer: an encrypted 2.0 disk on a bucket of its own, under the
// write-back layer, mounted through FUSE; every step is done with plain system calls on the
// mount, as a program of the user would.
//
//   write_large         one large file written, fsync'd and closed (until close returned)
//   drain_large         then until the write-back layer has uploaded it
//   write_large_stored  both: the large write until the data is stored, the judged figure
//   read_large          read back from a fresh mount over a disk object with an empty cache
//   create_small        small files created in one folder, each written and closed: from then
//                       on they are readable through the mount
//   drain_small         then until the layer has uploaded them
//   small_stored        both: the small files until stored
//   list_small_cold     the folder listed with every entry's status, from a fresh mount and cache
//   read_small          every small file read back
//
// Every read compares the content with what was written; the reads come from a fresh mount
// with an empty cache, so they also prove that the drained uploads stored the data.
//
// The process runs under umask 077, as the service does: the drive's staging and cache files
// are made as the service makes them. (The workload's own files, made in the same process, go
// through the mount with that umask too; only their recorded mode differs from a user's.)
//
// Prints one JSON object with each step's wall-clock seconds and this process's CPU seconds
// (the mount's loop runs in this process). Exits 77 when it cannot mount (not root, no
// /dev/fuse), non-zero when a step fails or a read brings back the wrong number of bytes.
//
// Needs the Swift peer's settings: CORVANE_SWIFT_PEER_ENV=<peer folder>/peer.env.
//   fuse_workload <large file MiB> <small file count> <small file bytes>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "BindingTestSupport.h"
#include "CorvaneAsync.h"
#include "CorvaneBindings.h"
#include "FoundationTestUtil.h"
#include "SwiftPeer.h"
#include "VelmorFuse.h"
#include "VelmorPortUnix.h"
#include "VelmorTrustedRoots.h"

namespace {

using bindingtest::DiskSettings;
using corvane_test::SwiftPeer;

const char kPassword[] = "benchmark password";
const size_t kBlock = 1 << 20;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double CpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Step {
public:
    Step() : m_Wall(std::chrono::steady_clock::now()), m_Cpu(CpuSeconds()) {}

    std::string Json(const char* name) const
    {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Wall).count();
        char text[160];
        snprintf(text, sizeof text, "\"%s\": {\"wall\": %.4f, \"cpu\": %.4f}", name, wall, CpuSeconds() - m_Cpu);
        return text;
    }

private:
    std::chrono::steady_clock::time_point m_Wall;
    double m_Cpu;
};

void Check(bool good, const char* what)
{
    if (!good) {
        CV_THROW(xFailed, what);
    }
}

std::string Pattern(size_t size, const std::string& unit)
{
    std::string data;
    data.reserve(size + unit.size());
    while (data.size() < size) {
        data += unit;
    }
    data.resize(size);
    return data;
}

// A disk with its own empty cache folder, the write-back layer over it, and the mount.
class MountedDrive {
public:
    MountedDrive(const SwiftPeer& peer, const std::string& bucket, const std::string& mountPoint)
        : m_Settings(m_Cache.Path() + "/", bucket, peer.s3AccessKey, peer.s3SecretKey, BucketAccountOwnS3, kPassword),
          m_MountPoint(mountPoint)
    {
        m_Disk.SetInitialConfiguration(m_Settings.disk, nullptr, nullptr);
        m_Layer.SetOnlineQueryForTesting([](bool) { return true; });
        m_Layer.Init(&m_Disk);
        cv::fuse::Mount(mountPoint.c_str(), m_Cache.Path().c_str(), &m_Layer, &m_Handle, false);
    }
    ~MountedDrive()
    {
        cv::fuse::Unmount(m_Handle);
        m_Layer.Shutdown();
        m_Disk.Shutdown();
    }
    MountedDrive(const MountedDrive&) = delete;
    MountedDrive& operator=(const MountedDrive&) = delete;

    void Drain()
    {
        while (m_Layer.GetQueuedOperationCount() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string At(const std::string& path) const { return m_MountPoint + path; }

private:
    testutil::TempDir m_Cache;
    DiskSettings m_Settings;
    CorvaneAdvS3 m_Disk;
    CorvaneAsync m_Layer;
    std::string m_MountPoint;
    void* m_Handle = nullptr;
};

void WriteFileOnMount(const std::string& path, const std::string& data, bool sync)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(fd >= 0, "cannot create a file on the mount");
    size_t done = 0;
    while (done < data.size()) {
        ssize_t written = write(fd, data.data() + done, data.size() - done);
        Check(written > 0, "a write on the mount failed");
        done += static_cast<size_t>(written);
    }
    if (sync) {
        Check(fsync(fd) == 0, "fsync on the mount failed");
    }
    Check(close(fd) == 0, "close on the mount failed");
}

// Reads a file through the mount and checks every byte against <unit> repeated from offset 0;
// returns the number of bytes read.
int64_t ReadFileOnMount(const std::string& path, const std::string& unit)
{
    int fd = open(path.c_str(), O_RDONLY);
    Check(fd >= 0, "cannot open a file on the mount");
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    int64_t total = 0;
    bool same = true;
    for (;;) {
        ssize_t got = read(fd, buffer.get(), kBlock);
        Check(got >= 0, "a read on the mount failed");
        if (got == 0) {
            break;
        }
        for (ssize_t done = 0; done < got && same;) {
            const size_t at = static_cast<size_t>((total + done) % static_cast<int64_t>(unit.size()));
            const size_t length = std::min(unit.size() - at, static_cast<size_t>(got - done));
            same = memcmp(buffer.get() + done, unit.data() + at, length) == 0;
            done += static_cast<ssize_t>(length);
        }
        total += got;
    }
    close(fd);
    Check(same, "a file read through the mount differs from what was written");
    return total;
}

std::string SmallName(int i)
{
    return "/small/file-" + std::to_string(i) + ".txt";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <large file MiB> <small file count> <small file bytes>\n", argv[0]);
        return 2;
    }
    const int64_t bigSize = atoll(argv[1]) << 20;
    const int smallCount = atoi(argv[2]);
    const int64_t smallSize = atoll(argv[3]);
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        fprintf(stderr, "fuse_workload: mounting needs root and /dev/fuse\n");
        return 77;
    }
    // The drive runs as the service runs it: the process's own files private (umask 077), the
    // files made through the mount with the user's umask.
    const mode_t userUmask = umask(077);
    cv::fuse::SetUmask(static_cast<int>(userUmask));
    SetUserUmask(userUmask);

    SwiftPeer peer;
    std::string why;
    if (SwiftPeer::FromEnvironment(peer, why) != SwiftPeer::Load::Loaded) {
        fprintf(stderr, "fuse_workload: %s\n", why.c_str());
        return 1;
    }
    S3Request raw;
    std::string bucket;
    int status = 0;
    try {
        VelmorHTTP::GlobalInit();
        VelmorTrustedRoots::SetTestAuthority(ReadText(peer.caCertFile).c_str());
        SetS3EndpointHost(S3ServiceAmazon, (peer.host + ":" + std::to_string(peer.tlsPort)).c_str());
        raw.SetAccessKeys(peer.s3AccessKey.c_str(), peer.s3SecretKey.c_str());
        bucket = SwiftPeer::UniqueName("fuse");
        raw.CreateAndSetBucket(bucket.c_str(), nullptr);
        bindingtest::CreateKeyFile(raw, peer.s3SecretKey.c_str(), "x-amz-meta-", kPassword);

        testutil::TempDir mounts;
        const std::string mountPoint = mounts.Path() + "/mnt";
        std::string json = "{\"large_bytes\": " + std::to_string(bigSize) +
                           ", \"small_count\": " + std::to_string(smallCount) +
                           ", \"small_bytes\": " + std::to_string(smallSize);
        const std::string block = Pattern(kBlock, "benchmark content 0123456789abcdef");
        const std::string small = Pattern(static_cast<size_t>(smallSize), "small file content");
        {
            MountedDrive drive(peer, bucket, mountPoint);
            Step write;
            int fd = open(drive.At("/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            Check(fd >= 0, "cannot create the large file on the mount");
            for (int64_t left = bigSize; left > 0;) {
                size_t piece = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kBlock)));
                ssize_t written = ::write(fd, block.data(), piece);
                Check(written > 0, "a write of the large file failed");
                left -= written;
            }
            Check(fsync(fd) == 0 && close(fd) == 0, "closing the large file failed");
            json += ", " + write.Json("write_large");
            Step drain;
            drive.Drain();
            json += ", " + drain.Json("drain_large");
            json += ", " + write.Json("write_large_stored");
        }
        {
            MountedDrive drive(peer, bucket, mountPoint);
            Step read;
            Check(ReadFileOnMount(drive.At("/big.bin"), block) == bigSize, "the large file came back short");
            json += ", " + read.Json("read_large");

            Step create;
            Check(mkdir(drive.At("/small").c_str(), 0755) == 0, "cannot make the folder of the small files");
            for (int i = 0; i < smallCount; ++i) {
                WriteFileOnMount(drive.At(SmallName(i)), small, false);
            }
            json += ", " + create.Json("create_small");
            Step drain;
            drive.Drain();
            json += ", " + drain.Json("drain_small");
            json += ", " + create.Json("small_stored");
        }
        {
            MountedDrive drive(peer, bucket, mountPoint);
            Step list;
            int listed = 0;
            DIR* dir = opendir(drive.At("/small").c_str());
            Check(dir != nullptr, "cannot list the folder of the small files");
            while (struct dirent* entry = readdir(dir)) {
                if (entry->d_name[0] == '.') {
                    continue;
                }
                struct stat st;
                Check(stat(drive.At(std::string("/small/") + entry->d_name).c_str(), &st) == 0,
                      "cannot stat a listed small file");
                ++listed;
            }
            closedir(dir);
            Check(listed == smallCount, "the cold listing of the small files is incomplete");
            json += ", " + list.Json("list_small_cold");

            Step read;
            for (int i = 0; i < smallCount; ++i) {
                Check(ReadFileOnMount(drive.At(SmallName(i)), small) == smallSize, "a small file came back short");
            }
            json += ", " + read.Json("read_small");
        }
        printf("%s}\n", json.c_str());
    } catch (CVException& e) {
        fprintf(stderr, "fuse_workload: %s\n", e.errorDetails.GetString());
        status = 1;
    }
    try {
        if (!bucket.empty()) {
            raw.DeleteBucketAndContents(bucket.c_str());
        }
    } catch (CVException&) {
        // The peer is temporary: what is left goes with it.
    }
    return status;
}
