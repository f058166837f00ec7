// The event document of vault operations and its sending (format in BackupOperationEvent.h).
#include "BackupOperationEvent.h"

#include "BackupOperation.h"
#include "BackupUtil.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneBase.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

// Length of the valid UTF-8 sequence at `text` (1 to 4 bytes; never past the terminator), or 0
// when the bytes there are not one: overlong forms, surrogates and values past U+10FFFF
// included.
int ValidUTF8Length(const unsigned char* text)
{
    // The lead byte fixes the length and, for four special leads, a narrower range for the second
    // byte. C0 and C1 are refused because they could only start overlong forms of ASCII; F5 and up
    // would lie past U+10FFFF.
    unsigned char lead = text[0];
    int length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be an overlong form (E0 80 80 spells U+0000), and ED
        // followed by more than 9F would be a surrogate (ED A0 80 spells U+D800).
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs 90 or more, since F0 8F BF BF would spell U+FFFF, which fits in three bytes. F4
        // stops at 8F, because F4 90 80 80 would be U+110000.
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // The range limit applies to the second byte only; a terminator fails the test.
    if (text[1] < low || text[1] > high) {
        return 0;
    }
    // Each byte is read only after the one before it has passed, and the terminator fails the
    // test, so a sequence cut off by the end of the text is refused without reading past it.
    for (int i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The format must hold exactly one %s. The text is escaped and then passed as the argument, so a
// percent sign in it is copied and not interpreted.
void AddText(CStr& document, const char* format, const char* text)
{
    CStr escaped = EscapeJSONText(text);
    document.AppendFormat(format, escaped.GetString());
}

}  // namespace

CStr EscapeJSONText(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    while (*at != 0) {
        unsigned char c = *at;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.AddChar(kHex[c >> 4]);
                out.AddChar(kHex[c & 15]);
            } else if (c < 0x80) {
                out.AddChar(static_cast<char>(c));
            } else {
                int length = ValidUTF8Length(at);
                if (length == 0) {
                    out += "\\ufffd";
                } else {
                    out.CoreAddChars(reinterpret_cast<const char*>(at), static_cast<unsigned>(length));
                    at += length;
                    // Continues the while loop, so the increment at its end is skipped: the
                    // pointer already stands behind the sequence.
                    continue;
                }
            }
        }
        ++at;
    }
    return out;
}

CStr BackupOperationEvent::BuildDocument(const BackupEventSettings& settings, const char* uuid, const char* category,
                                         const char* text)
{
    // The members up to the platform id bring their own trailing comma, so the timestamp must stay
    // the last of the fixed ones, and the optional result brings a leading comma.
    CStr document("{");
    AddText(document, "\"loginticket\":\"%s\",", settings.loginTicket);
    AddText(document, "\"uuid\":\"%s\",", uuid);
    AddText(document, "\"bucket_name\":\"%s\",", settings.bucketName);
    AddText(document, "\"backup_guid\":\"%s\",", settings.vaultGUID);
    AddText(document, "\"backup_job_name\":\"%s\",", settings.jobName);
    document.AppendFormat("\"retention_period\":%d,", static_cast<int>(settings.retentionPeriod));
    document.AppendFormat("\"backup_schedule\":%d,", static_cast<int>(settings.backupSchedule));
    document.AppendFormat("\"backup_job_config_count\":%d,", static_cast<int>(settings.jobCount));
    AddText(document, "\"machine_id\":\"%s\",", settings.machineID);
    AddText(document, "\"computer_name\":\"%s\",", settings.computerName);
    document.AppendFormat("\"product_id\":%d,", kProductID);
    document.AppendFormat("\"product_version\":%d,", kProductVersion);
    document.AppendFormat("\"platform_id\":%d,", kPlatformID);
    // 64 bits: the same digits as a 32-bit number until 2038, and right after it.
    document.AppendFormat("\"timestamp\":%ld", static_cast<long>(settings.timestamp));
    if (text != nullptr && *text != 0) {
        AddText(document, ",\"%s_result\":{", category);
        // Appended rather than formatted, so percent signs in the text stay as they are.
        document += text;
        document += "}";
    }
    document += "}";
    return document;
}

