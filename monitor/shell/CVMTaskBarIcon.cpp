// CVMTaskBarIcon: the tray icon and the wait for a tray manager (CVMTaskBarIcon.h).
#include "CVMTaskBarIcon.h"

#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <wx/utils.h>

#include "CorvaneMonitorApp.h"
#include "VFastMutex.h"

// GLib's signal connection, through which the desktop's menu item reports its choice (the
// toolkit's headers are not installed here).
extern "C" unsigned long g_signal_connect_data(void* instance, const char* signal, void (*handler)(), void* data,
                                              void (*destroyData)(void*, void*), int flags);

namespace {

// Recursive: CreatePopupMenu calls AddMenuItems under the same lock.
VFastMutex& IconLock()
{
    static VFastMutex lock;
    return lock;
}

std::function<void(int)>& SleepFunction()
{
    static std::function<void(int)> sleep;
    return sleep;
}

std::function<long()>& NowFunction()
{
    static std::function<long()> now;
    return now;
}

void SleepMs(int milliseconds)
{
    if (SleepFunction()) {
        SleepFunction()(milliseconds);
    } else {
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
    }
}

long NowSeconds()
{
    return NowFunction() ? NowFunction()() : static_cast<long>(time(nullptr));
}

// The menu's "Exit" as the desktop reports its choice: queued to the icon, whose handler ends the
// application.
void OnExitItemActivated(void*, void* icon)
{
    wxCommandEvent exit(wxEVT_MENU, wxID_EXIT);
    static_cast<CVMTaskBarIcon*>(icon)->AddPendingEvent(exit);
}

}  // namespace

wxBEGIN_EVENT_TABLE(CVMTaskBarIcon, wxTaskBarIcon) EVT_MENU(CVMTaskBarIcon::ID_VIEW, CVMTaskBarIcon::OnMenuView)
    EVT_MENU(wxID_PREFERENCES, CVMTaskBarIcon::OnMenuConfigure) EVT_MENU(wxID_EXIT, CVMTaskBarIcon::OnMenuExit)
        EVT_TASKBAR_LEFT_DCLICK(CVMTaskBarIcon::OnLeftButtonDClick)
            EVT_TASKBAR_LEFT_UP(CVMTaskBarIcon::OnLeftButtonDClick) wxEND_EVENT_TABLE()

                bool IsProtocolSupported()
{
    VAutoMutex lock(&IconLock());
    Display* display = wxGetX11Display();
    if (display == nullptr) {
        return false;
    }
    Screen* screen = DefaultScreenOfDisplay(display);
    if (screen == nullptr) {
        return false;
    }
    char selection[64];
    snprintf(selection, sizeof(selection), "_NET_SYSTEM_TRAY_S%d", XScreenNumberOfScreen(screen));
    XGrabServer(display);
    Atom atom = XInternAtom(display, selection, False);
    Window owner = XGetSelectionOwner(display, atom);
    XUngrabServer(display);
    XFlush(display);
    return owner != None;
}

CVMTaskBarIcon::CVMTaskBarIcon(CorvaneMonitorApp* app) : wxTaskBarIcon(wxTBI_DEFAULT_TYPE), m_App(app) {}

void CVMTaskBarIcon::WaitForTaskbarArea()
{
    SleepMs(200);
    long start = NowSeconds();
    while (!IsProtocolSupported() && NowSeconds() - start <= 59) {
        SleepMs(500);
    }
}

void CVMTaskBarIcon::SetWaitFunctionsForTesting(std::function<void(int)> sleepMs, std::function<long()> nowSeconds)
{
    SleepFunction() = std::move(sleepMs);
    NowFunction() = std::move(nowSeconds);
}

bool CVMTaskBarIcon::SetIconSafe(const wxIcon& icon, const wxString& tooltip)
{
    VAutoMutex lock(&IconLock());
    m_Icon = icon;
    m_Tooltip = tooltip;
    return SetIcon(icon, tooltip);
}

wxMenu* CVMTaskBarIcon::CreatePopupMenu()
{
    VAutoMutex lock(&IconLock());
    auto* menu = new wxMenu();
    AddMenuItems(menu, true);
    // The toolkit drops the choices of a menu that belongs to no dialog while a modal dialog
    // runs, and the tray's menu belongs to none: "Exit" would do nothing whenever a dialog of
    // the window is open. Its choice is therefore taken from the desktop's menu item itself,
    // and the toolkit's own event for it (when it sends one) is stopped at the menu, so that
    // the exit is asked for once.
    if (wxMenuItem* exit = menu->FindItem(wxID_EXIT)) {
        g_signal_connect_data(exit->GetMenuItem(), "activate", reinterpret_cast<void (*)()>(&OnExitItemActivated), this,
                              nullptr, 0);
        menu->Bind(wxEVT_MENU, [](wxCommandEvent&) {}, wxID_EXIT);
    }
    return menu;
}

void CVMTaskBarIcon::AddMenuItems(wxMenu* menu, bool withExit)
{
    VAutoMutex lock(&IconLock());
    menu->Append(ID_VIEW, "&View Activity Monitor");
    menu->AppendSeparator();
    menu->Append(wxID_PREFERENCES, "Configure");
    if (withExit) {
        menu->AppendSeparator();
        menu->Append(wxID_EXIT, "Exit");
    }
}

void CVMTaskBarIcon::OnMenuView(wxCommandEvent&)
{
    VAutoMutex lock(&IconLock());
    m_App->ShowMainFrame();
}

void CVMTaskBarIcon::OnMenuConfigure(wxCommandEvent&)
{
    VAutoMutex lock(&IconLock());
    m_App->ShowConfiguration();
}

void CVMTaskBarIcon::OnMenuExit(wxCommandEvent&)
{
    VAutoMutex lock(&IconLock());
    m_App->Exit(false);
}

void CVMTaskBarIcon::OnLeftButtonDClick(wxTaskBarIconEvent&)
{
    VAutoMutex lock(&IconLock());
    m_App->ShowMainFrame();
}
