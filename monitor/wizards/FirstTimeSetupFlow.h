// The first-time setup wizard's page flow: which page follows the current one, decided from the
// wizard's state when the user presses Next (after the page's data and page-changing handlers
// have run). A rule that reads "as page N" continues with page N's rule without showing it.
//
//   0  (start)                 3
//   3  start, 4 proxy          6 when online, else 4 (the proxy page again)
//   5  storage accounts        9
//   6  account login           5 with storage accounts on record; else 9 when the account has
//                              online disks (fetches the list once); else 10
//   9  existing disks          10 when creating a disk; else by layout: 1 gives 12; 2, 3, 4 give
//                              13 when the password check fails, else 8; others 8
//   10 create disk             11 with its own password, else 8
//   11, 12, 13 passwords       8
//   8  usage                   backup on: 19 when the backup disk holds computer backups, else
//                              14; backup off: as 19
//   19 existing backups        14 when the backup disk starts or continues a backup; else as 14
//   14 backup schedule         15 with a network drive; else as 15
//   15 network drive           17 with sync; else 21
//   17 sync                    21
//   21 completion              0 (the last page)
// Any other id throws CVException xAssertFailed "0 && currentPage".
//
// Threads: user-interface thread only (the decision may ask the service).
#pragma once

class SetupWizardState;

int FirstTimeSetupNextPage(int currentPage, SetupWizardState& state);
