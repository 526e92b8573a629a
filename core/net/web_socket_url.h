#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelix {

// Where a "ws" or "wss" URL leads: the parts a WebSocket connection needs. Kept apart from the
// connection so that reading a configured URL costs no network library.
struct WebSocketURL {
    bool tls = false;
    std::string host;        // for the lookup and certificate check; no brackets around IPv6
    std::string hostHeader;  // as the Host header carries it
    std::string port;
    std::string target;      // path and query
    bool hostIsAddress = false;

    // None for a text that is not a usable URL: no scheme, no host, a bad port, a bracketed name
    // that is not an address, or any blank or control character (which would let a configured
    // text add lines to the upgrade request). User information is skipped, the fragment dropped.
    static std::optional<WebSocketURL> parse(std::string_view url);
};

}  // namespace pelix
