// Redaction of credentials in the HTTP debug trace.
#include "HTTPTraceRedaction.h"

#include <strings.h>

#include <cctype>
#include <string>

namespace {

// Rewrites trace text one line at a time and keeps the line structure. RedactHTTPTraceText splits
// its input at line feeds and hands each piece to RedactLine, which either replaces the whole
// value of a header with a secret name or passes the line to RedactQueries. The remaining helpers
// only classify names and characters. No state is kept between lines or calls.
const char kRedacted[] = "[redacted]";

// The text is lowered but part is not, so the entries in the callers' lists must be written in
// lower case to match.
bool ContainsNoCase(const std::string& text, const char* part)
{
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) {
        lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    }
    return lower.find(part) != std::string::npos;
}

bool IsSecretHeader(const std::string& name)
{
    static const char* const exact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
    for (const char* candidate : exact) {
        if (strcasecmp(name.c_str(), candidate) == 0) {
            return true;
        }
    }
    static const char* const parts[] = {"token", "ticket", "pass", "secret", "signature", "key"};
    for (const char* part : parts) {
        if (ContainsNoCase(name, part)) {
            return true;
        }
    }
    return false;
}

bool IsSecretParameter(const std::string& name)
{
    static const char* const parts[] = {"ticket", "token", "pass", "secret", "sig", "key", "auth", "credential"};
    for (const char* part : parts) {
        if (ContainsNoCase(name, part)) {
            return true;
        }
    }
    return false;
}

bool IsHeaderNameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Marks where a URL stops inside running text: in "GET /a?key=1 HTTP/1.1" the space ends the
// query, so the protocol version is copied unchanged.
bool EndsQuery(char c)
{
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '#' || c == '\r' || c == '\n' || c == '>';
}

// Replaces the values of secret parameters in every query of the line.
std::string RedactQueries(const std::string& line)
{
    std::string out;
    size_t at = 0;
    while (at < line.size()) {
        size_t question = line.find('?', at);
        if (question == std::string::npos) {
            out.append(line, at, std::string::npos);
            break;
        }
        out.append(line, at, question + 1 - at);
        size_t position = question + 1;
        while (position < line.size() && !EndsQuery(line[position])) {
            size_t end = position;
            while (end < line.size() && line[end] != '&' && line[end] != ';' && !EndsQuery(line[end])) {
                ++end;
            }
            std::string parameter = line.substr(position, end - position);
            size_t equals = parameter.find('=');
            // Only the value goes: "?a=1&token=x y" comes out as "?a=1&token=[redacted] y". A
            // parameter without "=" is copied whole.
            if (equals != std::string::npos && IsSecretParameter(parameter.substr(0, equals))) {
                out.append(parameter, 0, equals + 1);
                out.append(kRedacted);
            } else {
                out.append(parameter);
            }
            position = end;
            if (position < line.size() && (line[position] == '&' || line[position] == ';')) {
                out.push_back(line[position]);
                ++position;
            }
        }
        // position is at least one past the question mark, so each round moves forward. The
        // character that ended the query is not copied yet and goes out with the next round.
        at = position;
    }
    return out;
}

std::string RedactLine(const std::string& line)
{
    size_t nameEnd = 0;
    while (nameEnd < line.size() && IsHeaderNameChar(line[nameEnd])) {
        ++nameEnd;
    }
    if (nameEnd > 0 && nameEnd < line.size() && line[nameEnd] == ':' && IsSecretHeader(line.substr(0, nameEnd))) {
        std::string out = line.substr(0, nameEnd + 1);
        out.append(" ");
        out.append(kRedacted);
        // The caller splits at the line feed only, so a carriage return is still part of the line
        // and has to be put back.
        if (!line.empty() && line.back() == '\r') {
            out.push_back('\r');
        }
        return out;
    }
    return RedactQueries(line);
}

}  // namespace

CStr RedactHTTPTraceText(const char* text)
{
    if (text == nullptr) {
        return CStr();
    }
    std::string input(text);
    std::string out;
    size_t at = 0;
    // at may equal the size: text ending in a line feed leaves an empty last piece, which adds
    // nothing before the break.
    while (at <= input.size()) {
        size_t newline = input.find('\n', at);
        if (newline == std::string::npos) {
            out.append(RedactLine(input.substr(at)));
            break;
        }
        out.append(RedactLine(input.substr(at, newline - at)));
        out.push_back('\n');
        at = newline + 1;
    }
    return CStr(out.c_str());
}
