#include "update/version_rules.h"

#include <gnu/libc-version.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace pelix {
namespace {

long long numberOr0(const std::string& text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The dotted numbers of a text, empty pieces dropped.
std::vector<long long> dottedNumbers(const std::string& text) {
    std::vector<long long> numbers;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        if (dot > start) numbers.push_back(numberOr0(text.substr(start, dot - start)));
        start = dot + 1;
    }
    return numbers;
}

std::array<long long, 3> firstThree(const std::string& text) {
    auto numbers = dottedNumbers(text);
    std::array<long long, 3> out{0, 0, 0};
    for (size_t i = 0; i < 3 && i < numbers.size(); ++i) out[i] = numbers[i];
    return out;
}

}  // namespace

std::array<long long, 4> VersionRules::versionKey(const std::string& version) {
    size_t dash = version.find('-');
    auto main = firstThree(version.substr(0, dash));
    long long suffix = dash == std::string::npos ? 0 : numberOr0(version.substr(dash + 1));
    return {main[0], main[1], main[2], suffix};
}

bool VersionRules::isNewer(const std::string& a, const std::string& than) {
    return versionKey(a) > versionKey(than);
}

bool VersionRules::systemAtLeast(const std::string& minimum, const std::string& running) {
    return firstThree(running) >= firstThree(minimum);
}

bool VersionRules::systemAtLeast(const std::string& minimum) {
    return systemAtLeast(minimum, gnu_get_libc_version());
}

std::chrono::duration<double> VersionRules::firstCheckDelay(const std::optional<std::string>& value) {
    std::chrono::duration<double> fallback(1.0);
    if (!value || value->empty()) return fallback;
    double seconds = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (ec != std::errc() || end != value->data() + value->size()) return fallback;
    if (!std::isfinite(seconds) || seconds < 0) return fallback;
    return std::chrono::duration<double>(seconds);
}

}  // namespace pelix
