// Redaction of credentials in trace lines, header blocks, messages and answer bodies.
//
// A text goes through up to three passes, each on the output of the one before:
//   lines  (always)  a header line whose name is a credential keeps "Name: " and loses its value;
//                    every other line keeps its text, with the values of credential parameters
//                    of each URL query ("?a=1&ticket=x") replaced; in a body a line that starts
//                    with "name=" is read as a form-encoded query from its first character;
//   XML    (bodies)  the text of an element whose name is a credential, up to the next "<", and
//                    the quoted values of credential attributes;
//   JSON   (bodies)  the value of a member whose name is a credential ("ticket": "x").
#include "SecretRedaction.h"

#include <strings.h>

#include <cctype>
#include <string>

const char kRedactedText[] = "[redacted]";

namespace {

bool ContainsNoCase(const std::string& text, const char* part)
{
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) {
        lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    }
    return lower.find(part) != std::string::npos;
}

bool ContainsAnyNoCase(const std::string& text, const char* const* parts, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (ContainsNoCase(text, parts[i])) {
            return true;
        }
    }
    return false;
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
    return ContainsAnyNoCase(name, parts, sizeof(parts) / sizeof(parts[0]));
}

bool IsSecretParameter(const std::string& name)
{
    static const char* const parts[] = {"ticket", "token", "pass", "secret", "sig", "key", "auth", "credential"};
    return ContainsAnyNoCase(name, parts, sizeof(parts) / sizeof(parts[0]));
}

// Names of XML elements and attributes and of JSON members.
bool IsSecretName(const std::string& name)
{
    return IsSecretParameter(name) || ContainsNoCase(name, "cookie");
}

bool IsHeaderNameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

bool IsParameterNameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

bool EndsQuery(char c)
{
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '#' || c == '\r' || c == '\n' || c == '>' ||
           c == '<';
}

// Copies the parameters of one query from `position` on, with credential values replaced;
// returns where the query ended.
size_t RedactQueryAt(const std::string& line, size_t position, std::string& out)
{
    while (position < line.size() && !EndsQuery(line[position])) {
        size_t end = position;
        while (end < line.size() && line[end] != '&' && line[end] != ';' && !EndsQuery(line[end])) {
            ++end;
        }
        std::string parameter = line.substr(position, end - position);
        size_t equals = parameter.find('=');
        if (equals != std::string::npos && IsSecretParameter(parameter.substr(0, equals))) {
            out.append(parameter, 0, equals + 1);
            out.append(kRedactedText);
        } else {
            out.append(parameter);
        }
        position = end;
        if (position < line.size() && (line[position] == '&' || line[position] == ';')) {
            out.push_back(line[position]);
            ++position;
        }
    }
    return position;
}

// Replaces the values of credential parameters in every query of the line; with startsAsQuery
// the line itself is one from its first character (a form-encoded body).
std::string RedactQueries(const std::string& line, bool startsAsQuery)
{
    std::string out;
    size_t at = 0;
    if (startsAsQuery) {
        at = RedactQueryAt(line, 0, out);
    }
    while (at < line.size()) {
        size_t question = line.find('?', at);
        if (question == std::string::npos) {
            out.append(line, at, std::string::npos);
            break;
        }
        out.append(line, at, question + 1 - at);
        at = RedactQueryAt(line, question + 1, out);
    }
    return out;
}

bool LooksFormEncoded(const std::string& line)
{
    size_t nameEnd = 0;
    while (nameEnd < line.size() && IsParameterNameChar(line[nameEnd])) {
        ++nameEnd;
    }
    return nameEnd > 0 && nameEnd < line.size() && line[nameEnd] == '=';
}

std::string RedactLine(const std::string& line, bool body)
{
    size_t nameEnd = 0;
    while (nameEnd < line.size() && IsHeaderNameChar(line[nameEnd])) {
        ++nameEnd;
    }
    if (nameEnd > 0 && nameEnd < line.size() && line[nameEnd] == ':' && IsSecretHeader(line.substr(0, nameEnd))) {
        std::string out = line.substr(0, nameEnd + 1);
        out.append(" ");
        out.append(kRedactedText);
        if (line.back() == '\r') {
            out.push_back('\r');
        }
        return out;
    }
    return RedactQueries(line, body && LooksFormEncoded(line));
}

std::string RedactLines(const std::string& input, bool body)
{
    std::string out;
    out.reserve(input.size());
    size_t at = 0;
    for (;;) {
        size_t newline = input.find('\n', at);
        if (newline == std::string::npos) {
            out.append(RedactLine(input.substr(at), body));
            break;
        }
        out.append(RedactLine(input.substr(at, newline - at), body));
        out.push_back('\n');
        at = newline + 1;
    }
    return out;
}

bool IsXMLNameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
}

