// The relay connector window (CVMGatewayConnector.h).
#include "CVMGatewayConnector.h"

#include <time.h>

#include <mutex>

#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include "CVConfiguration.h"
#include "CVMConfiguration.h"
#include "CVMErrorPanel.h"
#include "CVMGatewayServiceConnectPanel.h"
#include "CVMLoginPanel.h"
#include "CVMProxyDialog.h"
#include "ECCKeyManager.h"
#include "ExceptionMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"
#include "VelmorStringArray.h"
#include "VelmorWebServices.h"
#include "MonitorMessageBox.h"

// Takes the user from account login to the service panel by passing control between a worker
// thread and handlers on the user-interface thread. A login start copies the credentials and runs
// the worker, which posts a completion event; that handler runs the worker a second time to
// connect and join channels, and the outcome comes back as another event. Results travel through
// members and the relay client, while the event's integer carries just the quiet-failure mark.
// Handlers wait for the previous run to end before starting the next. The account keys sit in one
// mutex-guarded store shared by the whole process.
wxDEFINE_EVENT(EVT_GATEWAY_LOGIN_COMPLETED, wxCommandEvent);
wxDEFINE_EVENT(EVT_GATEWAY_CONNECT_SUCCESSFUL, wxCommandEvent);
wxDEFINE_EVENT(EVT_GATEWAY_CONNECT_EXCEPTION, wxCommandEvent);
wxDEFINE_EVENT(EVT_UPDATE_PARTY_LIST, wxCommandEvent);

namespace {

const char kDefaultLoginError[] = "The username or password was incorrect. Please try again.";
const char kNetworkNotFound[] =
    "Corvane failed to detect an Internet connection.\n\nIf you are currently connected, this may be due to a "
    "firewall or network proxy.  If you use a firewall, please configure it to allow outgoing connections by the "
    "Corvane application.  If your network uses an HTTP proxy server, enter the proxy information below.  Clear all "
    "fields below if you do not have an HTTP proxy server.";

std::mutex accountKeysLock;
std::shared_ptr<ECCKeyManager> accountKeys;  // under accountKeysLock

// Set when a connection failure has been shown; cleared by the next successful connect step, so
// a relay that stays down is announced once. Only the worker touches it.
std::atomic<bool> failureAnnounced{false};

// EVT_GATEWAY_CONNECT_EXCEPTION's integer: the failure was announced before, so the window only
// returns to the login without a second box.
const int kQuietFailure = 1;

}  // namespace

