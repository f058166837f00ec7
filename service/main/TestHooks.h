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
//
// A release build never reads them.
#pragma once

void ApplyTestHooksFromEnvironment();
