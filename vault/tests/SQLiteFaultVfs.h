// SQLiteFaultVfs: a file layer for SQLite that hands every call to the default one and fails
// the calls on one database file with a chosen result, so that a test can show what the code
// above does when this computer fails rather than the file's contents: a file that cannot be
// opened, a read error, a full disk, a lock that another process holds.
//
// While an object lives it is the process's default file layer, so every connection opened
// meanwhile goes through it: make it before and destroy it after the connections it should
// see. Only the main database file whose name was armed fails; its journal, write-ahead log and
// every other file pass untouched. Whether a file is the armed one is decided when it is opened,
// whether a call fails when it is made.
//
// Threads: Arm and Disarm from any thread; SQLite calls in from any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

class SQLiteFaultVfs {
public:
    enum class Fault {
        None,
        Open,   // opening the file fails: SQLITE_CANTOPEN
        Read,   // every read fails: SQLITE_IOERR_READ
        Write,  // every write fails: SQLITE_FULL
        Lock,   // every lock is held elsewhere: SQLITE_BUSY
    };

    SQLiteFaultVfs()
    {
        m_Real = sqlite3_vfs_find(nullptr);
        std::memset(&m_Vfs, 0, sizeof(m_Vfs));
        m_Vfs.iVersion = 2;
        m_Vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + m_Real->szOsFile;
        m_Vfs.mxPathname = m_Real->mxPathname;
        m_Vfs.zName = "corvane-test-faults";
        m_Vfs.pAppData = this;
        m_Vfs.xOpen = &OpenFile;
        m_Vfs.xDelete = [](sqlite3_vfs* vfs, const char* name, int syncDir) {
            return Real(vfs)->xDelete(Real(vfs), name, syncDir);
        };
        m_Vfs.xAccess = [](sqlite3_vfs* vfs, const char* name, int flags, int* result) {
            return Real(vfs)->xAccess(Real(vfs), name, flags, result);
        };
        m_Vfs.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size, char* out) {
            return Real(vfs)->xFullPathname(Real(vfs), name, size, out);
        };
        m_Vfs.xDlOpen = [](sqlite3_vfs* vfs, const char* name) { return Real(vfs)->xDlOpen(Real(vfs), name); };
        m_Vfs.xDlError = [](sqlite3_vfs* vfs, int size, char* out) { Real(vfs)->xDlError(Real(vfs), size, out); };
        m_Vfs.xDlSym = [](sqlite3_vfs* vfs, void* handle, const char* symbol) {
            return Real(vfs)->xDlSym(Real(vfs), handle, symbol);
        };
        m_Vfs.xDlClose = [](sqlite3_vfs* vfs, void* handle) { Real(vfs)->xDlClose(Real(vfs), handle); };
        m_Vfs.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
            return Real(vfs)->xRandomness(Real(vfs), size, out);
        };
        m_Vfs.xSleep = [](sqlite3_vfs* vfs, int micros) { return Real(vfs)->xSleep(Real(vfs), micros); };
        m_Vfs.xCurrentTime = [](sqlite3_vfs* vfs, double* now) { return Real(vfs)->xCurrentTime(Real(vfs), now); };
        m_Vfs.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
            return Real(vfs)->xGetLastError(Real(vfs), size, out);
        };
        m_Vfs.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* now) {
            return Real(vfs)->xCurrentTimeInt64(Real(vfs), now);
        };
        sqlite3_vfs_register(&m_Vfs, 1);
    }
    ~SQLiteFaultVfs() { sqlite3_vfs_unregister(&m_Vfs); }
    SQLiteFaultVfs(const SQLiteFaultVfs&) = delete;
    SQLiteFaultVfs& operator=(const SQLiteFaultVfs&) = delete;

    // From now on `fault` hits the main database files named `fileName` (the last component
    // of the path) that are opened afterwards.
    void Arm(Fault fault, const std::string& fileName)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_FileName = fileName;
        m_Fault = fault;
    }
    void Disarm() { m_Fault = Fault::None; }
    // How many calls the fault made fail.
    int Failures() const { return m_Failures.load(); }

