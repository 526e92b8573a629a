#include "core/wire/device_id.h"

#include <cstdio>

namespace pelix {

std::string formatDeviceId(uint32_t id) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%09u", id);
    std::string text(digits, static_cast<size_t>(n));
    return text.substr(0, 3) + ' ' + text.substr(3, 3) + ' ' + text.substr(6);
}

std::optional<uint32_t> parseDeviceId(std::string_view text) {
    // Bytes of non-ASCII characters are never ASCII digits in UTF-8, so a byte walk keeps exactly
    // the ASCII digits.
    uint64_t value = 0;
    int count = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        if (++count > 9) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (count != 9 || value < kMinDeviceId) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace pelix
