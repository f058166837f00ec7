// The vault side of the backup and restore benchmark (compare_vault_with_restic.py runs it beside
// restic on the same corpus and the same Swift peer), and the corpus both back up.
//
//   vault_backup_benchmark generate <folder> <total MiB> <file count> <seed>
//       Writes a corpus of about that many bytes and files into <folder> (which must not exist):
//       files of mixed sizes (a few of several MiB, most of a few KiB), about 40 % of them
//       compressible text, 45 % random bytes (photos, archives), 15 % exact copies of an earlier
//       file under another name, in 200 folders of two levels. The same arguments give the same
//       bytes. Every file gets the same modification time; a copy keeps its original's type.
//   vault_backup_benchmark change <folder> <percent> <seed>
//       Changes that share of the corpus's files (at least one): most get 4 KiB overwritten at a
//       random place, some 8 KiB appended; each changed file's time moves by 61 seconds.
//   vault_backup_benchmark archive-levels <database file>
//       Writes the gzip copy of a vault database as a backup run does, at each deflate level,
//       and prints per level the fastest of five wall and CPU times and the copy's bytes
//       (CORVANE_BENCH_DB_LEVEL: that level only).
//   vault_backup_benchmark engine <corpus folder> <upload threads>
//       Opens an encrypted 2.0 disk on a bucket of its own on the Swift peer
//       (CORVANE_SWIFT_PEER_ENV), creates a vault on it, and then takes one command per line of
//       its input:
//         backup            one backup run of a job holding the corpus folder
//         restore <folder>  restores the corpus folder as of the newest backup into <folder>
//         quit              shuts the engine down and deletes the bucket
//       Each command is queued on the engine as the service would queue it, and answered, once
//       the engine is idle again, with one JSON line: the step's wall-clock and CPU seconds (this
//       process, every thread), for a backup also the milliseconds of the run's own steps. A
//       failure answers {"error": ...} and ends the process non-zero. A backup's answer also tells
//       the block records the vault holds (count and bytes) and its chunks' bytes.
//       CORVANE_BENCH_BLOCK_LEVEL sets the level of block compression (1 to 12; the vault's
//       default without it), and
//       CORVANE_BENCH_READ_AHEAD_BYTES the backup's read-ahead (0: none; the engine's default
//       without it), CORVANE_BENCH_DB_LEVEL the deflate level of the database copies (1 to 12;
//       VGzArchiver's default without it).
//
// Every line this program prints on its output is JSON; diagnostics go to its error output. With
// CORVANE_BENCH_DEBUG=<level> the engine's debug lines and exception reports of that level go
// there too, each with the seconds since the start: where a step's time goes.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BackupUtil.h"
#include "BindingTestSupport.h"
#include "BlockBackupManager.h"
#include "CVConfiguration.h"
#include "CorvaneBindings.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "RestoreFileList.h"
#include "SwiftPeer.h"
#include "VGzArchiver.h"
#include "VelmorArk.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace {

using bindingtest::DiskSettings;
using corvane_test::SwiftPeer;

const char kPassword[] = "benchmark password";
const char kVaultGUID[] = "benchmark-vault";
// 2026-01-01 00:00:00 UTC: every generated file's time, so that two corpora from the same
// arguments are alike to the last byte of metadata that a backup compares.
const time_t kCorpusTime = 1767225600;

// ---- A reproducible stream of numbers (splitmix64): fast enough to write random files at
// several hundred MB/s, and the same everywhere.
class Numbers {
public:
    explicit Numbers(uint64_t seed) : m_State(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_State += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // In [0, bound).
    uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
    // In [0, 1).
    double Fraction() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    uint64_t m_State;
};

enum class Kind { Text, Random };

struct CorpusFile {
    std::string path;  // relative to the corpus folder
    Kind kind;
    uint64_t seed;
    int64_t size;
    const char* extension;
};

const char* const kTextExtensions[] = {".txt", ".log", ".csv", ".c", ".xml"};
const char* const kRandomExtensions[] = {".jpg", ".bin", ".zip", ".mp3", ".dat"};

// The words of every text file: lower-case, 2 to 10 letters, the same for every corpus.
const std::vector<std::string>& Words()
{
    static const std::vector<std::string> words = [] {
        Numbers numbers(7);
        std::vector<std::string> list;
        for (int i = 0; i < 4096; ++i) {
            std::string word;
            const int length = 2 + static_cast<int>(numbers.Below(9));
            for (int j = 0; j < length; ++j) {
                word += static_cast<char>('a' + numbers.Below(26));
            }
            list.push_back(word);
        }
        return list;
    }();
    return words;
}

// Fills `buffer` with the next bytes of a file's content.
class ContentSource {
public:
    ContentSource(Kind kind, uint64_t seed) : m_Kind(kind), m_Numbers(seed) {}