private:
    struct FaultFile {
        sqlite3_file base;
        SQLiteFaultVfs* owner;
        bool armed;
        sqlite3_file* real;  // the default layer's file, in the memory after this record
    };

    static sqlite3_vfs* Real(sqlite3_vfs* vfs) { return static_cast<SQLiteFaultVfs*>(vfs->pAppData)->m_Real; }
    static FaultFile* File(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }
    static sqlite3_file* RealFile(sqlite3_file* file) { return File(file)->real; }
    // Whether the call on `file` fails with `fault`; counts it when it does.
    static bool Fails(sqlite3_file* file, Fault fault)
    {
        FaultFile* self = File(file);
        if (!self->armed || self->owner->m_Fault.load() != fault) {
            return false;
        }
        ++self->owner->m_Failures;
        return true;
    }

    bool IsArmedName(const char* name)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (name == nullptr || m_Fault.load() == Fault::None || m_FileName.empty()) {
            return false;
        }
        const char* last = std::strrchr(name, '/');
        return std::strcmp(last != nullptr ? last + 1 : name, m_FileName.c_str()) == 0;
    }

    static int OpenFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
    {
        SQLiteFaultVfs* owner = static_cast<SQLiteFaultVfs*>(vfs->pAppData);
        FaultFile* self = File(file);
        self->base.pMethods = nullptr;
        self->owner = owner;
        self->armed = (flags & SQLITE_OPEN_MAIN_DB) != 0 && owner->IsArmedName(name);
        self->real = reinterpret_cast<sqlite3_file*>(self + 1);
        if (Fails(file, Fault::Open)) {
            return SQLITE_CANTOPEN;
        }
        const int result = owner->m_Real->xOpen(owner->m_Real, name, self->real, flags, outFlags);
        if (self->real->pMethods != nullptr) {
            self->base.pMethods = &kMethods;
        }
        return result;
    }

    static const sqlite3_io_methods* Methods(sqlite3_file* file) { return RealFile(file)->pMethods; }

    static constexpr sqlite3_io_methods kMethods = {
        3,
        // xClose
        [](sqlite3_file* file) { return Methods(file)->xClose(RealFile(file)); },
        // xRead
        [](sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
            return Fails(file, Fault::Read) ? SQLITE_IOERR_READ
                                            : Methods(file)->xRead(RealFile(file), buffer, amount, offset);
        },
        // xWrite
        [](sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
            return Fails(file, Fault::Write) ? SQLITE_FULL
                                             : Methods(file)->xWrite(RealFile(file), buffer, amount, offset);
        },
        // xTruncate
        [](sqlite3_file* file, sqlite3_int64 size) {
            return Fails(file, Fault::Write) ? SQLITE_FULL : Methods(file)->xTruncate(RealFile(file), size);
        },
        // xSync
        [](sqlite3_file* file, int flags) { return Methods(file)->xSync(RealFile(file), flags); },
        // xFileSize
        [](sqlite3_file* file, sqlite3_int64* size) { return Methods(file)->xFileSize(RealFile(file), size); },
        // xLock
        [](sqlite3_file* file, int level) {
            return Fails(file, Fault::Lock) ? SQLITE_BUSY : Methods(file)->xLock(RealFile(file), level);
        },
        // xUnlock
        [](sqlite3_file* file, int level) { return Methods(file)->xUnlock(RealFile(file), level); },
        // xCheckReservedLock
        [](sqlite3_file* file, int* result) { return Methods(file)->xCheckReservedLock(RealFile(file), result); },
        // xFileControl
        [](sqlite3_file* file, int op, void* argument) {
            return Methods(file)->xFileControl(RealFile(file), op, argument);
        },
        // xSectorSize
        [](sqlite3_file* file) { return Methods(file)->xSectorSize(RealFile(file)); },
        // xDeviceCharacteristics
        [](sqlite3_file* file) { return Methods(file)->xDeviceCharacteristics(RealFile(file)); },
        // xShmMap
        [](sqlite3_file* file, int region, int size, int extend, void volatile** out) {
            return Methods(file)->xShmMap(RealFile(file), region, size, extend, out);
        },
        // xShmLock
        [](sqlite3_file* file, int offset, int count, int flags) {
            return Methods(file)->xShmLock(RealFile(file), offset, count, flags);
        },
        // xShmBarrier
        [](sqlite3_file* file) { Methods(file)->xShmBarrier(RealFile(file)); },
        // xShmUnmap
        [](sqlite3_file* file, int deleteFlag) { return Methods(file)->xShmUnmap(RealFile(file), deleteFlag); },
        // xFetch
        [](sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
            if (Fails(file, Fault::Read)) {
                *out = nullptr;  // no mapping: SQLite reads instead, and the read fails
                return SQLITE_OK;
            }
            return Methods(file)->xFetch(RealFile(file), offset, amount, out);
        },
        // xUnfetch
        [](sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
            return Methods(file)->xUnfetch(RealFile(file), offset, pointer);
        },
    };

    sqlite3_vfs* m_Real;
    sqlite3_vfs m_Vfs;
    std::mutex m_Mutex;
    std::string m_FileName;
    std::atomic<Fault> m_Fault{Fault::None};
    std::atomic<int> m_Failures{0};
};
