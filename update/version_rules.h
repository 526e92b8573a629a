#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace pelix {

// How versions compare, which system a build may run on, and when the first check comes. Pure
// functions; any thread.
struct VersionRules {
    // Four numbers: up to three dotted numbers before the first "-" (missing or unreadable ones
    // 0, further ones dropped), then the decimal suffix after it (0 when absent or not a number).
    static std::array<long long, 4> versionKey(const std::string& version);
    // Whether a's key is greater than b's, comparing from the first number.
    static bool isNewer(const std::string& a, const std::string& than);

    // Whether the running C library (glibc) is at least the dotted version: the first three
    // numbers count, missing or unreadable ones are 0.
    static bool systemAtLeast(const std::string& minimum);
    static bool systemAtLeast(const std::string& minimum, const std::string& running);

    // The delay before the first check: PLXR_UPDATE_DELAY as a whole decimal number of seconds
    // (nothing before or after it, not negative), else 1 s.
    static std::chrono::duration<double> firstCheckDelay(const std::optional<std::string>& value);
};

}  // namespace pelix
