/*
 * Reads the encoder's switches from environment variables and interprets them on request.
 * fromProcess stores the text or mere presence of each variable, and process keeps one such
 * snapshot. The accessors parse the stored text at each call, so malformed numbers surface there
 * as a default or as none.
 */
#include "streaming/encoder_environment.h"

#include <charconv>
#include <cstdlib>

namespace pelix {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, because later changes to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

}  // namespace

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses a second sign: without this, "+-5" would lose its plus and parse as -5.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    // Parse the magnitude with its sign so that the most negative value still fits.
    std::string signedText = negative ? "-" + std::string(text) : std::string(text);
    int64_t value = 0;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" is caught by the end check
    // and an overflow by the error code.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

EncoderEnvironment EncoderEnvironment::fromProcess() {
    EncoderEnvironment env;
    env.realTime = variable("PLXR_RT");
    env.expectedFrameRate = variable("PLXR_EFR");
    env.maxRealTimeRate = variable("PLXR_MAXRT");
    env.noProfile = variable("PLXR_NO_PROFILE").has_value();
    env.colorTags = variable("PLXR_COLOR_TAGS").has_value();
    env.noDataRateLimit = variable("PLXR_NO_DRL").has_value();
    env.ptsIndex = variable("PLXR_PTS_INDEX").has_value();
    env.copyFrame = variable("PLXR_COPY_FRAME").has_value();
    return env;
}

const EncoderEnvironment& EncoderEnvironment::process() {
    static const EncoderEnvironment env = fromProcess();
    return env;
}

std::optional<bool> EncoderEnvironment::realTimeMode() const {
    if (!realTime) return true;
    if (*realTime == "unset") return std::nullopt;
    return *realTime == "1";
}

int64_t EncoderEnvironment::expectedFrames() const {
    if (!expectedFrameRate) return kDefaultExpectedFrameRate;
    // The default replaces unparsable text only; "0" or "-5" is returned as it is.
    return parseDecimalInteger(*expectedFrameRate).value_or(kDefaultExpectedFrameRate);
}

std::optional<int64_t> EncoderEnvironment::maxRealTimeFrames() const {
    if (!maxRealTimeRate) return std::nullopt;
    return parseDecimalInteger(*maxRealTimeRate);
}

}  // namespace pelix
