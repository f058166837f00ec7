// The relay connector's decisions without a display: the monitor's side of the matchmaker
// against literal payloads (signed answers that verify, refreshes without answers, what is
// refused), the service list's rows and placeholder, the expiry of silent services, and the
// stored form of the relay proxy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CVMLoginPanel.h"
#include "ECCKeyManager.h"
#include "GatewayServiceChoice.h"
#include "GenericConfiguration.h"
#include "VXRValue.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"

namespace {

const char kPrivateKey[] = "000102030405060708090a0b0c0d0e0f";
const char kOtherPrivateKey[] = "0f0e0d0c0b0a09080706050403020100";
const char kSignThis[] = "00112233445566778899aabbccddeeff";
// This monitor's own relay address is sixteen bytes 0x3c.
const uint8_t kSelf = 0x3c;

CVGatewayAddress Address(uint8_t fill)
{
    CVGatewayAddress address;
    memset(address.bytes, fill, sizeof address.bytes);
    return address;
}

std::string Member(const std::string& name, const std::string& value)
{
    return "<member><name>" + name + "</name><value><string>" + value + "</string></value></member>";
}

std::string Challenge(const std::string& name, const std::string& signThis = kSignThis)
{
    return "<struct>" + Member("name", name) + Member("hostname", "") + Member("ip", "") +
           Member("signThis", signThis) + "</struct>";
}

std::string Verdict(const std::string& name, bool verified, bool withIp = true)
{
    std::string text = "<struct>" + Member("name", name) + Member("hostname", "office-pc.example");
    if (withIp) {
        text += Member("ip", "192.0.2.7");
    }
    return text + "<member><name>verified</name><value><boolean>" + (verified ? "1" : "0") +
           "</boolean></value></member></struct>";
}

CVException FailureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (CVException& e) {
        return e;
    }
    return CVException();
}

class MatchmakerTest : public ::testing::Test {
protected:
    MatchmakerTest() { keys.AddPrivateKey(kPrivateKey); }
    MatchmakerReply Receive(int type, const std::string& payload, uint8_t sender = 0x51, int64_t now = 1000)
    {
        return AnswerMatchmakerMessage(type, CStr(payload.c_str()), Address(sender), Address(kSelf), parties, keys,
                                       now);
    }
    ECCKeyManager keys;
    GatewayPartyList parties;
};

