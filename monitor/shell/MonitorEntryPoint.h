// The monitor's side of the program's entry: the toolkit's main loop with CorvaneMonitorApp, the
// error box without an application, and the end of the loop after a stopping signal. The program
// puts these in the process entry's monitor table; the monitor itself knows nothing of the
// service's code, so what it needs of the process (its run mode, the switch of the desktop
// notices) is handed to it here.
#pragma once

#include <functional>
#include <string>

// The process's run modes as the program's entry numbers them.
const int kMonitorRunModeMonitor = 2;
const int kMonitorRunModeStandalone = 3;

// Runs the monitor's main loop; `runMode` is the process's run mode as the entry decided it.
int RunMonitorLoop(int argc, char** argv, int runMode);
void ShowMonitorErrorBox(const char* caption, const char* text);
// Safe on any thread: queues the end of the loop on the user-interface thread.
void EndMonitorLoopAfterSignal(int signal);
// Switches this process's desktop notices as the settings ask (null: nothing to switch).
void SetMonitorDesktopNoticeSwitch(std::function<void(bool)> enable);
// Hands the main window's desktop notices (title, message, name, priority) to this process's
// notification component (null: they are dropped).
// In the standalone run mode the monitor reaches the service of its own process through a
// transport that `make` returns (a new one, which the monitor's process-wide transport then owns)
// instead of a service chosen through the relay.
class VXRTransport;
void SetMonitorLocalServiceTransport(std::function<VXRTransport*()> make);
// The settings file the process was told to use instead of the default one (empty: the
// default); the monitor loads that file when it sets a service without settings up.
void SetMonitorSettingsPathOverride(const char* path);
// Test builds: hands every change the main window shows to `observe` (CVMFrame::SetActivityObserver).
void SetMonitorActivityObserver(std::function<void(const std::string&)> observe);
void SetMonitorDesktopNotifier(std::function<void(const char*, const char*, const char*, int)> notify);