// The worker's events are posted with id -1, which is wxID_ANY, so these entries match whatever
// the sender's id. Handlers run from the window's event loop, never on the worker.
wxBEGIN_EVENT_TABLE(CVMGatewayConnector, wxFrame)
    EVT_COMMAND(wxID_ANY, EVT_GATEWAY_LOGIN_START, CVMGatewayConnector::OnLoginStart)
        EVT_COMMAND(wxID_ANY, EVT_GATEWAY_LOGIN_COMPLETED, CVMGatewayConnector::OnLoginCompleted)
            EVT_COMMAND(wxID_ANY, EVT_GATEWAY_CONNECT_SUCCESSFUL, CVMGatewayConnector::OnGatewayConnect)
                EVT_COMMAND(wxID_ANY, EVT_GATEWAY_CONNECT_EXCEPTION, CVMGatewayConnector::OnGatewayConnectException)
                    EVT_BUTTON(wxID_CANCEL, CVMGatewayConnector::OnCancel) EVT_CLOSE(CVMGatewayConnector::OnClose)
                        wxEND_EVENT_TABLE()

                            CVMGatewayConnector::CVMGatewayConnector(wxWindow* parent, CVGatewayConnection* gateway,
                                                                     ICVMGatewayConnectorHost* host)
    : wxFrame(parent, wxID_ANY, "Corvane Management", wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX),
      AsyncThread("CVMGatewayConnector"), m_Gateway(gateway), m_Host(host)
{
    // Creates the key store now if this process has none yet; the returned share is not needed
    // here.
    AccountKeys();
    CVMConfiguration& settings = m_Host->GetMonitorConfiguration();
    m_LoginPanel = new CVMLoginPanel(this, settings, m_Host->GetUsernamePromptString(), m_Host->GetUsernameString());
    m_ServicePanel = new CVMGatewayServiceConnectPanel(this, m_Gateway, this);
    m_ProgressPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(300, 200), wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* progress = new wxBoxSizer(wxVERTICAL);
    progress->Add(new wxStaticLine(m_ProgressPanel), 0, wxEXPAND);
    m_StatusLabel = CreateStaticText(m_ProgressPanel, wxID_ANY, "", 0, 0, 300);
    progress->Add(m_StatusLabel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    progress->AddSpacer(5);
    m_Gauge = new wxGauge(m_ProgressPanel, wxID_ANY, 100);
    progress->Add(m_Gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    m_ProgressPanel->SetSizer(progress);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(m_LoginPanel, 1, wxEXPAND);
    top->Add(m_ServicePanel, 1, wxEXPAND);
    top->Add(m_ProgressPanel, 0, wxEXPAND);
    SetSizer(top);
    m_LoginPanel->Show();
    m_ServicePanel->Hide();
    m_ProgressPanel->Hide();
    SetDefaultItem(m_LoginPanel->loginButton);
    // A sizer skips hidden windows, so with the other two panels hidden the fitted size, which
    // also becomes the minimum, is that of the login panel.
    Fit();
    SetMinSize(GetSize());
    Centre();
    if (m_Host->DefaultIcon().IsOk()) {
        SetIcon(m_Host->DefaultIcon());
    }

    m_LoginPanel->LoadSettings();

    // The saved proxy has to reach the host's proxy object before the check runs, because
    // RunConnectivityCheck reads its first proxy string from there.
    CStr packed = LoadGatewayProxySetting(settings);
    m_Host->GetProxyServer()->FromPackedString(packed);
    VelmorOnlineCheck::Instance().SetProxyServer(packed);
    RunConnectivityCheck();
}

CVMGatewayConnector::~CVMGatewayConnector()
{
    // Listening and the worker must both end while the members still exist: ExecuteAsyncThread
    // works on the strings, proxy and channel list that are destroyed right after this body. The
    // host is told last, when nothing runs on the window's behalf.
    m_ServicePanel->StopListening();
    ShutdownAndWait();
    if (!m_Gone) {
        m_Gone = true;
        m_Host->OnGatewayConnectorGone(this);
    }
}

std::shared_ptr<ECCKeyManager> CVMGatewayConnector::AccountKeys()
{
    std::lock_guard<std::mutex> scope(accountKeysLock);
    if (!accountKeys) {
        accountKeys = std::make_shared<ECCKeyManager>();
    }
    return accountKeys;
}

void CVMGatewayConnector::ResetAccountKeys()
{
    // The new store is built before the lock is taken. After the swap this local holds the old
    // store, and since locals are destroyed in reverse order, the mutex is released before that
    // share is dropped. A signer still holding its own share keeps the old keys alive.
    std::shared_ptr<ECCKeyManager> fresh = std::make_shared<ECCKeyManager>();
    std::lock_guard<std::mutex> scope(accountKeysLock);
    accountKeys.swap(fresh);
}

// Loops until the network answers or the user gives up. Each round reads the proxy string again
// from the host, so settings accepted in the dialog are what the next round tests. An answer other
// than OK or Cancel repeats the check with unchanged settings.
void CVMGatewayConnector::RunConnectivityCheck()
{
    for (;;) {
        CStr packed = m_Host->GetProxyServer()->GetPackedString();
        bool online = false;
        {
            // The inner block destroys the modal progress window before the proxy dialog can open.
            wxProgressDialog checking("Checking Network", "Checking Network Connectivity...", 100, this,
                                      wxPD_APP_MODAL | wxPD_AUTO_HIDE);
            checking.Update(10);
            online = VelmorOnlineCheck::IsOnlineStatic(packed, nullptr);
            checking.Update(100);
        }
        if (online) {
            VelmorOnlineCheck::Instance().SetProxyServer(packed);
            return;
        }
        CVMProxyDialog dialog(this, "Network Not Found", kNetworkNotFound);
        dialog.proxyString = packed;
        int answer = ShowMonitorModal(dialog);
        if (answer == wxID_OK) {
            m_Host->GetProxyServer()->FromPackedString(dialog.proxyString);
            SaveGatewayProxySetting(m_Host->GetMonitorConfiguration(), dialog.proxyString);
        } else if (answer == wxID_CANCEL) {
            // The check runs inside the constructor, so the window cannot end itself here; the
            // flag lets the host ask through ExitChosen afterwards.
            m_ExitChosen = true;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Login and connect steps

void CVMGatewayConnector::ShowProgress(const char* status)
{
    m_StatusLabel->SetLabel(status);
    m_Gauge->Pulse();
    m_ProgressPanel->Show();
    // The login panel stays visible but disabled, so its fields cannot be changed while a step is
    // under way; BackToLogin or a failed login enables it again.
    m_LoginPanel->Enable(false);
    Fit();
}

void CVMGatewayConnector::BackToLogin()
{
    m_ProgressPanel->Hide();
    m_ServicePanel->StopListening();
    m_ServicePanel->Hide();
    m_LoginPanel->Show();
    m_LoginPanel->Enable(true);
    SetDefaultItem(m_LoginPanel->loginButton);
    Fit();
}

void CVMGatewayConnector::Post(wxEventType type, int value)
{
    // AddPendingEvent queues a copy of the event and returns at once, which is what allows the
    // worker to call this with a local event.
    wxCommandEvent event(type, -1);
    event.SetInt(value);
    GetEventHandler()->AddPendingEvent(event);
}

void CVMGatewayConnector::OnLoginStart(wxCommandEvent&)
{
    // A second login start during a running step is dropped; going on would replace the strings
    // and proxy the worker is reading.
    if (AsyncThreadRunning()) {
        return;
    }
    ShowProgress("Verifying Account Information...");
    // The worker reads these copies instead of the panel's fields or the host's proxy object,
    // which belong to the user-interface thread.
    m_AccountName = m_LoginPanel->accountName;
    m_Password = m_LoginPanel->password;
    m_Proxy = std::make_unique<ConfigProxyServer>(*m_Host->GetProxyServer(), false);
    m_PackedProxy = m_Proxy->GetPackedString();
    WaitForAsyncShutdown();
    // The mode is set after the old run has ended and before the new one starts, since
    // ExecuteAsyncThread picks its step from it.
    m_WorkerMode = kLogin;
    StartAsyncThread(false);
}

void CVMGatewayConnector::ExecuteAsyncThread()
{
    if (m_WorkerMode == kLogin) {
        AsyncLogin();
    } else {
        AsyncGatewayConnect();
    }
}

void CVMGatewayConnector::AsyncLogin()
{
    // Preset so that a refusal for which the service call fills in no message still shows a
    // readable text.
    m_LoginError = kDefaultLoginError;
    // Keys of an account logged in before must not sign for this one.
    ResetAccountKeys();
    std::shared_ptr<ECCKeyManager> keys = AccountKeys();
    bool subAccount = false;
    CStr ticket = CVWebServices::GetLoginTicket("", m_AccountName, m_Password, subAccount, m_Proxy.get(), &m_LoginError,
                                                nullptr, static_cast<int64_t>(time(nullptr)), false, nullptr, nullptr,
                                                false, 0, keys.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!ticket.IsEmpty()) {
        m_Gateway->SetProxy(m_PackedProxy);
        m_Gateway->SetLoginTicket(ticket);
    } else {
        // An empty ticket is how failure reaches OnLoginCompleted. Clearing it matters after an
        // earlier successful login, whose leftover ticket would otherwise look like success.
        m_Gateway->SetLoginTicket("");
    }
    Post(EVT_GATEWAY_LOGIN_COMPLETED);
}

void CVMGatewayConnector::OnLoginCompleted(wxCommandEvent&)
{
    // Several channels' failed hellos ask for one reconnect each; one connect step serves them
    // all, and waiting for it here would hold the window still for its six attempts.
    if (m_WorkerMode == kConnect && AsyncThreadRunning()) {
        return;
    }
    // A reconnect request also arrives here; the ticket from the earlier login is still set, so it
    // goes straight to the connect step without asking for the password.
    if (m_Gateway->GetLoginTicket().IsEmpty()) {
        WaitForAsyncShutdown();
        m_ProgressPanel->Hide();
        m_LoginPanel->Enable(true);
        Fit();
        CVMErrorPanel::ShowModalDialog(nullptr, "Login Error", "Unable to log in", m_LoginError, m_LoginError, nullptr,
                                       ExceptionError);
        return;
    }
    ShowProgress("Connecting to Gateway...");
    WaitForAsyncShutdown();
    m_WorkerMode = kConnect;
    StartAsyncThread(false);
}

// Makes up to six attempts with 500 ms between them, so a relay that stays down adds 5 x 500 =
// 2500 ms of pauses to the time the attempts take. The key list is read once, before the first
// attempt, and serves them all.
void CVMGatewayConnector::AsyncGatewayConnect()
{
    std::unique_ptr<VelmorStringArray> keys(AccountKeys()->GetPublicKeys());
    for (int attempt = 1;; ++attempt) {
        try {
            m_Gateway->Connect();
            // Turns a connect that returned without a connection into an exception, so both kinds
            // of failure share the retry path below.
            if (!m_Gateway->IsConnected()) {
                CV_THROW(xGatewayTransport, "Connection to gateway failed.");
            }
            // Collected in a local list that starts empty on each attempt: if the third join
            // throws, the first two addresses are discarded and m_JoinedChannels keeps its
            // previous content.
            std::vector<CVGatewayAddress> joined;
            for (int i = 0; i < keys->Count(); ++i) {
                CStr name = CVGatewayConnection::ChannelNameForPublicKey(*keys->GetAt(i));
                joined.push_back(m_Gateway->JoinChannel(name));
            }
            // The services' challenges are signed together with this monitor's own address.
            CVGatewayAddress self;
            if (!m_Gateway->GetOwnAddress(self)) {
                m_Gateway->LearnOwnAddress();
            }
            m_JoinedChannels = joined;
            failureAnnounced = false;
            Post(EVT_GATEWAY_CONNECT_SUCCESSFUL);
            return;
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "AsyncGatewayConnect");
            if (attempt < kConnectAttempts) {
                VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Connecting to the gateway, attempt %d", attempt);
                // A false result means the pause did not run its course; the worker then leaves
                // without posting, and no handler is called for this step.
                if (!BackgroundSleepMs(kConnectRetryDelayMs)) {
                    return;
                }
                continue;
            }
            // The caught exception ends with this block, so a copy is kept for the handler to
            // show.
            m_LastFailure = std::make_unique<CVException>(e);
            // The exchange returns the previous value. With the relay down for two connect steps
            // in a row, the first posts 0 and gets a box, the second posts 1 and stays quiet; a
            // success in between resets this.
            Post(EVT_GATEWAY_CONNECT_EXCEPTION, failureAnnounced.exchange(true) ? kQuietFailure : 0);
            return;
        }
    }
}

void CVMGatewayConnector::OnGatewayConnect(wxCommandEvent&)
{
    // Once the worker has ended, the channel list can be read without a lock.
    WaitForAsyncShutdown();
    m_ProgressPanel->Hide();
    m_ServicePanel->StartUpdatingOnChannels(m_JoinedChannels);
    m_LoginPanel->Hide();
    m_ServicePanel->Show();
    SetDefaultItem(m_ServicePanel->connectButton);
    Fit();
}

void CVMGatewayConnector::OnGatewayConnectException(wxCommandEvent& event)
{
    WaitForAsyncShutdown();
    BackToLogin();
    // The return to the login has already happened by now, so a quiet failure skips just the log
    // entry and the box.
    if (event.GetInt() == kQuietFailure || !m_LastFailure) {
        return;
    }
    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, *m_LastFailure, "Error connecting to gateway");
    ShowExceptionMessageBox(ExceptionError, *m_LastFailure, "Error connecting to gateway", nullptr);
}

void CVMGatewayConnector::OnCancel(wxCommandEvent&)
{
    m_Host->OnGatewayConnectorCancelled(this);
}

// Handling the close event without Skip or Destroy leaves the window in place; destroying it is up
// to the host, as with Cancel.
void CVMGatewayConnector::OnClose(wxCloseEvent&)
{
    m_Host->OnGatewayConnectorCancelled(this);
}