// The name without its namespace prefix.
std::string LocalName(const std::string& name)
{
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Copies one start tag from `at` (its "<") with the values of credential attributes replaced;
// returns the position after its ">" (or the end), and whether it closes itself.
size_t CopyStartTag(const std::string& text, size_t at, std::string& out, bool& selfClosing)
{
    size_t position = at + 1;
    while (position < text.size() && text[position] != '>') {
        char c = text[position];
        if (!IsXMLNameChar(c)) {
            out.push_back(c);
            ++position;
            continue;
        }
        size_t nameStart = position;
        while (position < text.size() && IsXMLNameChar(text[position])) {
            ++position;
        }
        std::string name = text.substr(nameStart, position - nameStart);
        out.append(name);
        size_t cursor = position;
        while (cursor < text.size() && isspace(static_cast<unsigned char>(text[cursor]))) {
            ++cursor;
        }
        if (cursor >= text.size() || text[cursor] != '=') {
            continue;
        }
        ++cursor;
        while (cursor < text.size() && isspace(static_cast<unsigned char>(text[cursor]))) {
            ++cursor;
        }
        if (cursor >= text.size() || (text[cursor] != '"' && text[cursor] != '\'')) {
            continue;
        }
        size_t close = text.find(text[cursor], cursor + 1);
        if (close == std::string::npos) {
            close = text.size() - 1;
        }
        out.append(text, position, cursor + 1 - position);
        if (IsSecretName(LocalName(name))) {
            out.append(kRedactedText);
        } else {
            out.append(text, cursor + 1, close - cursor - 1);
        }
        if (close < text.size() && close > cursor) {
            out.push_back(text[close]);
        }
        position = close + 1;
    }
    selfClosing = position > at + 1 && position <= text.size() && text[position - 1] == '/';
    if (position < text.size()) {
        out.push_back('>');
        ++position;
    }
    return position;
}

std::string RedactXML(const std::string& text)
{
    if (text.find('<') == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find('<', at);
        if (open == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, open - at);
        size_t nameStart = open + 1;
        size_t nameEnd = nameStart;
        while (nameEnd < text.size() && IsXMLNameChar(text[nameEnd])) {
            ++nameEnd;
        }
        if (nameEnd == nameStart) {
            // A closing tag, a comment, a declaration or a stray "<": copied as it stands.
            out.push_back('<');
            at = open + 1;
            continue;
        }
        std::string name = text.substr(nameStart, nameEnd - nameStart);
        bool selfClosing = false;
        out.push_back('<');
        at = CopyStartTag(text, open, out, selfClosing);
        if (!selfClosing && IsSecretName(LocalName(name))) {
            size_t next = text.find('<', at);
            size_t end = next == std::string::npos ? text.size() : next;
            if (end > at) {
                out.append(kRedactedText);
            }
            at = end;
        }
    }
    return out;
}

// The position after the JSON string that starts at `at` (its opening quote).
size_t SkipJSONString(const std::string& text, size_t at)
{
    size_t position = at + 1;
    while (position < text.size() && text[position] != '"') {
        position += text[position] == '\\' ? 2 : 1;
    }
    return position < text.size() ? position + 1 : text.size();
}

std::string RedactJSON(const std::string& text)
{
    if (text.find('"') == std::string::npos || text.find(':') == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t quote = text.find('"', at);
        if (quote == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, quote - at);
        size_t afterName = SkipJSONString(text, quote);
        out.append(text, quote, afterName - quote);
        at = afterName;
        size_t cursor = afterName;
        while (cursor < text.size() && isspace(static_cast<unsigned char>(text[cursor]))) {
            ++cursor;
        }
        if (cursor >= text.size() || text[cursor] != ':' || afterName < quote + 2) {
            continue;
        }
        std::string name = text.substr(quote + 1, afterName - quote - 2);
        ++cursor;
        while (cursor < text.size() && isspace(static_cast<unsigned char>(text[cursor]))) {
            ++cursor;
        }
        if (!IsSecretName(name) || cursor >= text.size()) {
            continue;
        }
        out.append(text, afterName, cursor - afterName);
        if (text[cursor] == '"') {
            out.push_back('"');
            out.append(kRedactedText);
            out.push_back('"');
            at = SkipJSONString(text, cursor);
        } else if (text[cursor] == '{' || text[cursor] == '[') {
            // A structure under a credential's name: its own members are judged by their names.
            at = cursor;
        } else {
            size_t end = cursor;
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                   !isspace(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            out.append(kRedactedText);
            at = end;
        }
    }
    return out;
}

}  // namespace

bool IsCredentialHeaderName(const char* name)
{
    return name != nullptr && IsSecretHeader(name);
}

CStr RedactSecretText(const char* text)
{
    if (text == nullptr || *text == 0) {
        return CStr();
    }
    return CStr(RedactLines(text, false).c_str());
}

CStr RedactSecretBody(const char* body)
{
    if (body == nullptr || *body == 0) {
        return CStr();
    }
    return CStr(RedactJSON(RedactXML(RedactLines(body, true))).c_str());
}
