// MonitorAppServices: what the monitor's shared dialogs ask of the monitor's application object.
// The application object lives in a higher subsystem (the monitor application shell); it
// implements this interface and registers itself with SetMonitorAppServices, so the dialogs
// depend on nothing above them. Tests register a small fake. (The same object receives the debug
// lines and exception reports as the debug sink's IDebugEventSink, registered with
// SetDebugMonitorApp; the error list is fed from there.)
//
// Threads: the registration and every call happen on the user-interface thread.
#pragma once

class CVMConfiguration;
class ConfigProxyServer;

class IMonitorAppServices {
public:
    // The monitor's own settings store, owned by the application object.
    virtual CVMConfiguration& GetMonitorConfiguration() = 0;
    // Asks the main window, when there is one, to request the user's attention.
    virtual void RequestUserAttention() = 0;
    // True while one of the application's windows has the focus of the desktop.
    virtual bool IsApplicationActive() = 0;
    // Opens the application's debug log window.
    virtual void ShowDebugDialog() = 0;
    // Sets the monitor's own debug level and hands it on to the connected service.
    virtual void SetDebugLevel(int level) = 0;
    // True when the connected service's active settings have debug mode on.
    virtual bool IsServiceDebugModeEnabled() = 0;
    // The monitor's own proxy settings, owned by the application object.
    virtual ConfigProxyServer* GetProxyServer() = 0;
    // The label of the account-name field of login prompts.
    virtual const char* GetUsernamePromptString() = 0;
    // The name of the service chosen at the relay gateway; empty when the monitor reached its
    // service directly.
    virtual const char* GetGatewayServiceName() const { return ""; }
    // The login ticket of the monitor's relay connection; empty when there is none.
    virtual const char* GetGatewayLoginTicket() const { return ""; }
    // Asks for the service's events quickly for a while, so that the configuration change a
    // manager call makes the service report reaches the windows soon. The default does nothing.
    virtual void PollFast() {}
    // Erases the connected service's configuration (the service keeps a backup copy of it).
    // Throws CVException when it could not; the default, with no service behind it, throws
    // xServiceNotRunning.
    virtual void ClearServiceConfiguration();
    // Switches the process's desktop notices on or off (they follow "sendGrowlNotifications" of
    // the configuration the user applied). The default does nothing.
    virtual void EnableDesktopNotices(bool enable) { (void)enable; }
    // A dialog's call found the service's manager handle stolen (another monitor took the
    // service over): the application drops its manager and shows the taken-over state.
    virtual void InvalidateStolenManager() {}
    // A dialog's call lost the connection to the service: the application drops its manager
    // handle and reconnects (quiet: no message; force: even while a dialog is open).
    virtual void InvalidateManagerHandle(bool quiet, bool force)
    {
        (void)quiet;
        (void)force;
    }

protected:
    ~IMonitorAppServices() = default;
};

// Registers the application object (null: none) and returns the one it replaced. The caller
// keeps ownership and unregisters before destroying it.
IMonitorAppServices* SetMonitorAppServices(IMonitorAppServices* services);
// The registered application object, or null when none is registered (a dialog then does
// without the service it wanted).
IMonitorAppServices* GetMonitorAppServices();
