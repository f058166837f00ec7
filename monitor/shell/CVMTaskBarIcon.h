// CVMTaskBarIcon: the monitor's icon in the desktop's system tray. A click or double click opens
// the activity window; the context menu offers the activity window, the configuration and
// "Exit". Before the application creates it, WaitForTaskbarArea waits (about a minute at most)
// for a tray manager, found by the X11 system-tray convention: the owner of the selection
// "_NET_SYSTEM_TRAY_S<screen>". The icon is created whatever the wait found.
//
// Threads: the class-wide recursive lock serialises every tray operation, whatever thread calls
// it; the menu and click handlers run on the user-interface thread and hold it while the
// application opens a window or exits.
#pragma once

#include <functional>

#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/string.h>
#include <wx/taskbar.h>

class CorvaneMonitorApp;

// True when a system tray manager runs on the default screen of the toolkit's X display.
bool IsProtocolSupported();

class CVMTaskBarIcon : public wxTaskBarIcon {
public:
    static const int ID_VIEW = 10001;

    // `app` (not owned) receives the menu commands and clicks.
    explicit CVMTaskBarIcon(CorvaneMonitorApp* app);

    // Sleeps 200 ms, then asks every 500 ms until a tray manager answers or 59 s have passed.
    static void WaitForTaskbarArea();
    // For tests: the sleep and the clock of the wait (null: the real ones again).
    static void SetWaitFunctionsForTesting(std::function<void(int)> sleepMs, std::function<long()> nowSeconds);

    // Keeps copies and shows the icon with the tooltip.
    bool SetIconSafe(const wxIcon& icon, const wxString& tooltip);
    const wxIcon& LastIcon() const { return m_Icon; }
    const wxString& LastTooltip() const { return m_Tooltip; }

    // A new menu, owned by the caller (the toolkit deletes it after showing it). Its "Exit"
    // works while a dialog of the window is open too.
    wxMenu* CreatePopupMenu() override;
    void AddMenuItems(wxMenu* menu, bool withExit);

    void OnMenuView(wxCommandEvent& event);
    void OnMenuConfigure(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    void OnLeftButtonDClick(wxTaskBarIconEvent& event);

private:
    CorvaneMonitorApp* m_App;
    wxIcon m_Icon;
    wxString m_Tooltip;

    wxDECLARE_EVENT_TABLE();
};
