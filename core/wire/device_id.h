#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelix {

constexpr uint32_t kMinDeviceId = 100'000'000;
constexpr uint32_t kMaxDeviceId = 999'999'999;

inline bool isValidDeviceId(uint64_t id) { return id >= kMinDeviceId && id <= kMaxDeviceId; }

// "123 456 789": nine digits with leading zeros, in three groups.
std::string formatDeviceId(uint32_t id);

// The machine code in a typed or pasted text: exactly nine ASCII digits, the first not 0; every
// other character is ignored.
std::optional<uint32_t> parseDeviceId(std::string_view text);

}  // namespace pelix