// The signed bytes are MD5(challenge bytes, this monitor's address, the challenge's sender),
// written out here from the bytes themselves.
std::string BoundDigest(const std::string& signThisHex, uint8_t self, uint8_t sender)
{
    unsigned char challenge[16];
    Base16Decode(signThisHex.c_str(), challenge);
    std::string bytes(reinterpret_cast<const char*>(challenge), 16);
    bytes += std::string(16, static_cast<char>(self));
    bytes += std::string(16, static_cast<char>(sender));
    CStr hex;
    CalculateHashString(bytes.data(), static_cast<unsigned>(bytes.size()), hex);
    unsigned char digest[16];
    Base16Decode(hex, digest);
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

bool Verifies(const std::string& digest, const std::string& signature)
{
    return ECCVerify(reinterpret_cast<const unsigned char*>(digest.data()), 16, signature.c_str(),
                     ECCPrivateToPublic(kPrivateKey));
}

TEST_F(MatchmakerTest, ANewServicesChallengeIsSignedBoundToThisMonitorAndTheSender)
{
    MatchmakerReply reply = Receive(GatewayMessageMatchmaker2, Challenge("office"), 0x51);
    ASSERT_EQ(MatchmakerReply::kAnswer, reply.action);
    std::string text(reply.payload.GetString());
    const std::string head = "<struct><member><name>signature</name><value><string>";
    const std::string tail = "</string></value></member></struct>";
    ASSERT_EQ(0u, text.find(head)) << text;
    ASSERT_EQ(text.size() - tail.size(), text.rfind(tail)) << text;
    std::string signature = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_TRUE(Verifies(BoundDigest(kSignThis, kSelf, 0x51), signature));
    // Neither the bare challenge, nor the ends swapped, nor another sender or monitor verifies:
    // a party that relays a service's challenge gets a signature naming itself.
    unsigned char bare[16];
    Base16Decode(kSignThis, bare);
    EXPECT_FALSE(Verifies(std::string(reinterpret_cast<const char*>(bare), 16), signature));
    EXPECT_FALSE(Verifies(BoundDigest(kSignThis, 0x51, kSelf), signature));
    EXPECT_FALSE(Verifies(BoundDigest(kSignThis, kSelf, 0x52), signature));
    EXPECT_FALSE(Verifies(BoundDigest(kSignThis, 0x3d, 0x51), signature));
    // Being challenged lists nobody: only the verdict does.
    EXPECT_EQ(0u, parties.Count());
}

TEST_F(MatchmakerTest, TheVerdictListsTheServiceAndAListedServiceIsOnlyRefreshed)
{
    ASSERT_EQ(MatchmakerReply::kAnswer, Receive(GatewayMessageMatchmaker2, Challenge("office"), 0x51, 1000).action);
    ASSERT_EQ(MatchmakerReply::kAnswer, Receive(GatewayMessageMatchmaker2, Challenge("laptop"), 0x52, 1000).action);
    EXPECT_EQ(MatchmakerReply::kListed, Receive(GatewayMessageMatchmaker4, Verdict("office", true), 0x51, 1000).action);
    EXPECT_EQ(MatchmakerReply::kListed,
              Receive(GatewayMessageMatchmaker4, Verdict("laptop", true, false), 0x52, 1001).action);
    std::vector<CVGatewayAvailableParty> listed = parties.Snapshot();
    ASSERT_EQ(2u, listed.size());
    EXPECT_STREQ("office", listed[0].name);
    EXPECT_STREQ("office-pc.example", listed[0].hostName);
    EXPECT_STREQ("192.0.2.7", listed[0].ipAddress);
    // Without "ip" neither address is trusted.
    EXPECT_STREQ("Unknown", listed[1].hostName);
    EXPECT_STREQ("Unknown", listed[1].ipAddress);
    EXPECT_EQ(0u, parties.AnsweredCount());

    // The next hello's challenge from a listed service: new name and time, no answer.
    EXPECT_EQ(MatchmakerReply::kNothing, Receive(GatewayMessageMatchmaker2, Challenge("office 2"), 0x51, 1020).action);
    EXPECT_EQ(MatchmakerReply::kNothing,
              Receive(GatewayMessageMatchmaker4, Verdict("laptop 2", true), 0x52, 1021).action);
    listed = parties.Snapshot();
    ASSERT_EQ(2u, listed.size());
    EXPECT_STREQ("office 2", listed[0].name);
    EXPECT_EQ(1020, listed[0].lastHeard);
    EXPECT_STREQ("laptop 2", listed[1].name);
    EXPECT_EQ(1021, listed[1].lastHeard);

    // Silent for exactly 30 s stays; strictly longer goes.
    EXPECT_EQ(0, parties.RemoveSilentSince(1020));
    EXPECT_EQ(1, parties.RemoveSilentSince(1021));
    ASSERT_EQ(1u, parties.Count());
    EXPECT_STREQ("laptop 2", parties.Snapshot()[0].name);
}

// Anyone on the account's channel (or the relay) sends verdicts of its own making: a thousand
// verified ones from a thousand addresses, one under the real service's name, list nobody, the
// real service's challenge is still answered and its verdict lists it, the only one of its name.
// A verdict is taken once per answer, and only from the party that was answered.
TEST_F(MatchmakerTest, OnlyTheVerdictOfAPartyWhoseChallengeWasAnsweredLists)
{
    auto numbered = [](uint32_t number) {
        CVGatewayAddress address;
        memset(address.bytes, 0xB0, sizeof address.bytes);
        memcpy(address.bytes, &number, sizeof number);
        return address;
    };
    for (uint32_t n = 1; n <= 1000; ++n) {
        AnswerMatchmakerMessage(GatewayMessageMatchmaker4, CStr(Verdict(n == 7 ? "office" : "forged", true).c_str()),
                                numbered(n), Address(kSelf), parties, keys, 1000);
    }
    EXPECT_EQ(0u, parties.Count());

    ASSERT_EQ(MatchmakerReply::kAnswer, Receive(GatewayMessageMatchmaker2, Challenge("office"), 0x51, 1001).action);
    // A forged verdict from another address while the real one is awaited lists nothing.
    EXPECT_EQ(MatchmakerReply::kNothing, Receive(GatewayMessageMatchmaker4, Verdict("office", true), 0x52, 1001).action);
    EXPECT_EQ(MatchmakerReply::kListed, Receive(GatewayMessageMatchmaker4, Verdict("office", true), 0x51, 1001).action);
    std::vector<CVGatewayAvailableParty> listed = parties.Snapshot();
    ASSERT_EQ(1u, listed.size());
    EXPECT_TRUE(listed[0].address == Address(0x51));
    EXPECT_STREQ("office", listed[0].name);

    // Answered, then rejected: a later verified verdict of that party is one nobody asked for.
    ASSERT_EQ(MatchmakerReply::kAnswer, Receive(GatewayMessageMatchmaker2, Challenge("other"), 0x53, 1002).action);
    EXPECT_EQ(MatchmakerReply::kRejected, Receive(GatewayMessageMatchmaker4, Verdict("other", false), 0x53).action);
    EXPECT_EQ(MatchmakerReply::kNothing, Receive(GatewayMessageMatchmaker4, Verdict("other", true), 0x53).action);
    EXPECT_EQ(1u, parties.Count());
}

// A relay (or anyone on the account's channel) that makes this monitor answer services without
// end: the list stops at its bound and the services heard from least recently make room for a
// new one this monitor answered, whose challenge is still answered; listed services are only
// refreshed. The answered challenges awaiting a verdict are bounded too, and forgotten with
// the silence.
TEST_F(MatchmakerTest, TheServiceListIsBoundedYetKeepsRoomForAnAnsweredService)
{
    auto numbered = [](uint32_t number) {
        CVGatewayAddress address;
        memset(address.bytes, 0xA0, sizeof address.bytes);
        memcpy(address.bytes, &number, sizeof number);
        return address;
    };
    auto receive = [&](int type, const std::string& payload, uint32_t sender, int64_t now) {
        return AnswerMatchmakerMessage(type, CStr(payload.c_str()), numbered(sender), Address(kSelf), parties, keys,
                                       now)
            .action;
    };
    const uint32_t bound = GatewayPartyList::kMaxParties;
    // Filled as if each had been answered (signing a thousand challenges adds nothing here).
    for (uint32_t n = 1; n <= bound; ++n) {
        parties.NoteAnswered(numbered(n), 1000);
        ASSERT_EQ(MatchmakerReply::kListed, receive(GatewayMessageMatchmaker4, Verdict("forged", true), n, 1000 + n));
    }
    EXPECT_EQ(bound, parties.Count());
    EXPECT_EQ(MatchmakerReply::kNothing, receive(GatewayMessageMatchmaker2, Challenge("renamed"), 1, 3000));
    EXPECT_STREQ("renamed", parties.Snapshot()[0].name);

    // The real service: answered although the list is full, and listed in place of number 2,
    // the one silent longest now that number 1 was heard again.
    EXPECT_EQ(MatchmakerReply::kAnswer, receive(GatewayMessageMatchmaker2, Challenge("office"), bound + 100, 3000));
    EXPECT_EQ(MatchmakerReply::kListed, receive(GatewayMessageMatchmaker4, Verdict("office", true), bound + 100, 3000));
    EXPECT_EQ(bound, parties.Count());
    EXPECT_TRUE(parties.IsPartyKnownToUs(numbered(bound + 100)));
    EXPECT_TRUE(parties.IsPartyKnownToUs(numbered(1)));
    EXPECT_FALSE(parties.IsPartyKnownToUs(numbered(2)));
    EXPECT_TRUE(parties.IsPartyKnownToUs(numbered(3)));

    // Answered challenges awaiting a verdict: the oldest note goes beyond the bound.
    parties.Clear();
    for (uint32_t n = 1; n <= GatewayPartyList::kMaxAnswered + 1; ++n) {
        parties.NoteAnswered(numbered(n), n <= 10 ? 1000 : 2000);
    }
    EXPECT_EQ(GatewayPartyList::kMaxAnswered, parties.AnsweredCount());
    EXPECT_EQ(MatchmakerReply::kNothing, receive(GatewayMessageMatchmaker4, Verdict("late", true), 1, 2000));
    EXPECT_EQ(MatchmakerReply::kListed, receive(GatewayMessageMatchmaker4, Verdict("on time", true), 2, 2000));
    // Silence forgets the notes as it forgets services: 2 to 10 were answered at 1000.
    parties.RemoveSilentSince(1500);
    EXPECT_EQ(GatewayPartyList::kMaxAnswered - 9, parties.AnsweredCount());
    EXPECT_EQ(MatchmakerReply::kNothing, receive(GatewayMessageMatchmaker4, Verdict("silent", true), 3, 2000));
    EXPECT_EQ(MatchmakerReply::kListed, receive(GatewayMessageMatchmaker4, Verdict("heard", true), 11, 2000));
}

// Challenges from a thousand relay addresses, sent between this monitor's answer to the real
// service and the real service's verdict, once pushed the real answer's note out, so the real
// service was never listed. A note keeps its place while its verdict may still come; the flood
// is left unanswered meanwhile, and a newcomer is answered again once the oldest note is overdue.
TEST_F(MatchmakerTest, AFloodOfChallengesCannotPushOutAnAnswerAwaitingItsVerdict)
{
    auto numbered = [](uint32_t number) {
        CVGatewayAddress address;
        memset(address.bytes, 0xC0, sizeof address.bytes);
        memcpy(address.bytes, &number, sizeof number);
        return address;
    };
    auto receive = [&](int type, const std::string& payload, const CVGatewayAddress& sender, int64_t now) {
        return AnswerMatchmakerMessage(type, CStr(payload.c_str()), sender, Address(kSelf), parties, keys, now)
            .action;
    };
    ASSERT_EQ(MatchmakerReply::kAnswer, Receive(GatewayMessageMatchmaker2, Challenge("office"), 0x51, 1000).action);
    // The flood's notes as their answers would make them (signing a thousand adds nothing here).
    for (uint32_t n = 1; n < GatewayPartyList::kMaxAnswered; ++n) {
        ASSERT_TRUE(parties.NoteAnswered(numbered(n), 1000 + n % 5));
    }
    EXPECT_EQ(GatewayPartyList::kMaxAnswered, parties.AnsweredCount());
    for (uint32_t n = 5000; n < 5003; ++n) {
        EXPECT_EQ(MatchmakerReply::kNothing, receive(GatewayMessageMatchmaker2, Challenge("forged"), numbered(n), 1005));
    }
    EXPECT_EQ(MatchmakerReply::kListed, Receive(GatewayMessageMatchmaker4, Verdict("office", true), 0x51, 1005).action);
    ASSERT_EQ(1u, parties.Count());
    EXPECT_TRUE(parties.Snapshot()[0].address == Address(0x51));

    // Full again; once the oldest notes are overdue, a newcomer's next challenge is answered and
    // its verdict lists it.
    ASSERT_TRUE(parties.NoteAnswered(numbered(4000), 1005));
    EXPECT_EQ(GatewayPartyList::kMaxAnswered, parties.AnsweredCount());
    const int64_t later = 1000 + GatewayPartyList::kAnsweredKeepSeconds + 1;
    EXPECT_EQ(MatchmakerReply::kAnswer, receive(GatewayMessageMatchmaker2, Challenge("laptop"), numbered(5000), later));
    EXPECT_EQ(MatchmakerReply::kListed,
              receive(GatewayMessageMatchmaker4, Verdict("laptop", true), numbered(5000), later));
    EXPECT_EQ(GatewayPartyList::kMaxAnswered - 1, parties.AnsweredCount());
}

TEST_F(MatchmakerTest, WhatIsIgnoredRejectedOrRefused)
{
    // Other monitors' hellos and anything without a struct: nothing, not even a failure.
    EXPECT_EQ(MatchmakerReply::kNothing, Receive(GatewayMessageMatchmaker1, "hello").action);
    EXPECT_EQ(MatchmakerReply::kNothing, Receive(GatewayMessageMatchmaker2, "hello").action);
    // A rejected answer lists nobody.
    EXPECT_EQ(MatchmakerReply::kRejected, Receive(GatewayMessageMatchmaker4, Verdict("office", false)).action);
    EXPECT_EQ(0u, parties.Count());

    struct Case {
        const char* what;
        std::function<void()> action;
        int code;
        const char* details;
    };
    ECCKeyManager twoAccounts;
    twoAccounts.AddPrivateKey(kPrivateKey);
    twoAccounts.AddPrivateKey(kOtherPrivateKey);
    const std::vector<Case> cases = {
        {"short signThis", [&] { Receive(GatewayMessageMatchmaker2, Challenge("office", "00112233")); }, xAssertFailed,
         "signThis.Len() == 32"},
        {"no signThis",
         [&] { Receive(GatewayMessageMatchmaker2, "<struct>" + Member("name", "office") + "</struct>"); }, xKeyNotFound,
         nullptr},
        {"unreadable struct", [&] { Receive(GatewayMessageMatchmaker2, "<struct><member>"); }, xXMLParseFailed,
         nullptr},
        {"two private keys",
         [&] {
             AnswerMatchmakerMessage(GatewayMessageMatchmaker2, CStr(Challenge("office").c_str()), Address(1),
                                     Address(kSelf), parties, twoAccounts, 1);
         },
         xSignError, nullptr},
    };
    for (const Case& c : cases) {
        CVException failure = FailureOf(c.action);
        EXPECT_EQ(c.code, failure.code) << c.what;
        if (c.details != nullptr) {
            EXPECT_STREQ(c.details, failure.errorDetails) << c.what;
        }
    }
    EXPECT_EQ(0u, parties.Count());
}

// ---------------------------------------------------------------------------------------------
// The service list's rows

CVGatewayAvailableParty Party(uint8_t fill, const char* name, const char* ip = "10.0.0.1", const char* host = "host")
{
    CVGatewayAvailableParty party;
    party.address = Address(fill);
    party.name = name;
    party.ipAddress = ip;
    party.hostName = host;
    return party;
}

std::vector<std::string> Rows(const GatewayServiceListModel& model, int count)
{
    std::vector<std::string> rows;
    for (int row = 0; row < count; ++row) {
        std::string line;
        for (int column = 0; column < GatewayServiceListModel::kColumns; ++column) {
            line += (column ? "|" : "") + std::string(model.ItemText(row, column).GetString());
        }
        rows.push_back(line);
    }
    return rows;
}

TEST(GatewayServiceListModelTest, FilterNarrowsByNameWithoutRegardToCaseAndShowsAPlaceholder)
{
    GatewayServiceListModel model;
    GatewayServiceListModel::RowChange change;
    EXPECT_EQ((std::vector<std::string>{"Searching...|Searching...|Searching..."}), Rows(model, 1));
    EXPECT_TRUE(model.ShowsPlaceholder());

    EXPECT_FALSE(model.SetData({Party(1, "Office PC", "10.0.0.9", "tower"), Party(2, "Laptop"),
                                Party(3, "Upstairs OFFICE", "10.0.0.3", "offsite")},
                               &change));
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(3, change.itemCount);
    EXPECT_FALSE(change.selectFirst);

    struct Case {
        const char* filter;
        std::vector<std::string> rows;
        bool selectFirst;
        bool deselectFirst;
    };
    const std::vector<Case> cases = {
        {"oFFice", {"Office PC|10.0.0.9|tower", "Upstairs OFFICE|10.0.0.3|offsite"}, false, false},
        {"upSTAIRS", {"Upstairs OFFICE|10.0.0.3|offsite"}, true, false},
        // Addresses and host names are not searched.
        {"10.0.0", {"No search results||"}, false, true},
        // Still no rows: nothing to change.
        {"offsite", {"No search results||"}, false, false},
        {"", {"Office PC|10.0.0.9|tower", "Laptop|10.0.0.1|host", "Upstairs OFFICE|10.0.0.3|offsite"}, false, false},
    };
    for (const Case& c : cases) {
        change = model.UpdateFilter(c.filter);
        EXPECT_EQ(c.rows, Rows(model, change.itemCount)) << c.filter;
        EXPECT_EQ(c.selectFirst, change.selectFirst) << c.filter;
        EXPECT_EQ(c.deselectFirst, change.deselectFirst) << c.filter;
    }
    // The same rows again change nothing.
    EXPECT_FALSE(model.UpdateFilter("").changed);
}

TEST(GatewayServiceListModelTest, TheSameServicesInAnotherOrderChangeNoRowsButARenameShowsAtTheNextRedraw)
{
    GatewayServiceListModel model;
    model.SetData({Party(1, "alpha"), Party(2, "beta")}, nullptr);
    GatewayServiceListModel::RowChange change;
    EXPECT_TRUE(model.SetData({Party(2, "beta"), Party(1, "alpha renamed")}, &change));
    EXPECT_FALSE(change.changed);
    EXPECT_EQ((std::vector<std::string>{"alpha renamed|10.0.0.1|host", "beta|10.0.0.1|host"}), Rows(model, 2));
    EXPECT_STREQ("beta", model.GetSelectedParty(1).name);
    // A different service in place of one is a change, even with the count unchanged.
    EXPECT_FALSE(model.SetData({Party(2, "beta"), Party(3, "gamma")}, &change));
    EXPECT_EQ((std::vector<std::string>{"beta|10.0.0.1|host", "gamma|10.0.0.1|host"}), Rows(model, 2));
    EXPECT_EQ(xAssertFailed, FailureOf([&] { model.GetSelectedParty(2); }).code);

    // After every row was removed (channels lost), the same services are drawn again.
    model.Forget();
    EXPECT_FALSE(model.SetData({Party(2, "beta"), Party(3, "gamma")}, &change));
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(2, change.itemCount);
}

// ---------------------------------------------------------------------------------------------
// The stored relay proxy

TEST(GatewayProxySettingTest, TheProxyIsStoredEncryptedAndAnOldPlainValueIsRewritten)
{
    const char packed[] = "http://proxyuser:Secret-Proxy-Pass@proxy.example:3128";
    GenericConfiguration store;
    SaveGatewayProxySetting(store, packed);
    std::string stored(store.GetSetting("gateway.proxy", "").GetString());
    EXPECT_EQ(0u, stored.find("ENCRYPTED:")) << stored;
    EXPECT_EQ(std::string::npos, stored.find("Secret-Proxy-Pass"));
    EXPECT_EQ(std::string::npos, stored.find("proxy.example"));
    EXPECT_STREQ(packed, LoadGatewayProxySetting(store));

    // A plain value from an older version works and is written encrypted from then on.
    store.SaveSetting("gateway.proxy", packed);
    EXPECT_STREQ(packed, LoadGatewayProxySetting(store));
    stored = store.GetSetting("gateway.proxy", "").GetString();
    EXPECT_EQ(0u, stored.find("ENCRYPTED:"));
    EXPECT_EQ(std::string::npos, stored.find("Secret-Proxy-Pass"));

    // No proxy stays empty; cipher text that cannot be read is no proxy, never the cipher text.
    SaveGatewayProxySetting(store, "");
    EXPECT_STREQ("", store.GetSetting("gateway.proxy", "x"));
    EXPECT_STREQ("", LoadGatewayProxySetting(store));
    store.SaveSetting("gateway.proxy", "ENCRYPTED:not-cipher-text");
    EXPECT_STREQ("", LoadGatewayProxySetting(store));
}

}  // namespace
