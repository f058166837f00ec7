// The event notifications of vault operations: the JSON document that tells the maker's
// event-reporting service that a backup, cleanup, validation, file-block audit or restore has
// started, succeeded, been aborted or failed, and its sending through BackupUtil.
//
// Document (one line, no white space, members in this order):
//
//     {"loginticket":"%s","uuid":"%s","bucket_name":"%s","backup_guid":"%s",
//      "backup_job_name":"%s","retention_period":%d,"backup_schedule":%d,
//      "backup_job_config_count":%d,"machine_id":"%s","computer_name":"%s",
//      "product_id":14,"product_version":110,"platform_id":4,"timestamp":%d
//      [,"<category>_result":{<text>}]}
//
// Every text member is escaped as a JSON string's contents (EscapeJSONText), so a name with a
// quote or a backslash cannot break the document or add members. The result object's text is a
// ready-made member list (the operations' report strings and GetErrorString, which escape what
// they hold) and is inserted as it stands; it is left out when the text is empty. Without a job
// the job members are "", 0 and -1.
//
// The document holds the login ticket: it goes into the request body and nowhere else, no debug
// line here prints it, and BackupUtil keeps it out of its own.
//
// Not here: when the runs send events (the engine's runs), the request itself (BackupUtil).
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class BackupJobConfig;
class BackupOperation;
class CorvaneBase;

// `text` as the contents of a JSON string: '"' and '\' escaped, control characters as \b \f \n
// \r \t or \u00XX, valid UTF-8 kept as it is, and every byte that is not part of a valid UTF-8
// sequence replaced by \ufffd, so the document is always valid JSON. Null counts as empty.
CStr EscapeJSONText(const char* text);

// What an event document says besides the operation's uuid and result.
struct BackupEventSettings {
    CStr loginTicket;  // the global "loginTicket"
    CStr bucketName;   // the disk's "bucketName"
    CStr vaultGUID;
    CStr jobName;                 // the job's "jobName"; empty without a job
    int32_t retentionPeriod = 0;  // the job's archive-cleanup "archiveDuration"; 0 without a job
    int32_t backupSchedule = -1;  // the job's schedule "interval"; -1 without a job
    int32_t jobCount = 1;         // jobs the operation covers
    CStr machineID;               // GetMachineKey()
    CStr computerName;            // the global "computerName"
    int64_t timestamp = 0;        // seconds since 1970
};

// One event ready to go: everything the request needs, copied out of the settings, so that it
// can be posted on another thread than the operation's.
struct BackupEventPost {
    CStr proxy;
    CStr category;
    CStr state;
    CStr document;
};

class BackupOperationEvent {
public:
    static const int kProductID = 14;
    static const int kProductVersion = 110;
    static const int kPlatformID = 4;

    // The document (file comment) for `uuid`, with the result object "<category>_result" when
    // `text` is not empty.
    static CStr BuildDocument(const BackupEventSettings& settings, const char* uuid, const char* category,
                              const char* text);

    // The settings of an event about an operation of the vault `vaultGUID` on `disk`: the disk's
    // running configuration and its global settings, the job (null: none) and job count, this
    // machine's key and the current time.
    static BackupEventSettings CollectSettings(CorvaneBase* disk, const char* vaultGUID, BackupJobConfig* job,
                                               int jobCount);

    // The job an event names for `operation`, and the number of jobs it covers: a backup run
    // (kind 29) its own job; a cleanup or optimisation (kinds 19, 32) its only job when its list
    // holds exactly one, with the list's length as the count; any other kind no job and 1.
    static BackupJobConfig* GetEventBackupJob(BackupOperation* operation, int& jobCount);

    // Sends one event about `operation` (category "backup", "fileblock_audit", "cleanup",
    // "validation" or "restore"; state "started", "success", "aborted" or "failed"; `text` the
    // result members or empty) through BackupUtil::ReportBackupEvent with the global proxy
    // settings. Draws the operation's uuid on its first event. Never throws: a failure is
    // written to the debug output at level 3 and above. Operation thread.
    static void Send(CorvaneBase* disk, const char* vaultGUID, BackupOperation* operation, const char* category,
                     const char* state, const char* text);
    // Send in two halves: Prepare reads the settings and the operation (operation thread; false,
    // with the debug line of Send, when the document cannot be made), Post makes the request
    // (any thread; never throws).
    static bool Prepare(CorvaneBase* disk, const char* vaultGUID, BackupOperation* operation, const char* category,
                        const char* state, const char* text, BackupEventPost& post);
    static void Post(const BackupEventPost& post);
};
