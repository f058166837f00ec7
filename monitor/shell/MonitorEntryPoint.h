// The monitor's entry table for the process entry (ServiceProcess.h): the toolkit's main loop
// with CorvaneMonitorApp, the error box without an application, and the end of the loop after
// a stopping signal. The program registers it with SetMonitorEntry.
#pragma once

#include "ServiceProcess.h"

const MonitorEntry* CorvaneMonitorEntry();
