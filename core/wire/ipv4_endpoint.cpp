/*
 * Parses and prints IPv4 endpoints. Parsing splits at ":" into address and port, splits the
 * address at ".", then checks count and range before packing the octets into one integer; printing
 * unpacks them in the same order.
 */
#include "core/wire/ipv4_endpoint.h"

#include <vector>

namespace pelix {

namespace {

// The pieces are views into text, which must outlive them.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // A start equal to the size is still a valid search and finds an empty last piece; the step
    // past it ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// An all-digit piece as its value, saturated so that an absurdly long number still counts as a
// (too large) number instead of vanishing like a non-number would.
std::optional<uint64_t> decimal(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    constexpr uint64_t kCeiling = 1ULL << 40;
    uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // The ceiling times ten plus nine still fits in 64 bits, so the product can't overflow,
        // and 2^40 remains above both the octet and the port limit.
        if (value > kCeiling) value = kCeiling;
    }
    return value;
}

}  // namespace

std::optional<IPv4Endpoint> IPv4Endpoint::parse(std::string_view text, uint16_t defaultPort) {
    const auto parts = nonEmptyPieces(text, ':');
    if (parts.empty() || parts.size() > 2) return std::nullopt;

    std::vector<uint64_t> octets;
    for (std::string_view piece : nonEmptyPieces(parts[0], '.')) {
        if (auto n = decimal(piece)) octets.push_back(*n);
    }
    if (octets.size() != 4) return std::nullopt;
    uint32_t ip = 0;
    for (uint64_t octet : octets) {
        if (octet > 255) return std::nullopt;
        ip = (ip << 8) | static_cast<uint32_t>(octet);
    }

    uint16_t port = defaultPort;
    if (parts.size() == 2) {
        auto n = decimal(parts[1]);
        // Unlike an address piece, a port that isn't a number rejects the whole text. Port 0 is
        // accepted.
        if (!n || *n > 65535) return std::nullopt;
        port = static_cast<uint16_t>(*n);
    }
    return IPv4Endpoint{ip, port};
}

std::string IPv4Endpoint::ipString() const {
    std::string text;
    // The longest address has four times three digits and three dots.
    text.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) text += '.';
        text += std::to_string((ip >> shift) & 0xFF);
    }
    return text;
}

std::string IPv4Endpoint::description() const { return ipString() + ':' + std::to_string(port); }

}  // namespace pelix