BackupEventSettings BackupOperationEvent::CollectSettings(CorvaneBase* disk, const char* vaultGUID,
                                                          BackupJobConfig* job, int jobCount)
{
    // Starts from the struct's defaults and overwrites what can be reached, so a null disk, a disk
    // without a running configuration or a missing job still yields settings for a complete
    // document.
    BackupEventSettings settings;
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    if (bucket != nullptr) {
        settings.bucketName = bucket->bucketName.value;
        if (bucket->parent != nullptr) {
            settings.loginTicket = bucket->parent->loginTicket.value;
            settings.computerName = bucket->parent->computerName.value;
        }
    }
    settings.vaultGUID = vaultGUID != nullptr ? vaultGUID : "";
    if (job != nullptr) {
        settings.jobName = job->jobName.value;
        settings.retentionPeriod = job->archiveCleanupConfig.archiveDuration.value;
        settings.backupSchedule = job->schedule.interval.value;
    }
    // Set whether or not there is a job: a cleanup over three jobs reports a count of 3 with an
    // empty name, retention 0 and schedule -1.
    settings.jobCount = jobCount;
    settings.machineID = GetMachineKey();
    settings.timestamp = Now();
    return settings;
}

// The count is an output and is set on every path. It stays 1 when a cleanup has no list; an empty
// list gives 0 and a null job.
BackupJobConfig* BackupOperationEvent::GetEventBackupJob(BackupOperation* operation, int& jobCount)
{
    jobCount = 1;
    OperationType type = operation->GetOpType();
    if (type == BlockBackup) {
        auto* run = dynamic_cast<BackupOperationRunBackup*>(operation);
        return run != nullptr ? run->backupJobConfig : nullptr;
    }
    if (type == BackupCleanup || type == BackupOptimization) {
        auto* cleanup = dynamic_cast<BackupOperationGarbageCollection*>(operation);
        if (cleanup == nullptr || cleanup->backupJobList == nullptr) {
            return nullptr;
        }
        jobCount = cleanup->backupJobList->Count();
        return jobCount == 1 ? cleanup->backupJobList->GetFirst() : nullptr;
    }
    return nullptr;
}

void BackupOperationEvent::Send(CorvaneBase* disk, const char* vaultGUID, BackupOperation* operation,
                                const char* category, const char* state, const char* text)
{
    BackupEventPost post;
    if (Prepare(disk, vaultGUID, operation, category, state, text, post)) {
        Post(post);
    }
}

bool BackupOperationEvent::Prepare(CorvaneBase* disk, const char* vaultGUID, BackupOperation* operation,
                                   const char* category, const char* state, const char* text, BackupEventPost& post)
{
    try {
        int jobCount = 1;
        BackupJobConfig* job = GetEventBackupJob(operation, jobCount);
        BackupEventSettings settings = CollectSettings(disk, vaultGUID, job, jobCount);
        // Copies of their own: the texts go to another thread.
        post.document = CStr(BuildDocument(settings, operation->GetEventUUID(), category, text).GetString());
        // Without a running configuration or its parent the proxy stays empty and the event is
        // still prepared.
        BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
        if (bucket != nullptr && bucket->parent != nullptr) {
            post.proxy = CStr(bucket->parent->proxyServer.GetPackedString().GetString());
        }
        post.category = CStr(category);
        post.state = CStr(state);
        return true;
    } catch (CVException& e) {
        // Neither the document nor the proxy text (it may hold a password) goes into the line.
        VELMOR_DEBUG_PRINT(3, "Unable to send %s event (%s): %s", category, state,
                           FormatExceptionBasic(&e).GetString());
        return false;
    }
}

void BackupOperationEvent::Post(const BackupEventPost& post)
{
    // The failure ends here because an event is only a notification. PostQueuedEvents also runs
    // this on a thread of its own, where an escaping exception would end the process.
    try {
        BackupUtil::ReportBackupEvent(post.proxy, post.category, post.state, post.document);
    } catch (CVException& e) {
        VELMOR_DEBUG_PRINT(3, "Unable to send %s event (%s): %s", post.category.GetString(), post.state.GetString(),
                           FormatExceptionBasic(&e).GetString());
    }
}
