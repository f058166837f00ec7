// BackupDBSavepoint: makes one vault database operation that changes several rows with several
// statements all or nothing, also when the caller has a transaction of its own open.
//
// The cleanup, rollback and validation operations run inside transactions that their callers
// open through BaseDB; a BEGIN of their own would fail there. An SQLite savepoint nests: outside
// a transaction it starts and, when released, commits one; inside one it only marks a point that
// a failure rolls back to, leaving the caller's earlier work and its transaction in place.
//
// Use: made on the stack with the database's lock held, before any SqlStatement of the operation
// (so that the statements are reset before a rollback); Release() after the last step. Leaving
// the scope without Release() (an exception) rolls the operation's changes back.
//
// Only for the vault database's own sources.
#pragma once

#include "BaseDB.h"
#include "CVException.h"
#include "VelmorDebug.h"

class BackupDBSavepoint {
public:
    explicit BackupDBSavepoint(BaseDB& database) : m_Database(database), m_Open(true)
    {
        m_Database.Exec("SAVEPOINT backupdb_operation;");
    }

    ~BackupDBSavepoint()
    {
        if (!m_Open) {
            return;
        }
        try {
            m_Database.Exec("ROLLBACK TO backupdb_operation; RELEASE backupdb_operation;");
        } catch (CVException& e) {
            // SQLite has already rolled back the whole transaction (a full disk, an I/O error):
            // nothing of the operation is left to undo.
            VELMOR_DEBUG_EXCEPTION(2, ExceptionWarning, e, "Vault database: rolling back an operation failed");
        }
    }

    BackupDBSavepoint(const BackupDBSavepoint&) = delete;
    BackupDBSavepoint& operator=(const BackupDBSavepoint&) = delete;

    void Release()
    {
        m_Database.Exec("RELEASE backupdb_operation;");
        m_Open = false;
    }

private:
    BaseDB& m_Database;
    bool m_Open;
};
