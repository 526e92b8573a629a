#include "core/wire/device_id.h"

#include "platform/unicode_text.h"

#include <cstdio>
#include <vector>

namespace pelix {

std::string formatDeviceId(uint32_t id) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%09u", id);
    std::string text(digits, static_cast<size_t>(n));
    return text.substr(0, 3) + ' ' + text.substr(3, 3) + ' ' + text.substr(6);
}

std::optional<uint32_t> parseDeviceId(std::string_view text) {
    // A digit counts only as a character of its own: with a combining mark or as part of a keycap
    // sequence it is another character that the user sees.
    const std::string repaired = unicode::repairUtf8(text);
    const std::vector<size_t> bounds = unicode::graphemeBoundaries(repaired);
    uint64_t value = 0;
    int count = 0;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const char c = repaired[bounds[i]];
        if (bounds[i + 1] - bounds[i] != 1 || c < '0' || c > '9') continue;
        if (++count > 9) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (count != 9 || value < kMinDeviceId) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace pelix