    void Fill(char* buffer, size_t length)
    {
        if (m_Kind == Kind::Random) {
            size_t at = 0;
            for (; at + 8 <= length; at += 8) {
                const uint64_t value = m_Numbers.Next();
                memcpy(buffer + at, &value, 8);
            }
            if (at < length) {
                const uint64_t value = m_Numbers.Next();
                memcpy(buffer + at, &value, length - at);
            }
            return;
        }
        size_t at = 0;
        while (at < length) {
            if (m_Pending.empty()) {
                // One line of 6 to 16 words, mostly from the commoner quarter of the words.
                const std::vector<std::string>& words = Words();
                const int count = 6 + static_cast<int>(m_Numbers.Below(11));
                for (int i = 0; i < count; ++i) {
                    const uint64_t pick = m_Numbers.Next();
                    m_Pending += words[(pick & 3) != 0 ? (pick >> 8) % 1024 : (pick >> 8) % words.size()];
                    m_Pending += i + 1 < count ? ' ' : '\n';
                }
                m_PendingAt = 0;
            }
            const size_t run = std::min(length - at, m_Pending.size() - m_PendingAt);
            memcpy(buffer + at, m_Pending.data() + m_PendingAt, run);
            at += run;
            m_PendingAt += run;
            if (m_PendingAt == m_Pending.size()) {
                m_Pending.clear();
            }
        }
    }

private:
    Kind m_Kind;
    Numbers m_Numbers;
    std::string m_Pending;
    size_t m_PendingAt = 0;
};

void Fail(const std::string& why)
{
    throw std::runtime_error(why);
}

void MakeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Fail("cannot create " + part + ": " + strerror(errno));
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

void SetTime(const std::string& path, time_t when)
{
    const timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail("cannot set the time of " + path + ": " + strerror(errno));
    }
}

void WriteWhole(int fd, const char* data, size_t length, const std::string& path)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            Fail("cannot write " + path + ": " + strerror(errno));
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void WriteFile(const std::string& path, const CorpusFile& file, std::vector<char>& buffer)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) {
        Fail("cannot create " + path + ": " + strerror(errno));
    }
    ContentSource source(file.kind, file.seed);
    for (int64_t left = file.size; left > 0;) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
        source.Fill(buffer.data(), piece);
        WriteWhole(fd, buffer.data(), piece, path);
        left -= static_cast<int64_t>(piece);
    }
    if (close(fd) != 0) {
        Fail("cannot close " + path + ": " + strerror(errno));
    }
    SetTime(path, kCorpusTime);
}

// The corpus's plan: every file's name, content and size, scaled so that the sizes add up to
// `totalBytes`.
std::vector<CorpusFile> PlanCorpus(int64_t totalBytes, int count, uint64_t seed)
{
    Numbers numbers(seed);
    std::vector<CorpusFile> files;
    std::vector<double> sizes;
    std::vector<int> copyOf;
    const int largeEvery = 250;  // one file in 250 is large: a few MiB
    for (int i = 0; i < count; ++i) {
        const bool large = i % largeEvery == largeEvery - 1;
        // Log-uniform: as many files of tens of bytes as of tens of KiB.
        const double low = large ? std::log(1.0 * (1 << 20)) : std::log(16.0);
        const double high = large ? std::log(16.0 * (1 << 20)) : std::log(256.0 * 1024);
        const double pick = numbers.Fraction();
        CorpusFile file;
        file.seed = numbers.Next();
        file.kind = pick < 0.45 ? Kind::Text : Kind::Random;
        int source = -1;
        if (pick >= 0.85 && i > 0) {
            source = static_cast<int>(numbers.Below(static_cast<uint64_t>(i)));
            while (copyOf[static_cast<size_t>(source)] >= 0) {
                source = copyOf[static_cast<size_t>(source)];
            }
            file.kind = files[static_cast<size_t>(source)].kind;
            file.seed = files[static_cast<size_t>(source)].seed;
        }
        // A copy keeps its original's type, as copies of a photo or a document do.
        file.extension =
            file.kind == Kind::Text ? kTextExtensions[numbers.Below(5)] : kRandomExtensions[numbers.Below(5)];
        if (source >= 0) {
            file.extension = files[static_cast<size_t>(source)].extension;
        }
        char name[96];
        snprintf(name, sizeof name, "set-%02d/part-%02d/file-%05d%s", i % 20, (i / 20) % 10, i, file.extension);
        file.path = name;
        files.push_back(file);
        sizes.push_back(source >= 0 ? -1.0 : std::exp(low + (high - low) * numbers.Fraction()));
        copyOf.push_back(source);
    }
    double planned = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        planned += copyOf[i] >= 0 ? sizes[static_cast<size_t>(copyOf[i])] : sizes[i];
    }
    const double scale = planned > 0 ? static_cast<double>(totalBytes) / planned : 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const double size = copyOf[i] >= 0 ? sizes[static_cast<size_t>(copyOf[i])] : sizes[i];
        files[i].size = static_cast<int64_t>(size * scale);
    }
    return files;
}

