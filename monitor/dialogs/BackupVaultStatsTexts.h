// BackupVaultStatsTexts: what the vault statistics dialog shows for a vault's statistics, apart
// from the window: the five label texts, the "compression" (the share of the files' bytes that
// their storage saves) and the query texts of the two pie charts drawn by the chart service.
//
// The chart requests are HTTPS GETs of "/chart" on the chart service's host (a setting:
// SetChartServiceHost) with these queries, 250 by 100 pixels:
//   files: "chs=250x100&chd=t:<cur>,<old>&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000"
//   data:  "chs=250x100&chd=t:<cur>,<old>&cht=pc&chl=Current+Data|Old+Data&chf=bg,s,FFFFFF00&chco=404040,cc0000"
// where <cur> and <old> are each value's share of their sum in whole percent (a sum of 0 or less
// counts as 1).
//
// Threads: any, except that the chart host setting is read and written on the user-interface
// thread.
#pragma once

#include <cstdint>

#include "BackupInfo.h"
#include "CStrMgr.h"

// 100 - stored * 100 / fileBytes (integer division, fileBytes 0 counting as 1), limited to 0..100.
int StorageSavingPercent(int64_t storedBytes, int64_t fileBytes);

CStr FilesChartQuery(const BackupStats& stats, int width = 250, int height = 100);
CStr BlocksChartQuery(const BackupStats& stats, int width = 250, int height = 100);

// "https://<host>/chart?<query>".
CStr ChartUrl(const CStr& query);
// The chart service's host (and port); "chart.googleapis.com" unless set. Tests point it at a
// fake on loopback.
void SetChartServiceHost(const char* host);
CStr GetChartServiceHost();

// The five labels of a finished query, top to bottom (ampersands doubled for the label).
struct BackupVaultStatsLabels {
    CStr currentFiles;
    CStr oldFiles;
    CStr currentStorage;
    CStr oldStorage;
    CStr vaultStorage;
};
BackupVaultStatsLabels BuildBackupVaultStatsLabels(const BackupStats& stats);
