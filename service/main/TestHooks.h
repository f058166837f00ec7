// Test builds only: the program's settings that tests of the running program (and the local
// run command) point at their own servers and folders, taken from the environment:
//
//   CORVANE_TEST_SERVICE_HOSTS   "host:port" for every service of the maker (the local fakes)
//   CORVANE_TEST_AUTHORITY       a PEM file of the test certificate authorities to trust
//   CORVANE_TEST_SYSTEM_DATA     the folder used in place of the system data folder
//   CORVANE_TEST_CACHE           the folder used in place of the common cache folder
//   CORVANE_TEST_S3_HOST         "host:port" of the S3 storage (the local object store)
//   CORVANE_TEST_NO_RELAY        "1": the set-up has no relay server; the service never tries one,
//                                and every disk it is given sends its files straight to the storage
//   CORVANE_TEST_MONITOR         "1": a stand-in monitor for standalone runs, whose loop waits
//                                for a stopping signal and whose error box is a line on stderr
//   CORVANE_TEST_MONITOR_ACTIVITY a file to which the monitor's main window appends one line per
//                                change it shows (title, menus, backup lines, operations shown and done)
//   CORVANE_TEST_STORAGE_CALLS   a file that, while it exists, gets two lines for every request to
//                                the S3 storage of CORVANE_TEST_S3_HOST: "<n> sent <verb> <path>"
//                                just before it goes out and "<n> answered|failed <verb> <path>"
//                                when it has ended, n counting the requests logged by this process
//                                from 1. The program never makes it: a test arms the log (and the
//                                kill below) by making the file when the calls it wants to see begin
//   CORVANE_TEST_KILL_AT_STORAGE_CALL "<n> sent" or "<n> answered": the program kills itself with
//                                SIGKILL right after logging that line, so a test of the running
//                                program can cut it before a storage call or between its answer
//                                and anything the program does with it
//   CORVANE_TEST_QUEUE_COUNT     a file that always holds the number of operations in the write-back
//                                queue of the disk whose queue changed last, with a line end (written
//                                anew, never half), so a test can wait until the queue is empty
//
// A release build never reads them.
#pragma once

void ApplyTestHooksFromEnvironment();