int Generate(const std::string& folder, int64_t totalBytes, int count, uint64_t seed)
{
    if (mkdir(folder.c_str(), 0755) != 0) {
        Fail("cannot create the corpus folder " + folder + ": " + strerror(errno));
    }
    std::vector<char> buffer(1 << 20);
    int64_t written = 0;
    std::set<std::string> folders;
    const std::vector<CorpusFile> files = PlanCorpus(totalBytes, count, seed);
    for (const CorpusFile& file : files) {
        const std::string path = folder + "/" + file.path;
        const std::string parent = path.substr(0, path.rfind('/'));
        if (folders.insert(parent).second) {
            MakeFolders(parent);
        }
        WriteFile(path, file, buffer);
        written += file.size;
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        SetTime(*it, kCorpusTime);
    }
    printf("{\"files\": %zu, \"bytes\": %lld, \"folders\": %zu}\n", files.size(), static_cast<long long>(written),
           folders.size());
    return 0;
}

std::vector<std::string>* g_Found = nullptr;

int CollectFile(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_F) {
        g_Found->push_back(path);
    }
    return 0;
}

int Change(const std::string& folder, double percent, uint64_t seed)
{
    std::vector<std::string> found;
    g_Found = &found;
    if (nftw(folder.c_str(), CollectFile, 16, FTW_PHYS) != 0) {
        Fail("cannot walk " + folder);
    }
    std::sort(found.begin(), found.end());
    const size_t wanted = std::max<size_t>(1, static_cast<size_t>(std::lround(found.size() * percent / 100.0)));
    Numbers numbers(seed);
    std::set<size_t> chosen;
    while (chosen.size() < std::min(wanted, found.size())) {
        chosen.insert(static_cast<size_t>(numbers.Below(found.size())));
    }
    std::vector<char> piece(8192);
    int64_t changedBytes = 0;
    for (size_t index : chosen) {
        const std::string& path = found[index];
        struct stat before;
        if (lstat(path.c_str(), &before) != 0) {
            Fail("cannot read " + path + ": " + strerror(errno));
        }
        const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
        if (fd < 0) {
            Fail("cannot open " + path + ": " + strerror(errno));
        }
        ContentSource source(Kind::Random, numbers.Next());
        const bool append = numbers.Below(4) == 0 || before.st_size < 4096;
        const size_t length = append ? 8192 : 4096;
        source.Fill(piece.data(), length);
        const off_t at = append ? before.st_size : static_cast<off_t>(numbers.Below(before.st_size - 4096 + 1));
        if (lseek(fd, at, SEEK_SET) < 0) {
            Fail("cannot seek in " + path + ": " + strerror(errno));
        }
        WriteWhole(fd, piece.data(), length, path);
        if (close(fd) != 0) {
            Fail("cannot close " + path + ": " + strerror(errno));
        }
        SetTime(path, before.st_mtime + 61);
        changedBytes += static_cast<int64_t>(length);
    }
    printf("{\"changed\": %zu, \"of\": %zu, \"bytes_written\": %lld}\n", chosen.size(), found.size(),
           static_cast<long long>(changedBytes));
    return 0;
}

// ---- The engine side

double CpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Writes the engine's debug lines and exception reports to the error output with the seconds
// since the process started.
class DebugToStderr : public IDebugEventSink {
public:
    void OnDebugPrint(const char* text) override { fprintf(stderr, "%9.3f %s", Seconds(), text); }
    void OnException(ExceptionType, const CVException& exception, const char* text) override
    {
        fprintf(stderr, "%9.3f exception %s: %s\n", Seconds(), text, exception.errorDetails.GetString());
    }
    void OnClearException(int) override {}

private:
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count(); }
    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
};

