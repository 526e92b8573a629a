/*
 * Escapes a line before taking the lock, then writes text and line end in one locked step so that
 * lines from several threads stay whole; number formatting shares no state with it.
 */
#include "core/support/output_lines.h"

#include "core/support/log.h"

#include <cstdio>
#include <mutex>

namespace pelix {

void printLine(std::string_view line, bool doubleBackslashes) {
    static std::mutex lock;
    std::string text = escapeControl(line, doubleBackslashes);
    text += '\n';
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace pelix

#include <charconv>

namespace pelix {

std::string formatFixed(double value, int decimals) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    // Reached when the digits don't fit in 64 characters, as with 1e100.
    if (ec != std::errc()) return "0";
    return std::string(text, end);
}

}  // namespace pelix
