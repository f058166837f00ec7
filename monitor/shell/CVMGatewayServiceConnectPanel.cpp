// The service connect panel of the relay connector (CVMGatewayServiceConnectPanel.h).
#include "CVMGatewayServiceConnectPanel.h"

#include <time.h>

#include <mutex>

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "CVMGatewayConnector.h"
#include "ECCKeyManager.h"
#include "MonitorMessageBox.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"

namespace {

// Keeps the monitor's list of relay services current and hands the one the user picks to the
// connector's host. A background loop sends hellos, and the replies arrive in OnGatewayMessage,
// which updates m_Parties and posts an event without data. The window then reads m_Parties again,
// as it also does on each tick while a channel is joined, so the list box follows that one shared
// list. Channels must be stored before the timer and the loop start, and the message handler must
// be unregistered before the loop is stopped. The clock declared here stamps services when they
// are heard and decides when they have been silent too long.
std::mutex clockLock;
std::function<int64_t()> testClock;  // under clockLock

}  // namespace

// The party-list event is matched with wxID_ANY because OnGatewayMessage creates it with id -1.
// Selecting and deselecting share one handler, which works from the list's state and not from the
// event.
wxBEGIN_EVENT_TABLE(CVMGatewayServiceConnectPanel, wxPanel) EVT_TIMER(CVMGatewayServiceConnectPanel::ID_TIMER,
                                                                      CVMGatewayServiceConnectPanel::OnTimer)
    EVT_LIST_ITEM_SELECTED(CVMGatewayServiceConnectPanel::ID_LIST, CVMGatewayServiceConnectPanel::OnSelectionChanged)
        EVT_LIST_ITEM_DESELECTED(CVMGatewayServiceConnectPanel::ID_LIST,
                                 CVMGatewayServiceConnectPanel::OnSelectionChanged)
            EVT_LIST_ITEM_ACTIVATED(CVMGatewayServiceConnectPanel::ID_LIST, CVMGatewayServiceConnectPanel::OnActivate)
                EVT_BUTTON(wxID_OK, CVMGatewayServiceConnectPanel::OnConnect)
                    EVT_COMMAND(wxID_ANY, EVT_UPDATE_PARTY_LIST, CVMGatewayServiceConnectPanel::OnUpdatePartyList)
                        EVT_TEXT(CVMGatewayServiceConnectPanel::ID_SEARCH,
                                 CVMGatewayServiceConnectPanel::OnFilterChange) wxEND_EVENT_TABLE()

                            CVMGatewayServiceConnectPanel::CVMGatewayServiceConnectPanel(wxWindow* parent,
                                                                                         CVGatewayConnection* gateway,
                                                                                         CVMGatewayConnector* connector)
    : wxPanel(parent, ID_PANEL, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      AsyncThread("GatewayServiceConnectPanel"), m_Gateway(gateway), m_Connector(connector), m_Timer(this, ID_TIMER)
{
    // The controls are children of this panel and the sizer is handed to it at the end, so
    // wxWidgets destroys them with the panel; the raw member pointers need no delete.
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "Select a server to connect to:"), 0, wxEXPAND | wxALL, 10);
    listBox = new CVMGatewayServiceListBox(this, ID_LIST);
    listBox->SetMinSize(wxSize(500, 300));
    listBox->SetData(m_Parties.Snapshot());
    top->Add(listBox, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);

    auto* search = new wxBoxSizer(wxHORIZONTAL);
    search->Add(new wxStaticText(this, wxID_ANY, "Search:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    searchField = new wxTextCtrl(this, ID_SEARCH);
    search->Add(searchField, 1, wxEXPAND);
    top->Add(search, 0, wxEXPAND | wxALL, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    connectButton = new wxButton(this, wxID_OK, "Connect");
    connectButton->SetDefault();
    // OnSelectionChanged enables it once a service row is selected.
    connectButton->Enable(false);
    buttons->Add(connectButton, 0, wxALL, 5);
    // No handler here: the cancel reaches the connector, which ends the monitor.
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(buttons, 0, wxEXPAND | wxRIGHT | wxBOTTOM, 5);
    SetSizer(top);
}

// The hello loop and the message handler use this object's members, so both must be ended here,
// while those members still exist.
CVMGatewayServiceConnectPanel::~CVMGatewayServiceConnectPanel()
{
    StopListening();
}

void CVMGatewayServiceConnectPanel::SetClockForTesting(std::function<int64_t()> clock)
{
    std::lock_guard<std::mutex> scope(clockLock);
    testClock = std::move(clock);
}

// Called from the receive thread and the user-interface thread, hence the lock. A test clock runs
// with clockLock held, so it must not call SetClockForTesting itself: the mutex is not recursive
// and the thread would block on itself.
int64_t CVMGatewayServiceConnectPanel::Now()
{
    std::lock_guard<std::mutex> scope(clockLock);
    return testClock ? testClock() : static_cast<int64_t>(time(nullptr));
}

void CVMGatewayServiceConnectPanel::StartUpdatingOnChannels(const std::vector<CVGatewayAddress>& joinedChannels)
{
    // Stored before anything starts: a tick that found no channels would announce a loss, and a
    // first hello round without channels would greet nobody and then wait a full period.
    m_Channels.Replace(joinedChannels);
    m_Gateway->RegisterProtocolHandler(GatewayProtocolMatchmaker, this);
    m_Timer.Start(1000, wxTIMER_CONTINUOUS);
    StartAsyncThread(false);
}

void CVMGatewayServiceConnectPanel::StopListening()
{
    // The handler first: once unregistered it no longer runs, so nothing posts to this window.
    m_Gateway->UnregisterProtocolHandler(GatewayProtocolMatchmaker, this);
    ShutdownAndWait();
    m_Timer.Stop();
}

void CVMGatewayServiceConnectPanel::ShutdownAsyncThread()
{
    m_Wakeup.Post();
    AsyncThread::ShutdownAsyncThread();
}

void CVMGatewayServiceConnectPanel::ExecuteAsyncThread()
{
    while (!AsyncShutdownRequested()) {
        for (const CVGatewayAddress& address : m_Channels.Snapshot()) {
            CVGatewayChannel channel;
            if (!m_Gateway->GetChannel(address, channel)) {
                // The relay client no longer knows this channel, so it is not greeted again. When
                // the last one goes this way, the next OnTimer finds the list empty and reports
                // the loss.
                m_Channels.Remove(address);
                continue;
            }
            // State 1: the monitor is alone on the channel, so nobody would hear the hello.
            if (channel.state != 2) {
                // The channel stays in the list, so the next round looks at its state again.
                continue;
            }
            // The try block sits inside the loop, so a failed send on one channel does not keep
            // the remaining channels from being greeted in this round.
            try {
                CVGatewayMessage hello =
                    m_Gateway->CreateMessage(address, GatewayProtocolMatchmaker, GatewayMessageMatchmaker1, "hello");
                m_Gateway->SendMessage(&hello);
            } catch (CVException& e) {
                e.AddStackTrace(__FILE__, __LINE__, "ExecuteAsyncThread");
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Unable to greet the services of a relay channel");
                // The connector connects and joins the channels again.
                wxCommandEvent reconnect(EVT_GATEWAY_LOGIN_COMPLETED, -1);
                m_Connector->GetEventHandler()->AddPendingEvent(reconnect);
            }
        }
        // A shutdown requested during the sends ends the thread here, without entering the wait
        // first.
        if (AsyncShutdownRequested()) {
            break;
        }
        m_Wakeup.TimedWait(kHelloPeriodMs);
    }
}

void CVMGatewayServiceConnectPanel::OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message)
{
    try {
        CV_ASSERT(message->protocol == GatewayProtocolMatchmaker);
        std::shared_ptr<ECCKeyManager> keys = CVMGatewayConnector::AccountKeys();
        CVGatewayAddress self;
        // Only a challenge (Matchmaker2) is refused when the own address is unknown; the other
        // message types are processed regardless.
        if (!connection->GetOwnAddress(self) && message->messageType == GatewayMessageMatchmaker2) {
            CV_THROW(xGatewayTransport, "This monitor's relay address is not known; a challenge cannot be answered.");
        }
        // This call makes the decision and is given m_Parties to work on; the switch below only
        // carries out the outcome. Now() is passed in so that the times compared in OnTimer come
        // from the same clock.
        MatchmakerReply reply = AnswerMatchmakerMessage(message->messageType, message->contents, message->address,
                                                        self, m_Parties, *keys, Now());
        switch (reply.action) {
        case MatchmakerReply::kAnswer: {
            // The signed reply goes back to the address the challenge came from, not to the whole
            // channel.
            CVGatewayMessage answer = connection->CreateMessage(message->address, GatewayProtocolMatchmaker,
                                                                GatewayMessageMatchmaker3, reply.payload);
            connection->SendMessage(&answer);
            break;
        }
        case MatchmakerReply::kListed: {
            // The event carries no party: OnUpdatePartyList takes a new snapshot, so several
            // queued events simply show the latest state.
            wxCommandEvent update(EVT_UPDATE_PARTY_LIST, -1);
            GetEventHandler()->AddPendingEvent(update);
            break;
        }
        case MatchmakerReply::kRejected:
            VELMOR_DEBUG_PRINT(3, "Service rejected challenge response.");
            break;
        case MatchmakerReply::kNothing:
            break;
        }
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "OnGatewayMessage");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
}

void CVMGatewayServiceConnectPanel::OnTimer(wxTimerEvent&)
{
    // Counted before the early return, so ticks without a channel count too.
    ++m_Ticks;
    if (m_Channels.IsEmpty()) {
        listBox->ShowNoRows();
        if (!m_ChannelLossAnnounced) {
            // Set before the box: the tick goes on while it is open.
            m_ChannelLossAnnounced = true;
            ShowMonitorMessageBox("Channel lost.", "Message", wxOK | wxCENTRE, nullptr);
        }
        // Expiry is skipped while no channel is joined; it resumes with the first tick after a
        // channel is back.
        return;
    }
    m_ChannelLossAnnounced = false;
    // With the clock at 1000 the cutoff is 970, so a service last heard at 969, 31 seconds ago, is
    // dropped.
    int64_t cutoff = Now() - kSilenceSeconds;
    if (m_Parties.RemoveSilentSince(cutoff) > 0 && m_Parties.Count() == 0) {
        listBox->SetData(m_Parties.Snapshot());
    }
    // Cheap enough for each tick, because the list box redraws only when its model reports a
    // difference.
    RefreshList();
}

void CVMGatewayServiceConnectPanel::RefreshList()
{
    listBox->SetData(m_Parties.Snapshot());
}

void CVMGatewayServiceConnectPanel::OnSelectionChanged(wxListEvent&)
{
    long selected = listBox->GetFirstSelected();
    if (listBox->GetFilteredListSize() == 0 && selected != -1) {
        // The placeholder row is no service.
        listBox->Select(0, false);
        connectButton->Enable(false);
        return;
    }
    connectButton->Enable(selected != -1);
}

void CVMGatewayServiceConnectPanel::OnActivate(wxListEvent&)
{
    ConnectToSelected();
}

void CVMGatewayServiceConnectPanel::OnConnect(wxCommandEvent&)
{
    ConnectToSelected();
}

void CVMGatewayServiceConnectPanel::OnUpdatePartyList(wxCommandEvent&)
{
    RefreshList();
}

void CVMGatewayServiceConnectPanel::OnFilterChange(wxCommandEvent&)
{
    listBox->UpdateFilter(CStr(static_cast<const char*>(searchField->GetValue().utf8_str())));
}

void CVMGatewayServiceConnectPanel::ConnectToSelected()
{
    long row = listBox->GetFirstSelected();
    // Activating the placeholder row also leads here: row 0 with a filtered size of 0 fails the
    // second test. Without a selection the row is -1 and fails the first.
    if (row < 0 || row >= listBox->GetFilteredListSize()) {
        return;
    }
    // A copy, because GetSelectedParty returns a reference and the calls below pass control to the
    // host.
    CVGatewayAvailableParty party = listBox->GetSelectedParty(static_cast<int>(row));
    m_Chosen = party.address;
    ICVMGatewayConnectorHost* host = m_Connector->Host();
    host->SetGatewayServiceName(party.name);
    InitTransport(m_Gateway, party.address);
    // Told last, when the service name and the RPC transport are already set for whatever the host
    // does next.
    host->OnGatewayServiceChosen();
}
