// The vault statistics dialog's texts; see BackupVaultStatsTexts.h.
#include "BackupVaultStatsTexts.h"

#include "VelmorStringUtil.h"

namespace {

// Turns a BackupStats into label texts and into the queries of two pie charts. Each chart function
// hands its format and a pair of sizes to ChartQuery, which reduces the pair to percentages
// through Shares; ChartUrl then puts the query behind the host held here. The labels come from the
// same statistics but do not depend on the host, which is the only state kept between calls.
CStr g_ChartServiceHost("chart.googleapis.com");

// Each value's share of the two in whole percent, as the chart service takes it.
void Shares(int64_t first, int64_t second, int& firstShare, int& secondShare)
{
    int64_t total = first + second;
    // Prevents a division by zero: two values of 0 give the shares 0 and 0.
    if (total <= 0) {
        total = 1;
    }
    // Multiplying first keeps the integer division from dropping the fraction too early. Both
    // shares round down, so they need not add up to 100: 1 and 2 give 33 and 66.
    firstShare = static_cast<int>(first * 100 / total);
    secondShare = static_cast<int>(second * 100 / total);
}

CStr ChartQuery(const char* format, int64_t first, int64_t second, int width, int height)
{
    int firstShare = 0;
    int secondShare = 0;
    Shares(first, second, firstShare, secondShare);
    CStr query;
    // The format must hold four %d in exactly this order, since the arguments are matched by
    // position.
    query.Format(format, width, height, firstShare, secondShare);
    return query;
}

}  // namespace

int StorageSavingPercent(int64_t storedBytes, int64_t fileBytes)
{
    if (fileBytes == 0) {
        fileBytes = 1;
    }
    // 300 bytes stored for 1000 bytes of files give 100 - 30 = 70. The quotient rounds down, so
    // the saving rounds up: 999 of 1000 still gives 1. With nothing stored and no files the result
    // is 100.
    int64_t saving = 100 - (storedBytes * 100 / fileBytes);
    if (saving > 100) {
        return 100;
    }
    // Storage can exceed the files' own size: 1200 bytes for 1000 would give -20 and is reported
    // as 0.
    if (saving < 0) {
        return 0;
    }
    return static_cast<int>(saving);
}

CStr FilesChartQuery(const BackupStats& stats, int width, int height)
{
    return ChartQuery("chs=%dx%d&chd=t:%d,%d&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000",
                      stats.currentBackupTotalSize, stats.oldBackupTotalSize, width, height);
}

CStr BlocksChartQuery(const BackupStats& stats, int width, int height)
{
    return ChartQuery("chs=%dx%d&chd=t:%d,%d&cht=pc&chl=Current+Data|Old+Data&chf=bg,s,FFFFFF00&chco=404040,cc0000",
                      stats.currentBackupBlockSize, stats.oldBackupBlockSize, width, height);
}

CStr ChartUrl(const CStr& query)
{
    CStr url;
    url.Format("https://%s/chart?%s", g_ChartServiceHost.GetString(), query.GetString());
    return url;
}

void SetChartServiceHost(const char* host)
{
    g_ChartServiceHost = host != nullptr ? host : "";
}

CStr GetChartServiceHost()
{
    return g_ChartServiceHost;
}

BackupVaultStatsLabels BuildBackupVaultStatsLabels(const BackupStats& stats)
{
    BackupVaultStatsLabels labels;
    labels.currentFiles.Format("Total size of current files: %s (%s files)",
                               FormatFileSize(stats.currentBackupTotalSize, false).GetString(),
                               Commatize(stats.currentBackupFiles).GetString());
    // A wx label takes a single ampersand as the mark of a shortcut key; the doubled one is
    // displayed as one.
    labels.oldFiles.Format("Total size of deleted && updated files: %s (%s files)",
                           FormatFileSize(stats.oldBackupTotalSize, false).GetString(),
                           Commatize(stats.oldBackupFiles).GetString());
    labels.currentStorage.Format("Total storage used for current files: %s (%d%% compression)",
                                 FormatFileSize(stats.currentBackupBlockSize, false).GetString(),
                                 StorageSavingPercent(stats.currentBackupBlockSize, stats.currentBackupTotalSize));
    labels.oldStorage.Format("Total storage used for deleted && updated files: %s (%d%% compression)",
                             FormatFileSize(stats.oldBackupBlockSize, false).GetString(),
                             StorageSavingPercent(stats.oldBackupBlockSize, stats.oldBackupTotalSize));
    // garbageSize counts only in this total, so the vault's saving can be below that of both lines
    // above. Blocks of 300 and 200 with 100 of garbage, for files of 1000 and 1000, give 600 of
    // 2000, hence 70, where the two lines show 70 and 80.
    int64_t vaultStored = stats.currentBackupBlockSize + stats.oldBackupBlockSize + stats.garbageSize;
    labels.vaultStorage.Format("Total storage used by Backup Vault: %s (%d%% compression)",
                               FormatFileSize(vaultStored, false).GetString(),
                               StorageSavingPercent(vaultStored, stats.currentBackupTotalSize + stats.oldBackupTotalSize));
    return labels;
}