// Knows which queued operations the engine has taken up; an operation is done when it was taken
// up and the engine is no longer active (the engine clears its active operation only after the
// operation has ended).
class OperationWatch {
public:
    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        auto* self = static_cast<OperationWatch*>(context);
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        self->m_Started.insert(operation->GetOperationID());
    }

    void WaitDone(BlockBackupManager& engine, uint32_t id)
    {
        // A benchmark driver, not a test: polling every 10 ms adds at most that to a step of
        // seconds and takes next to no processor time from the engine.
        while (!Started(id) || engine.IsActive()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    bool Started(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Started.count(id) != 0;
    }

    std::mutex m_Mutex;
    std::set<uint32_t> m_Started;
};

class EngineDriver {
public:
    EngineDriver(const std::string& corpus, int uploads) : m_Corpus(corpus)
    {
        std::string why;
        if (SwiftPeer::FromEnvironment(m_Peer, why) != SwiftPeer::Load::Loaded) {
            Fail(why);
        }
        VelmorHTTP::GlobalInit();
        // The maker's services (events, reports, options, online check) exist nowhere: one fake
        // on this machine answers every request at once, as a healthy service would, so that
        // their retries do not show up in the figures.
        corvane_test::FakeService::Options options;
        options.routes = R"([{"prefix": "/", "body": "OK"}])";
        m_Services = std::make_unique<corvane_test::FakeService>(options);
        for (int service = 0; service < ServiceHostCount; ++service) {
            SetServiceHost(static_cast<VelmorServiceHost>(service), m_Services->HostPort().c_str());
        }
        BackupUtil::SetEventHost(m_Services->HostPort().c_str());
        BackupUtil::SetReportHost(m_Services->HostPort().c_str());
        VelmorTrustedRoots::SetTestAuthority((testutil::ReadFile(m_Peer.caCertFile) + m_Services->AuthorityPEM()).c_str());
        SetS3EndpointHost(S3ServiceAmazon, (m_Peer.host + ":" + std::to_string(m_Peer.tlsPort)).c_str());
        m_Raw.SetAccessKeys(m_Peer.s3AccessKey.c_str(), m_Peer.s3SecretKey.c_str());
        m_Bucket = SwiftPeer::UniqueName("vaultbench");
        m_Raw.CreateAndSetBucket(m_Bucket.c_str(), nullptr);
        bindingtest::CreateKeyFile(m_Raw, m_Peer.s3SecretKey.c_str(), "x-amz-meta-", kPassword);
        m_Settings = std::make_unique<DiskSettings>(m_Cache.Path() + "/", m_Bucket, m_Peer.s3AccessKey,
                                                    m_Peer.s3SecretKey, BucketAccountOwnS3, kPassword);
        m_Settings->disk->plusServer.value = m_Services->HostPort().c_str();
        m_Disk = std::make_unique<CorvaneAdvS3>();
        m_Disk->SetInitialConfiguration(m_Settings->disk, nullptr, nullptr);

        m_Job = new BackupJobConfig;
        m_Job->jobName.value = "benchmark corpus";
        m_Job->multipleUploads.value = uploads;
        auto* folder = new BackupDirectoryConfig;
        folder->directoryName.value = corpus.c_str();
        m_Job->AddBackupDirectoryConfig(folder);
        m_Settings->disk->AddBackupJobConfig(m_Job);

        m_Engine = std::make_unique<BlockBackupManager>();
        m_Engine->SetOperationHookForTesting(&OperationWatch::Hook, &m_Watch);
        const char* level = getenv("CORVANE_BENCH_BLOCK_LEVEL");
        if (level != nullptr && *level != 0) {
            m_Engine->GetChunkManager().SetCompressionLevel(atoi(level));
        }
        const char* databaseLevel = getenv("CORVANE_BENCH_DB_LEVEL");
        if (databaseLevel != nullptr && *databaseLevel != 0) {
            VGzArchiver::SetCompressionLevel(atoi(databaseLevel));
        }
        const char* readAhead = getenv("CORVANE_BENCH_READ_AHEAD_BYTES");
        if (readAhead != nullptr && *readAhead != 0) {
            m_Engine->SetReadAheadBytes(atoll(readAhead));
        }
        m_Engine->OpenBackup(m_Disk.get(), kVaultGUID, OpenBackupCreate);
        while (m_Engine->GetOpenProgress() != 100) {
            if (m_Engine->GetOpenProgress() == -1) {
                Fail("the new vault did not open");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ~EngineDriver()
    {
        if (m_Engine) {
            m_Engine->Shutdown();
            m_Engine.reset();
        }
        if (m_Disk) {
            m_Disk->Shutdown();
            m_Disk.reset();
        }
        try {
            m_Raw.DeleteBucketAndContents(m_Bucket.c_str());
        } catch (CVException& e) {
            fprintf(stderr, "vault_backup_benchmark: the bucket %s stays: %s\n", m_Bucket.c_str(),
                    e.errorDetails.GetString());
        }
    }

    const std::string& Bucket() const { return m_Bucket; }

    std::string Backup()
    {
        const int32_t before = NewestBackupID();
        auto* job = new BackupJobConfig(*m_Job, false);
        job->parent = m_Settings->disk;
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = CpuSeconds();
        m_Watch.WaitDone(*m_Engine, m_Engine->QueueBackupOperation(job));
        std::string result = Timing(wall, cpu);
        const int32_t after = NewestBackupID();
        if (after <= before) {
            Fail("the backup run completed no backup (newest backup id " + std::to_string(after) +
                 "): see the engine's debug output");
        }
        if (m_Engine->GetNewestDatabaseIndex() != after) {
            Fail("the backup run did not upload its vault database as copy " + std::to_string(after) +
                 " (newest copy " + std::to_string(m_Engine->GetNewestDatabaseIndex()) + ")");
        }
        BackupStats stats;
        m_Engine->GetBackupDB().GetBackupStats(stats);
        std::string steps;
        for (const auto& step : m_Engine->GetLastRunStepCosts()) {
            steps += (steps.empty() ? "" : ", ") + JsonText(step.first) + ": " + std::to_string(step.second);
        }
        return result + ", \"steps_ms\": {" + steps + "}, \"backup_id\": " + std::to_string(after) +
               ", \"current_files\": " + std::to_string(stats.currentBackupFiles) +
               ", \"current_bytes\": " + std::to_string(stats.currentBackupTotalSize) +
               ", \"current_block_bytes\": " + std::to_string(stats.currentBackupBlockSize) +
               ", \"records\": " + VaultNumber("select count(*) from blocks;") +
               ", \"record_bytes\": " + VaultNumber("select coalesce(sum(size), 0) from blocks;") +
               ", \"chunk_bytes\": " + VaultNumber("select coalesce(sum(totalsize), 0) from chunks;");
    }

    std::string Restore(const std::string& target)
    {
        const int32_t backupID = NewestBackupID();
        if (backupID < 0) {
            Fail("nothing to restore: the vault holds no complete backup");
        }
        const std::string name = m_Corpus.substr(m_Corpus.rfind('/') + 1);
        auto* list = new RestoreFileList;
        list->AddRestoreFile(m_Corpus.c_str(), (target + "/" + name).c_str(), true, false, backupID, true, 0, nullptr,
                             false, 0);
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = CpuSeconds();
        m_Watch.WaitDone(*m_Engine, m_Engine->QueueRestoreOperation(list));
        return Timing(wall, cpu) + ", \"backup_id\": " + std::to_string(backupID);
    }

private:
    static std::string Timing(std::chrono::steady_clock::time_point wall, double cpu)
    {
        char text[96];
        snprintf(text, sizeof text, "\"wall\": %.4f, \"cpu\": %.4f",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(), CpuSeconds() - cpu);
        return text;
    }

    // One number the vault database answers (the engine is idle between commands): what of the
    // stored bytes are block records and chunks.
    std::string VaultNumber(const char* sql)
    {
        int rows = 0;
        int columns = 0;
        char** table = m_Engine->GetBackupDB().GetTable(sql, rows, columns);
        const std::string value = rows >= 1 && columns >= 1 && table[columns] != nullptr ? table[columns] : "0";
        m_Engine->GetBackupDB().FreeTable(table);
        return value;
    }

    int32_t NewestBackupID()
    {
        std::unique_ptr<VelmorList<BackupInfo>> backups(m_Engine->GetBackupDB().GetBackupList());
        int32_t newest = -1;
        for (BackupInfo* info = backups->GetFirst(); info != nullptr; info = backups->NextItem(info)) {
            newest = std::max(newest, info->backupID);
        }
        backups->Clear(true);
        return newest;
    }

    std::string m_Corpus;
    std::unique_ptr<corvane_test::FakeService> m_Services;
    SwiftPeer m_Peer;
    testutil::TempDir m_Cache;
    S3Request m_Raw;
    std::string m_Bucket;
    std::unique_ptr<DiskSettings> m_Settings;
    std::unique_ptr<CorvaneAdvS3> m_Disk;
    BackupJobConfig* m_Job = nullptr;  // owned by the disk's settings
    OperationWatch m_Watch;
    std::unique_ptr<BlockBackupManager> m_Engine;
};

int RunEngine(const std::string& corpus, int uploads)
{
    static DebugToStderr debugSink;
    const char* debug = getenv("CORVANE_BENCH_DEBUG");
    if (debug != nullptr && atoi(debug) > 0) {
        velmorDebugLevel = atoi(debug);
        SetDebugMonitorApp(&debugSink);
    }
    EngineDriver driver(corpus, uploads);
    printf("{\"bucket\": %s, \"vault\": %s}\n", JsonText(driver.Bucket()).c_str(), JsonText(kVaultGUID).c_str());
    fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") {
            break;
        }
        std::string answer;
        if (line == "backup") {
            answer = driver.Backup();
        } else if (line.compare(0, 8, "restore ") == 0) {
            answer = driver.Restore(line.substr(8));
        } else {
            Fail("unknown command: " + line);
        }
        printf("{%s}\n", answer.c_str());
        fflush(stdout);
    }
    return 0;
}

// Writes the gzip copy of `database` at each deflate level five times and prints, per level, the
// fastest wall and CPU milliseconds and the copy's size (one JSON line per level): what a level
// costs before the upload, without the noise of a whole run.
int ArchiveLevels(const std::string& database)
{
    const std::string copy = database + ".levels.gz";
    std::vector<int> levels = {1, 2, 3, 4, 6, 8, 9, 12};
    const char* only = getenv("CORVANE_BENCH_DB_LEVEL");
    if (only != nullptr && *only != 0) {
        levels = {atoi(only)};
    }
    for (int level : levels) {
        VGzArchiver::SetCompressionLevel(level);
        double wall = 1e9;
        double cpu = 1e9;
        for (int round = 0; round < 5; ++round) {
            const auto started = std::chrono::steady_clock::now();
            const double cpuStarted = CpuSeconds();
            long bytesDone = 0;
            VelmorArk::Archive<VGzArchiver>(database.c_str(), copy.c_str(), bytesDone, PartSize::Auto);
            wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            cpu = std::min(cpu, CpuSeconds() - cpuStarted);
        }
        struct stat info;
        const long long size = stat(copy.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
        printf("{\"level\": %d, \"wall_ms\": %.1f, \"cpu_ms\": %.1f, \"bytes\": %lld}\n", level, wall * 1000,
               cpu * 1000, size);
        fflush(stdout);
    }
    unlink(copy.c_str());
    return 0;
}

int Usage(const char* self)
{
    fprintf(stderr,
            "usage: %s generate <folder> <total MiB> <file count> <seed>\n"
            "       %s change <folder> <percent> <seed>\n"
            "       %s engine <corpus folder> <upload threads>   (commands on input: backup, restore "
            "<folder>, quit)\n"
            "       %s archive-levels <database file>\n",
            self, self, self, self);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return Usage(argv[0]);
    }
    const std::string command = argv[1];
    try {
        if (command == "generate" && argc == 6) {
            return Generate(argv[2], static_cast<int64_t>(atof(argv[3]) * (1 << 20)), atoi(argv[4]),
                            strtoull(argv[5], nullptr, 10));
        }
        if (command == "change" && argc == 5) {
            return Change(argv[2], atof(argv[3]), strtoull(argv[4], nullptr, 10));
        }
        if (command == "archive-levels" && argc == 3) {
            return ArchiveLevels(argv[2]);
        }
        if (command == "engine" && argc == 4) {
            return RunEngine(argv[2], std::max(1, atoi(argv[3])));
        }
        return Usage(argv[0]);
    } catch (CVException& e) {
        const std::string why = std::string(e.errorDetails.GetString());
        printf("{\"error\": %s}\n", JsonText(why).c_str());
        fprintf(stderr, "vault_backup_benchmark: %s\n", why.c_str());
    } catch (std::exception& e) {
        printf("{\"error\": %s}\n", JsonText(e.what()).c_str());
        fprintf(stderr, "vault_backup_benchmark: %s\n", e.what());
    }
    return 1;
}
