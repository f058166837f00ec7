// CVMGatewayConnector: the monitor's first window when it reaches its services through the relay.
// It makes sure the Internet can be reached (offering the proxy settings when it cannot), takes
// the account login (CVMLoginPanel), logs in to the account service for a relay ticket and the
// account's keys, connects the relay client, joins one channel per public key and learns its own
// relay address (which the answers to the services' challenges name), and then shows
// the service connect panel (CVMGatewayServiceConnectPanel) on which the user picks a service.
// Closing or cancelling it ends the monitor.
//
//   Login --Login pressed--> Verifying (worker mode 0) --no ticket: "Login Error"--> Login
//                                  | ticket
//                                  v
//                            Connecting (worker mode 1) --6 failed attempts: one error box--> Login
//                                  | channels joined
//                                  v
//                            Choosing (service connect panel) --a hello cannot be sent--> Connecting
//
// The account's keys live in one store for the process (AccountKeys); each login starts it
// afresh, so keys of an account logged in earlier in the run cannot be used for the next one,
// and the one private key the matchmaker signs with is always the current account's.
//
// Threads: the user-interface thread builds the window, runs the connectivity check (blocking,
// inside the constructor) and every handler. The worker ("CVMGatewayConnector") runs one step at
// a time; it writes the relay client's ticket, the joined channels and the stored failure before
// it posts the event that reads them, and the user-interface thread leaves them alone while the
// worker runs (the login panel is disabled meanwhile).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/panel.h>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CVException.h"
#include "CVGatewayConnection.h"

class CVMConfiguration;
class CVMGatewayServiceConnectPanel;
class CVMLoginPanel;
class CVStaticText;
class ConfigProxyServer;
class ECCKeyManager;

wxDECLARE_EVENT(EVT_GATEWAY_LOGIN_COMPLETED, wxCommandEvent);
wxDECLARE_EVENT(EVT_GATEWAY_CONNECT_SUCCESSFUL, wxCommandEvent);
wxDECLARE_EVENT(EVT_GATEWAY_CONNECT_EXCEPTION, wxCommandEvent);
wxDECLARE_EVENT(EVT_UPDATE_PARTY_LIST, wxCommandEvent);

// What the connector needs of the application object. User-interface thread.
class ICVMGatewayConnectorHost {
public:
    virtual CVMConfiguration& GetMonitorConfiguration() = 0;
    // The monitor's proxy settings; the connector loads the saved relay proxy into them.
    virtual ConfigProxyServer* GetProxyServer() = 0;
    virtual const char* GetUsernamePromptString() = 0;
    virtual const char* GetUsernameString() = 0;
    virtual const wxIcon& DefaultIcon() const = 0;
    // The chosen service's name, then (with the transport already pointed at it) the choice.
    virtual void SetGatewayServiceName(const char* name) = 0;
    virtual void OnGatewayServiceChosen() = 0;
    // Close, Cancel or Exit: the host destroys the window and ends the monitor.
    virtual void OnGatewayConnectorCancelled(class CVMGatewayConnector* connector) = 0;
    // The window is being deleted (by the host or by the toolkit at its end).
    virtual void OnGatewayConnectorGone(class CVMGatewayConnector* connector) = 0;

protected:
    ~ICVMGatewayConnectorHost() = default;
};

class CVMGatewayConnector : public wxFrame, public AsyncThread {
public:
    enum WorkerMode { kLogin = 0, kConnect = 1 };
    static const int kConnectAttempts = 6;
    static const int kConnectRetryDelayMs = 500;

    // Builds the window, loads the login settings, applies the saved proxy and runs the
    // connectivity check before it returns (the check's "Exit" sets ExitChosen and leaves the
    // ending to the host). Neither the relay client nor the host is owned.
    CVMGatewayConnector(wxWindow* parent, CVGatewayConnection* gateway, ICVMGatewayConnectorHost* host);
    // Stops the service connect panel's listening and the worker, and waits for both.
    ~CVMGatewayConnector() override;

    // The account key store of the process (created on first use, never freed). A share, so a
    // signer keeps the store it started with while a new login replaces it.
    static std::shared_ptr<ECCKeyManager> AccountKeys();
    // Replaces the store by an empty one (each login).
    static void ResetAccountKeys();

    void OnLoginStart(wxCommandEvent& event);
    void OnLoginCompleted(wxCommandEvent& event);
    void OnGatewayConnect(wxCommandEvent& event);
    void OnGatewayConnectException(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    bool ExitChosen() const { return m_ExitChosen; }
    ICVMGatewayConnectorHost* Host() const { return m_Host; }
    CVMLoginPanel* GetLoginPanel() const { return m_LoginPanel; }
    CVMGatewayServiceConnectPanel* GetServicePanel() const { return m_ServicePanel; }
    wxPanel* GetProgressPanel() const { return m_ProgressPanel; }
    CVStaticText* GetStatusLabel() const { return m_StatusLabel; }
    // The channels joined by the last successful connect step (user-interface thread, while
    // the worker does not run).
    const std::vector<CVGatewayAddress>& JoinedChannels() const { return m_JoinedChannels; }

protected:
    void ExecuteAsyncThread() override;

private:
    void RunConnectivityCheck();
    void AsyncLogin();
    void AsyncGatewayConnect();
    void ShowProgress(const char* status);
    void BackToLogin();
    void Post(wxEventType type, int value = 0);

    CVGatewayConnection* m_Gateway;
    ICVMGatewayConnectorHost* m_Host;
    CVMLoginPanel* m_LoginPanel = nullptr;
    CVMGatewayServiceConnectPanel* m_ServicePanel = nullptr;
    wxPanel* m_ProgressPanel = nullptr;
    CVStaticText* m_StatusLabel = nullptr;
    wxGauge* m_Gauge = nullptr;
    std::vector<CVGatewayAddress> m_JoinedChannels;
    CStr m_LoginError;
    std::atomic<int> m_WorkerMode{kLogin};
    std::unique_ptr<CVException> m_LastFailure;
    // Copies the worker uses, taken on the user-interface thread before each start.
    CStr m_AccountName;
    CStr m_Password;
    std::unique_ptr<ConfigProxyServer> m_Proxy;
    CStr m_PackedProxy;
    bool m_ExitChosen = false;
    bool m_Gone = false;

    wxDECLARE_EVENT_TABLE();
};
