// The service connect panel's decisions without a window (GatewayServiceChoice.h).
#include "GatewayServiceChoice.h"

#include <algorithm>

#include <wx/string.h>

#include "ECCKeyManager.h"
#include "VXRValue.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"

namespace {

bool SameAddress(const CVGatewayAvailableParty& party, const CVGatewayAddress& address)
{
    return party.address == address;
}

// Case-insensitive substring test on UTF-8 texts (names may be in any script).
bool NameContains(const CStr& name, const CStr& filter)
{
    // An empty filter lets every name through, so clearing the search brings back the whole list.
    if (filter.IsEmpty()) {
        return true;
    }
    // Both texts are lowered as wide strings, because lowering UTF-8 bytes one by one would miss
    // letters outside ASCII.
    wxString haystack = wxString::FromUTF8(name.GetString()).Lower();
    wxString needle = wxString::FromUTF8(filter.GetString()).Lower();
    return haystack.Find(needle) != wxNOT_FOUND;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GatewayPartyList

bool GatewayPartyList::IsPartyKnownToUs(const CVGatewayAddress& address) const
{
    // The mutex is not recursive, so a method holding it must not call another locking method of
    // this class; the loops below repeat the search for that reason.
    std::lock_guard<std::mutex> scope(m_Lock);
    return std::any_of(m_Parties.begin(), m_Parties.end(),
                       [&](const CVGatewayAvailableParty& party) { return SameAddress(party, address); });
}

// Updates the name and the time last heard of a listed party, and leaves its host name and IP
// address as they were. False means the address is not listed, and nothing is added.
bool GatewayPartyList::Refresh(const CVGatewayAddress& address, const char* name, int64_t now)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    for (CVGatewayAvailableParty& party : m_Parties) {
        if (SameAddress(party, address)) {
            party.name = name;
            party.lastHeard = now;
            return true;
        }
    }
    return false;
}

// Keeps addresses unique in the list: a second record with a listed address is refused, and the
// listed one stays untouched. GatewayServiceListModel::SetData relies on this when it compares
// lists by size and address.
bool GatewayPartyList::Add(const CVGatewayAvailableParty& party)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    for (const CVGatewayAvailableParty& listed : m_Parties) {
        if (SameAddress(listed, party.address)) {
            return false;
        }
    }
    if (m_Parties.size() >= kMaxParties) {
        // A service this monitor was admitted to is never kept out by others: the one silent
        // longest (forged ones go quiet too, or are forged anew at the same cost) makes room.
        auto stalest = std::min_element(
            m_Parties.begin(), m_Parties.end(),
            [](const CVGatewayAvailableParty& a, const CVGatewayAvailableParty& b) { return a.lastHeard < b.lastHeard; });
        // The message reads the stalest record through its iterator, so it has to come before the
        // erase that invalidates it.
        VELMOR_DEBUG_PRINT(3, "Relay service list full (%d services): %s makes room for %s",
                           static_cast<int>(m_Parties.size()), static_cast<const char*>(stalest->name),
                           static_cast<const char*>(party.name));
        m_Parties.erase(stalest);
    }
    m_Parties.push_back(party);
    return true;
}

// Remembers that a challenge from this address was answered, so that a later verdict from it can
// be matched by TakeAnswered. False means there is no room, and the caller must then not send its
// answer.
bool GatewayPartyList::NoteAnswered(const CVGatewayAddress& address, int64_t now)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    // An older note of the same address goes first. An address thus holds at most one place, and a
    // repeated challenge renews its note even when the list was full.
    m_Answered.erase(std::remove_if(m_Answered.begin(), m_Answered.end(),
                                    [&](const Answered& answered) { return answered.address == address; }),
                     m_Answered.end());
    if (m_Answered.size() >= kMaxAnswered) {
        // New notes go to the back, so the front is the oldest as long as the clock does not run
        // backwards. A note made at 100 blocks newcomers while now is below 100 +
        // kAnsweredKeepSeconds; from that second on it gives up its place.
        if (m_Answered.front().when + kAnsweredKeepSeconds > now) {
            return false;
        }
        m_Answered.erase(m_Answered.begin());
    }
    m_Answered.push_back(Answered{address, now});
    return true;
}

// Finding the note also uses it up, so one answered challenge admits one verdict and a repeated
// verdict finds nothing.
bool GatewayPartyList::TakeAnswered(const CVGatewayAddress& address)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    auto found = std::find_if(m_Answered.begin(), m_Answered.end(),
                              [&](const Answered& answered) { return answered.address == address; });
    if (found == m_Answered.end()) {
        return false;
    }
    m_Answered.erase(found);
    return true;
}

size_t GatewayPartyList::AnsweredCount() const
{
    std::lock_guard<std::mutex> scope(m_Lock);
    return m_Answered.size();
}

bool GatewayPartyList::IsFull() const
{
    std::lock_guard<std::mutex> scope(m_Lock);
    return m_Parties.size() >= kMaxParties;
}

