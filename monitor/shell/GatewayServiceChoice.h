// What the service connect panel decides without a window: the services heard through the relay
// (GatewayPartyList), the channels the connector joined (GatewayJoinedChannels), the monitor's
// side of the matchmaker exchange (AnswerMatchmakerMessage) and what the service list box shows
// (GatewayServiceListModel). The panel and the list box only move values between these and
// their controls.
//
// The matchmaker exchange (relay protocol 3), as the monitor writes and reads it:
//
//   type 8  hello      monitor -> channel   the five characters "hello" (no struct)
//   type 9  challenge  service -> monitor   <struct> "name", "hostname", "ip", "signThis"
//                                            (32 hex digits: the 16 bytes to sign)
//   type 10 answer     monitor -> service   <struct><member><name>signature</name><value>
//                                            <string>BASE64</string></value></member></struct>
//   type 11 verdict    service -> monitor   <struct> "name", "hostname", "ip", "verified"
//
// The signature is the ECDSA signature, with the account's one private key, DER in Base64
// (ECCKeyManager::Sign), of the 16 bytes of MatchmakerDigestToSign: the MD5 of the challenge's
// 16 bytes, the monitor's own relay address and the address of the party that sent the
// challenge. A party that relayed a service's challenge to this monitor therefore gets a
// signature that names it, not the service, and the service refuses it. A service answers every
// hello with a challenge; a service already listed is not answered again, only refreshed.
//
// Only a verdict from a party whose challenge this monitor answered lists it: a verdict carries
// no proof of its own, so anyone on the account's channel (or the relay) could otherwise list as
// many "services" under any name as it cares to send verdicts. The list is bounded, and a
// verified service always gets a place in it: the one heard from least recently makes room.
//
// Threads: GatewayPartyList and GatewayJoinedChannels lock themselves (the relay client's
// receive thread, the hello thread and the user-interface thread share them);
// AnswerMatchmakerMessage runs on the receive thread; GatewayServiceListModel belongs to the
// user-interface thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "CStrMgr.h"
#include "CVGatewayConnection.h"

class ECCKeyManager;

// The services heard through the relay, in the order in which they were first accepted, and the
// parties whose challenge this monitor answered and whose verdict has not come yet. The records
// are copied in and out, so no caller holds one that another thread renames.
class GatewayPartyList {
public:
    // The most services listed: an account has a handful, and a relay (or anyone on the
    // account's channel) that forges more must not make the list, and the window's work on it,
    // grow without bound. A service accepted while the list is full takes the place of the one
    // heard from least recently.
    static constexpr size_t kMaxParties = 1000;
    // The most answered challenges awaiting their verdict, and how long a note is sure to wait
    // for it (a verdict comes within a round trip through the relay). While every place holds a
    // note younger than that, a new party's challenge is not answered (its next one is): a flood
    // of challenges from as many relay addresses as the sender cares to open must not push out
    // the note of a service whose verdict is on its way. Beyond that the oldest note makes room.
    static constexpr size_t kMaxAnswered = 1000;
    static constexpr int64_t kAnsweredKeepSeconds = 10;

    // True when a service with this address is listed.
    bool IsPartyKnownToUs(const CVGatewayAddress& address) const;
    // A listed service's new name and last-heard time; false when it is not listed.
    bool Refresh(const CVGatewayAddress& address, const char* name, int64_t now);
    // Appends the service unless its address is listed already; true when appended. When the
    // list is full, the service last heard longest ago (the first of those) goes first.
    bool Add(const CVGatewayAvailableParty& party);
    bool IsFull() const;
    // This monitor answers the party's challenge at `now`: true when the note is taken (see
    // kAnsweredKeepSeconds); a party noted already is noted again at `now`.
    bool NoteAnswered(const CVGatewayAddress& address, int64_t now);
    // True when this monitor answered the party's challenge and no verdict took the note yet;
    // the note is taken.
    bool TakeAnswered(const CVGatewayAddress& address);
    size_t AnsweredCount() const;
    // Removes every service last heard strictly before the cut-off, and forgets the challenges
    // answered before it; how many services went.
    int RemoveSilentSince(int64_t cutoff);
    std::vector<CVGatewayAvailableParty> Snapshot() const;
    size_t Count() const;
    void Clear();

private:
    struct Answered {
        CVGatewayAddress address;
        int64_t when;
    };
    mutable std::mutex m_Lock;
    std::vector<CVGatewayAvailableParty> m_Parties;  // under m_Lock
    std::vector<Answered> m_Answered;                // under m_Lock; oldest first
};

