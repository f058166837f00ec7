// GatewayFake: the shared fake (FakeService.h) run as the messaging gateway
// (tests/fakes/gateway_fake.py): long polls, packet forwarding between parties and channels, the
// postmaster's joins and leaves, and control commands that preset channels, push packets to a
// party and lose or delay packets sent to channels. Tests of every subsystem that talks through
// the gateway use it.
//
// A party is known by the token of its polls; PollTokens gives the tokens in the order of their
// polls. Needs the foundation library (Base64 of pushed packets).
#pragma once

#include <string>
#include <vector>

#include "FakeService.h"
#include "VelmorEncoding.h"

namespace corvane_test {

class GatewayFake : public FakeService {
public:
    // The route that makes "/gateway/..." the gateway; a test adds its own routes around it.
    static constexpr const char* kGatewayRoute = R"({"prefix": "/gateway/", "kind": "gateway"})";

    explicit GatewayFake(const std::string& routes = std::string("[") + kGatewayRoute + "]")
        : FakeService(MakeOptions(routes))
    {
    }

    // The tokens of the parties that polled, each once, in the order of their first poll.
    std::vector<std::string> PollTokens()
    {
        std::vector<std::string> tokens;
        for (const FakeRequest& poll : RequestsTo("/gateway/receive")) {
            std::string token = QueryValue(poll.Get("path"), "token");
            bool known = false;
            for (const std::string& seen : tokens) {
                known = known || seen == token;
            }
            if (!known && !token.empty()) {
                tokens.push_back(token);
            }
        }
        return tokens;
    }
    // The party's address (32 lower-case hex digits), made when the token is new.
    std::string PartyAddress(const std::string& token)
    {
        return Field(Control(R"({"cmd": "party", "token": ")" + Escape(token) + R"("})"), "address");
    }
    // How many polls the party has made.
    int PartyPolls(const std::string& token)
    {
        return std::atoi(Field(Control(R"({"cmd": "party", "token": ")" + Escape(token) + R"("})"), "polls").c_str());
    }
    // Presets a channel's address (32 hex digits) and members that are not parties.
    void PresetChannel(const std::string& name, const std::string& addressHex, int phantomMembers)
    {
        Control(R"({"cmd": "channel", "name": ")" + Escape(name) + R"(", "address": ")" + addressHex +
                R"(", "members": )" + std::to_string(phantomMembers) + "}");
    }
    // Queues whole packets (36-byte header and payload) for a party; the fake numbers them.
    void Push(const std::string& token, const std::vector<std::string>& packets)
    {
        std::string list;
        for (const std::string& packet : packets) {
            list += (list.empty() ? "\"" : ", \"") + Base64(packet) + "\"";
        }
        Control(R"({"cmd": "push", "token": ")" + Escape(token) + R"(", "packets": [)" + list + "]}");
    }
    // Queues bytes for a party exactly as given.
    void PushRaw(const std::string& token, const std::string& bytes)
    {
        Control(R"({"cmd": "push", "token": ")" + Escape(token) + R"(", "raw": ")" + Base64(bytes) + "\"}");
    }
    // A postmaster notice with this text to the members of a channel.
    void Notice(const std::string& channel, const std::string& text)
    {
        Control(R"({"cmd": "notice", "name": ")" + Escape(channel) + R"(", "text": ")" + Escape(text) + "\"}");
    }
    // The next `count` packets sent to a channel whose name begins with `prefix` are dropped
    // (seconds < 0) or forwarded that many seconds late: a lost or a slow text.
    void Hold(const std::string& prefix, int count, double seconds = -1)
    {
        std::string late = seconds < 0 ? "" : R"(, "seconds": )" + std::to_string(seconds);
        Control(R"({"cmd": "hold", "prefix": ")" + Escape(prefix) + R"(", "count": )" + std::to_string(count) + late +
                "}");
    }
    // The packets posted so far, in arrival order (their bodies byte for byte, frame_* fields).
    std::vector<FakeRequest> SentPackets() { return RequestsTo("/gateway/send"); }

    // The value of a query parameter of a path, as it stands (still URL-encoded).
    static std::string QueryValue(const std::string& path, const std::string& name)
    {
        size_t query = path.find('?');
        if (query == std::string::npos) {
            return std::string();
        }
        std::string rest = "&" + path.substr(query + 1);
        size_t at = rest.find("&" + name + "=");
        if (at == std::string::npos) {
            return std::string();
        }
        at += name.size() + 2;
        return rest.substr(at, rest.find('&', at) - at);
    }

private:
    static Options MakeOptions(const std::string& routes)
    {
        Options options;
        options.routes = routes;
        options.script = std::string(CORVANE_FAKES_DIR) + "/gateway_fake.py";
        return options;
    }
    static std::string Base64(const std::string& bytes)
    {
        return std::string(static_cast<const char*>(Base64EncodeStr(
            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), '=', '+', '/')));
    }
    static std::string Escape(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (c == '\n') {
                out += "\\n";
            } else {
                out.push_back(c);
            }
        }
        return out;
    }
};

}  // namespace corvane_test
