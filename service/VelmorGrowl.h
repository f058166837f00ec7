// VelmorGrowl: the process-wide desktop-notification component. The monitor hands it short
// notices (a warning or error was reported, a backup started or ended) and switches it on and off
// from the setting "sendGrowlNotifications". VelmorGrowlUnix shows a notice through libnotify,
// which asks the session's notification daemon (org.freedesktop.Notifications) to show it.
//
// Showing is best effort: without a session bus or a notification daemon, or when the daemon
// refuses, the notice is dropped with a debug line and the caller carries on. Nothing here waits
// for the user.
//
// Threads: the monitor's user-interface thread only; the singleton is made on first use without
// a lock and lives until the process ends.
#pragma once

#include "CStrMgr.h"

class VelmorGrowl {
public:
    // The singleton, made (as a VelmorGrowlUnix) on the first call.
    static VelmorGrowl* Instance();
    // For tests: makes `stand` (not owned; null: none) what Instance() answers, returns the one
    // it answered before (null when none was made yet). The test restores it before `stand` goes.
    static VelmorGrowl* SetInstanceForTesting(VelmorGrowl* stand);

    // The monitor's entry: an enabled component hands the notice to OnNotify; a disabled one
    // drops it. The priority is passed on unread.
    virtual void Notify(CStr title, CStr text, CStr category, int priority);
    // Shows one notice on the desktop.
    virtual void OnNotify(CStr title, CStr text, CStr category, int priority) = 0;
    virtual ~VelmorGrowl() = default;

    void Enable(bool enable) { m_Enabled = enable; }
    bool IsEnabled() const { return m_Enabled; }

protected:
    VelmorGrowl() = default;

private:
    static VelmorGrowl* instance;
    bool m_Enabled = true;
};

class VelmorGrowlUnix : public VelmorGrowl {
public:
    // Registers the program with libnotify as "Corvane".
    VelmorGrowlUnix();

    // A notice shown for 3 s with normal urgency and the given category, without an icon. A
    // failed show is dropped with a debug line at level 4.
    void OnNotify(CStr title, CStr text, CStr category, int priority) override;

private:
    bool m_Initialised;
};