// The relay channels the connector joined, one per account key, in the order of the keys. The
// connector's worker replaces them after each connect step; the hello thread drops the ones the
// relay client no longer has; the timer asks whether any is left.
class GatewayJoinedChannels {
public:
    void Replace(const std::vector<CVGatewayAddress>& channels);
    std::vector<CVGatewayAddress> Snapshot() const;
    void Remove(const CVGatewayAddress& address);
    bool IsEmpty() const;

private:
    mutable std::mutex m_Lock;
    std::vector<CVGatewayAddress> m_Channels;  // under m_Lock
};

// What a received matchmaker message asks of the monitor.
struct MatchmakerReply {
    enum Action {
        kNothing,   // ignored, or a listed service refreshed
        kAnswer,    // send `payload` to the sender as type 10
        kListed,    // a new service was appended to the party list
        kRejected,  // the service did not accept the monitor's answer
    };
    Action action = kNothing;
    CStr payload;
};

// The monitor's side of one matchmaker message from `sender` (types 9 and 11; others are
// ignored, as are payloads without "<struct>", such as other monitors' hellos). A challenge of a
// listed service, or a verdict from one, only refreshes its name and last-heard time; a new
// service's challenge is answered and noted, and only its verdict lists it (any other verdict is
// ignored); a challenge that finds no room for its note is not answered. Throws
// CVException for an unreadable struct, a missing member, a "signThis" that is not 32
// characters (xAssertFailed) and a challenge the key store cannot sign (xSignError: it must hold
// exactly one private key). `self` is this monitor's own relay address
// (CVGatewayConnection::LearnOwnAddress).
MatchmakerReply AnswerMatchmakerMessage(int messageType, const CStr& payload, const CVGatewayAddress& sender,
                                        const CVGatewayAddress& self, GatewayPartyList& parties,
                                        const ECCKeyManager& keys, int64_t now);

// The rows of the service list box: a view of the party list narrowed by the filter text (a
// substring of the name, without regard to case). While no service matches, the box shows one
// grey placeholder row: "Searching..." in every column with an empty filter, "No search
// results" in the first column with a filter.
class GatewayServiceListModel {
public:
    static const int kColumns = 3;

    // What the box must do after a change of its rows.
    struct RowChange {
        bool changed = false;        // the rows differ: set the item count and redraw
        int itemCount = 1;           // rows to show (1 for the placeholder)
        bool selectFirst = false;    // exactly one service matches: select it
        bool deselectFirst = false;  // the placeholder shows: row 0 must not stay selected
    };

    // Takes the services; true when they are the same set as before (same count, every address
    // present), in which case only their texts are refreshed and nothing needs redrawing.
    bool SetData(const std::vector<CVGatewayAvailableParty>& parties, RowChange* change);
    RowChange UpdateFilter(const CStr& filter);
    // The box showed no rows at all (every channel lost): the next SetData redraws whatever it
    // is given.
    void Forget();

    int GetFilteredListSize() const { return static_cast<int>(m_Rows.size()); }
    bool ShowsPlaceholder() const { return m_Rows.empty(); }
    // The service shown in a row (0 <= row < GetFilteredListSize()).
    const CVGatewayAvailableParty& GetSelectedParty(int row) const;
    // UTF-8 text of a cell; empty outside the rows and columns.
    CStr ItemText(int row, int column) const;
    const CStr& Filter() const { return m_Filter; }

private:
    std::vector<CVGatewayAvailableParty> m_View;
    std::vector<int> m_Rows;  // positions in m_View, in view order
    CStr m_Filter;
    bool m_Forgotten = false;
};
