/*
 * Splits a configured URL into what a WebSocket connection needs, without any network access.
 * parse() checks the characters and scheme, cuts the rest into authority and tail, takes host and
 * port from the authority, and builds the request target from the tail. Any part that breaks a
 * rule ends the parse with none, so a caller never sees a half-filled result.
 */
#include "core/net/web_socket_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace pelix {
namespace {

bool isSchemeChar(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Changes ASCII letters only and so does not depend on the locale.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<WebSocketURL> WebSocketURL::parse(std::string_view url) {
    // Blanks and control characters have no place in a URL; letting them through would let a
    // configured text add lines to the upgrade request.
    for (unsigned char c : url) {
        // The loop variable is unsigned, so bytes of non-ASCII characters are 0x80 or more and are
        // refused here as well.
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    for (size_t i = 0; i < schemeEnd; ++i) {
        if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
    }
    WebSocketURL d;
    // Compared in lower case, so "WSS" selects TLS too.
    d.tls = lowercase(url.substr(0, schemeEnd)) == "wss";

    std::string_view rest = url.substr(schemeEnd + 3);
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // Cuts at the last '@', so one inside the user information does not end up in the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view host;
    std::string_view port;
    bool bracketed = false;
    // An IPv6 address has colons of its own, so only the closing bracket shows where it ends.
    // After it may come nothing or a colon and the port.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        bracketed = true;
    } else {
        // Splits at the first colon. An IPv6 address without brackets therefore fails below, on an
        // empty host or a port that is not a number.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;

    const char* defaultPort = d.tls ? "443" : "80";
    if (port.empty()) {
        d.port = defaultPort;
    } else {
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so value cannot overflow however long the text is: "65536"
            // reaches 6553, then 65536, and is refused.
            if (value > 65535) return std::nullopt;
        }
        if (value == 0) return std::nullopt;
        // Written back from the number, which drops leading zeros: "0443" becomes "443" and
        // matches the default port below.
        d.port = std::to_string(value);
    }
    d.host = std::string(host);
    d.hostHeader = bracketed ? "[" + d.host + "]" : d.host;
    if (d.port != defaultPort) d.hostHeader += ":" + d.port;

    // Sized for IPv6, the larger of the two results; only the return value is used.
    in6_addr scratch;
    d.hostIsAddress = inet_pton(AF_INET, d.host.c_str(), &scratch) == 1 || inet_pton(AF_INET6, d.host.c_str(), &scratch) == 1;
    if (bracketed && !d.hostIsAddress) return std::nullopt;

    // The fragment goes first because it may contain a '?'. "/a?x=1#b" gives the target "/a?x=1",
    // "/a#b?c" gives "/a", and "?x=1" gives "/?x=1".
    tail = tail.substr(0, tail.find('#'));
    const size_t question = tail.find('?');
    std::string_view path = tail.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view{} : tail.substr(question + 1);
    d.target = path.empty() ? "/" : std::string(path);
    if (!query.empty()) d.target += "?" + std::string(query);
    return d;
}

}  // namespace pelix
