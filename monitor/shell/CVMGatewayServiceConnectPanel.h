// CVMGatewayServiceConnectPanel: the relay connector's second page, on which the user picks one
// of the account's services. It runs the monitor's side of the matchmaker (GatewayServiceChoice.h
// has the exchange and the decisions): a hello on every shared channel every 5 seconds (thread
// "GatewayServiceConnectPanel"), an answer to each new service's challenge signed with the
// account's key (on the relay client's receive thread), the services that accepted the answer
// in the list box, a service silent for more than 30 seconds dropped at the next one-second
// tick, and the search field narrowing the list. Connect, a double click or Enter on a row points
// the process-wide RPC transport at that service and tells the connector's host.
//
// Lifecycle: created hidden by the connector; StartUpdatingOnChannels (after each successful
// connect step) registers the matchmaker handler, starts the tick and the hello thread;
// StopListening (the connector calls it before it goes) undoes all three. "Channel lost." is
// shown once each time the joined channels run out, not at every tick.
//
// Threads: the receive thread runs OnGatewayMessage and reaches the window only by posting
// EVT_UPDATE_PARTY_LIST; the hello thread reaches the connector only by posting
// EVT_GATEWAY_LOGIN_COMPLETED after a failed send; everything else is the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "AsyncThread.h"
#include "CVGatewayConnection.h"
#include "CVMGatewayServiceListBox.h"
#include "GatewayServiceChoice.h"
#include "VFastMutex.h"

class CVMGatewayConnector;

class CVMGatewayServiceConnectPanel : public wxPanel, public CVGatewayMessageHandler, public AsyncThread {
public:
    enum { ID_PANEL = 10151, ID_TIMER = 10152, ID_LIST = 10153, ID_SEARCH = 10154 };
    static const int kHelloPeriodMs = 5000;
    static const int kSilenceSeconds = 30;

    // Neither the relay client nor the connector is owned; both outlive the panel.
    CVMGatewayServiceConnectPanel(wxWindow* parent, CVGatewayConnection* gateway, CVMGatewayConnector* connector);
    ~CVMGatewayServiceConnectPanel() override;

    void StartUpdatingOnChannels(const std::vector<CVGatewayAddress>& joinedChannels);
    // Unregisters the handler, stops the hello thread and the tick. Idempotent.
    void StopListening();

    // CVGatewayMessageHandler (receive thread).
    void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) override;
    // Wakes the hello thread so that it ends without waiting out its period.
    void ShutdownAsyncThread() override;

    void OnTimer(wxTimerEvent& event);
    void OnSelectionChanged(wxListEvent& event);
    void OnActivate(wxListEvent& event);
    void OnConnect(wxCommandEvent& event);
    void OnUpdatePartyList(wxCommandEvent& event);
    void OnFilterChange(wxCommandEvent& event);
    void ConnectToSelected();

    const GatewayPartyList& Parties() const { return m_Parties; }
    // Ticks handled so far (tests wait on it instead of on the clock).
    int TickCount() const { return m_Ticks; }
    const CVGatewayAddress& ChosenService() const { return m_Chosen; }

    // For tests: the clock of the last-heard times and the expiry (seconds since 1970); null
    // restores the system's.
    static void SetClockForTesting(std::function<int64_t()> clock);

    CVMGatewayServiceListBox* listBox;
    wxTextCtrl* searchField;
    wxButton* connectButton;

protected:
    // The hello loop.
    void ExecuteAsyncThread() override;

private:
    static int64_t Now();
    void RefreshList();

    CVGatewayConnection* m_Gateway;
    CVMGatewayConnector* m_Connector;
    GatewayJoinedChannels m_Channels;
    GatewayPartyList m_Parties;
    CVGatewayAddress m_Chosen{};
    wxTimer m_Timer;
    VSemaphore m_Wakeup{0};
    // Set when "Channel lost." has been shown for the current loss; cleared once a channel is
    // joined again.
    bool m_ChannelLossAnnounced = false;
    int m_Ticks = 0;

    wxDECLARE_EVENT_TABLE();
};