// Drops parties and answer notes older than the cutoff; one stamped exactly at the cutoff stays.
// With cutoff 500, a party last heard at 499 goes and one at 500 remains.
int GatewayPartyList::RemoveSilentSince(int64_t cutoff)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    size_t before = m_Parties.size();
    m_Parties.erase(std::remove_if(m_Parties.begin(), m_Parties.end(),
                                   [cutoff](const CVGatewayAvailableParty& party) { return party.lastHeard < cutoff; }),
                    m_Parties.end());
    m_Answered.erase(std::remove_if(m_Answered.begin(), m_Answered.end(),
                                    [cutoff](const Answered& answered) { return answered.when < cutoff; }),
                     m_Answered.end());
    // Only removed parties are counted; expired answer notes do not show in the result.
    return static_cast<int>(before - m_Parties.size());
}

// Returns a copy, so the caller can walk it without the lock while other threads change the list.
std::vector<CVGatewayAvailableParty> GatewayPartyList::Snapshot() const
{
    std::lock_guard<std::mutex> scope(m_Lock);
    return m_Parties;
}

size_t GatewayPartyList::Count() const
{
    std::lock_guard<std::mutex> scope(m_Lock);
    return m_Parties.size();
}

void GatewayPartyList::Clear()
{
    std::lock_guard<std::mutex> scope(m_Lock);
    m_Parties.clear();
    m_Answered.clear();
}

// ---------------------------------------------------------------------------------------------
// GatewayJoinedChannels

void GatewayJoinedChannels::Replace(const std::vector<CVGatewayAddress>& channels)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    m_Channels = channels;
}

std::vector<CVGatewayAddress> GatewayJoinedChannels::Snapshot() const
{
    std::lock_guard<std::mutex> scope(m_Lock);
    return m_Channels;
}

void GatewayJoinedChannels::Remove(const CVGatewayAddress& address)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    m_Channels.erase(std::remove(m_Channels.begin(), m_Channels.end(), address), m_Channels.end());
}

bool GatewayJoinedChannels::IsEmpty() const
{
    std::lock_guard<std::mutex> scope(m_Lock);
    return m_Channels.empty();
}

// ---------------------------------------------------------------------------------------------
// The matchmaker exchange

MatchmakerReply AnswerMatchmakerMessage(int messageType, const CStr& payload, const CVGatewayAddress& sender,
                                        const CVGatewayAddress& self, GatewayPartyList& parties,
                                        const ECCKeyManager& keys, int64_t now)
{
    MatchmakerReply reply;
    // A payload without a struct is dropped here, before the parser sees it.
    if (payload.FindNoCase("<struct>") < 0) {
        return reply;
    }
    if (messageType != GatewayMessageMatchmaker2 && messageType != GatewayMessageMatchmaker4) {
        return reply;
    }
    VXRStruct members;
    members.DeserializeFrom(payload);
    if (messageType == GatewayMessageMatchmaker2) {
        CStr name = members.LookupStringValue("name");
        // A party already listed is only refreshed: its new challenge gets no signature and leaves
        // no note.
        if (parties.Refresh(sender, name, now)) {
            return reply;
        }
        CStr signThis = members.LookupStringValue("signThis");
        // 32 hexadecimal digits decode to exactly the 16 bytes of the challenge buffer, so the
        // length has to be checked before decoding.
        CV_ASSERT(signThis.Len() == 32);
        unsigned char challenge[16] = {};
        Base16Decode(signThis, challenge);
        // Whoever sent the challenge is the one this signature admits this monitor to: a party
        // that only relays some service's challenge cannot pass the signature on.
        unsigned char digest[16];
        MatchmakerDigestToSign(challenge, self, sender, digest);
        VXRStruct answer;
        answer.Insert("signature", static_cast<const char*>(keys.Sign(digest, sizeof digest, nullptr)));
        // The note must exist before the answer goes out, or the verdict on it would be taken for
        // one nobody asked for. When there is no room, the signature just made is dropped with the
        // reply.
        if (!parties.NoteAnswered(sender, now)) {
            VELMOR_DEBUG_PRINT(3, "Relay challenge of %s left unanswered: too many answers await their verdict",
                               static_cast<const char*>(name));
            return reply;
        }
        reply.action = MatchmakerReply::kAnswer;
        reply.payload = answer.Serialize();
        return reply;
    }
    if (!members.LookupBoolValue("verified")) {
        parties.TakeAnswered(sender);
        reply.action = MatchmakerReply::kRejected;
        return reply;
    }
    CStr name = members.LookupStringValue("name");
    // Each call on the party list locks separately, so the list can change between this check and
    // Add, which is why Add looks for the address again.
    if (parties.Refresh(sender, name, now)) {
        return reply;
    }
    if (!parties.TakeAnswered(sender)) {
        // Nobody this monitor answered: a verdict anyone could have sent.
        VELMOR_DEBUG_PRINT(3, "Relay verdict from a party whose challenge was not answered: %s not listed",
                           static_cast<const char*>(name));
        return reply;
    }
    CVGatewayAvailableParty party;
    party.address = sender;
    party.name = name;
    try {
        // If either lookup throws, both fields become "Unknown", even when the host name had
        // already been read.
        party.hostName = members.LookupStringValue("hostname");
        party.ipAddress = members.LookupStringValue("ip");
    } catch (CVException&) {
        // A service that does not say where it runs is listed all the same.
        party.hostName = "Unknown";
        party.ipAddress = "Unknown";
    }
    party.lastHeard = now;
    if (parties.Add(party)) {
        reply.action = MatchmakerReply::kListed;
    }
    return reply;
}

