// The WebSocket URL of the service, as configured by a setting, the environment or "--ws". What
// is accepted must be safe to put into the upgrade request (no blank or control character in the
// Host header or the target), have a port of 1 to 65535, and read back the same from the URL made
// of its parts.
#include "core/net/web_socket_url.h"
#include "fuzz/fuzz_target.h"

#include <string>

using namespace pelix;

std::vector<Bytes> fuzzSeeds() {
    std::vector<Bytes> seeds;
    for (const char* url : {"ws://127.0.0.1:44165/pelix-remote/ws", "wss://relay.example.org/pelix-remote/ws?x=1&batch=1#f",
                            "WSS://user:pw@[::1]:8443/a/b?c", "ws://[127.0.0.1]", "ws://host:0/", "wss://h:65535?q"}) {
        seeds.push_back(toBytes(url));
    }
    return seeds;
}

namespace {

bool headerSafe(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = WebSocketURL::parse(text);
    if (!url) return 0;
    if (!headerSafe(url->host) || !headerSafe(url->hostHeader) || !headerSafe(url->target) || url->target[0] != '/') {
        __builtin_trap();
    }
    const int port = std::stoi(url->port);
    if (port < 1 || port > 65535 || std::to_string(port) != url->port) __builtin_trap();

    const auto again = WebSocketURL::parse((url->tls ? "wss://" : "ws://") + url->hostHeader + url->target);
    if (!again || again->tls != url->tls || again->host != url->host || again->port != url->port ||
        again->target != url->target || again->hostIsAddress != url->hostIsAddress) {
        __builtin_trap();
    }
    return 0;
}
