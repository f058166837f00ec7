// VelmorTestSuite: the program's built-in self-check ("--test"): a short run of platform checks
// whose results are debug lines, so it is run with "-d" to see them in the debug log. It is not
// a test of this system's behaviour; the unit tests are.
#pragma once

// The whole run; never throws. A failure ends the run with the report "Exception during test"
// at debug level 2 and above.
void RunTestSuite();
// The enumeration of mounted volumes: nothing to check on this platform.
void RunVolumeEnumerationTest();
// For each path of a fixed list, whether its parent volume is mounted, one debug line each.
void RunPathChecker();