// ---------------------------------------------------------------------------------------------
// GatewayServiceListModel

bool GatewayServiceListModel::SetData(const std::vector<CVGatewayAvailableParty>& parties, RowChange* change)
{
    // Equal sizes plus every new address found in the view means the same set, since addresses are
    // unique; a mere change of order counts as the same. After Forget the answer is always
    // "different", even for an empty list.
    bool same = !m_Forgotten && parties.size() == m_View.size();
    m_Forgotten = false;
    for (size_t i = 0; same && i < parties.size(); ++i) {
        same = std::any_of(m_View.begin(), m_View.end(), [&](const CVGatewayAvailableParty& shown) {
            return SameAddress(shown, parties[i].address);
        });
    }
    if (same) {
        // The texts follow the records, but the rows are not redrawn for a rename alone.
        for (CVGatewayAvailableParty& shown : m_View) {
            for (const CVGatewayAvailableParty& party : parties) {
                if (SameAddress(shown, party.address)) {
                    // The record is replaced in its old position, so the indexes in m_Rows still
                    // point to the same services.
                    shown = party;
                }
            }
        }
        if (change != nullptr) {
            *change = RowChange();
            change->itemCount = m_Rows.empty() ? 1 : static_cast<int>(m_Rows.size());
        }
        return true;
    }
    m_View = parties;
    // The positions may now name other records even when their count is the same.
    m_Rows.assign(1, -1);
    // The -1 just stored matches no real row list, so UpdateFilter must report a change. If the
    // only service is replaced by another, the rows are {0} before and after, and without the -1
    // the new one would go unnoticed.
    RowChange made = UpdateFilter(m_Filter);
    if (change != nullptr) {
        *change = made;
    }
    return false;
}

void GatewayServiceListModel::Forget()
{
    m_View.clear();
    m_Rows.clear();
    m_Forgotten = true;
}

// Rebuilds the rows, which are indexes into m_View of the names that match. With no match the item
// count is still 1, for the line of text that ItemText supplies.
GatewayServiceListModel::RowChange GatewayServiceListModel::UpdateFilter(const CStr& filter)
{
    m_Filter = filter;
    std::vector<int> rows;
    for (size_t i = 0; i < m_View.size(); ++i) {
        if (NameContains(m_View[i].name, m_Filter)) {
            rows.push_back(static_cast<int>(i));
        }
    }
    RowChange change;
    change.itemCount = rows.empty() ? 1 : static_cast<int>(rows.size());
    if (rows == m_Rows) {
        return change;
    }
    m_Rows = rows;
    change.changed = true;
    // With no match the first row holds only a message, so it must not stay selected; a single
    // match is selected at once.
    change.deselectFirst = m_Rows.empty();
    change.selectFirst = m_Rows.size() == 1;
    return change;
}

const CVGatewayAvailableParty& GatewayServiceListModel::GetSelectedParty(int row) const
{
    // Row 0 of an empty result is the message line, not a service, and fails this check too.
    CV_ASSERT(row >= 0 && row < static_cast<int>(m_Rows.size()));
    // The row goes through m_Rows: if the filter keeps records 0 and 2 of three, row 1 gives
    // record 2. The reference lasts only until SetData or Forget changes m_View.
    return m_View[static_cast<size_t>(m_Rows[static_cast<size_t>(row)])];
}

CStr GatewayServiceListModel::ItemText(int row, int column) const
{
    if (m_Rows.empty()) {
        // With a filter set, the message appears in the first column only, even if no service has
        // been found yet; without one, "Searching..." fills each column of the row.
        if (!m_Filter.IsEmpty()) {
            return column == 0 && row == 0 ? CStr("No search results") : CStr();
        }
        return row == 0 && column >= 0 && column < kColumns ? CStr("Searching...") : CStr();
    }
    if (row < 0 || row >= static_cast<int>(m_Rows.size())) {
        return CStr();
    }
    const CVGatewayAvailableParty& party = m_View[static_cast<size_t>(m_Rows[static_cast<size_t>(row)])];
    switch (column) {
    case 0:
        return party.name;
    case 1:
        return party.ipAddress;
    case 2:
        return party.hostName;
    default:
        return CStr();
    }
}
