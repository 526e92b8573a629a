#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelix {

// The environment switches of the video encoder, read once from the process environment. A
// switch is present when its variable exists, whatever its value, also when empty.
struct EncoderEnvironment {
    std::optional<std::string> realTime;            // "PLXR_RT"
    std::optional<std::string> expectedFrameRate;   // "PLXR_EFR"
    std::optional<std::string> maxRealTimeRate;     // "PLXR_MAXRT"
    bool noProfile = false;                         // "PLXR_NO_PROFILE"
    bool colorTags = false;                         // "PLXR_COLOR_TAGS"
    bool noDataRateLimit = false;                   // "PLXR_NO_DRL"
    bool ptsIndex = false;                          // "PLXR_PTS_INDEX"
    bool copyFrame = false;                         // "PLXR_COPY_FRAME"

    static constexpr int64_t kDefaultExpectedFrameRate = 240;

    // Reads the variables of the running process.
    static EncoderEnvironment fromProcess();
    // The process-wide copy, made on first use and never changed afterwards.
    static const EncoderEnvironment& process();

    // "PLXR_RT": absent: on; "unset": none (the property is not set); "1": on; anything else: off.
    std::optional<bool> realTimeMode() const;
    // "PLXR_EFR" as a decimal integer; absent, empty or not a number: 240.
    int64_t expectedFrames() const;
    // "PLXR_MAXRT" when it is a decimal integer; otherwise none (not set).
    std::optional<int64_t> maxRealTimeFrames() const;
};

// A decimal integer with an optional leading "+" or "-" and nothing else; none when the text is
// empty, holds another character, or the value does not fit in 64 bits.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

}  // namespace pelix
