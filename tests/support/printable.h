#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace pelix {

// A text as one line of printable ASCII, every other byte as \xNN: for test names made from
// inputs (CTest and --gtest_filter read them).
inline std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace pelix
