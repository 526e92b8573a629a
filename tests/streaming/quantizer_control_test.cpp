#include "streaming/quantizer_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace pelix {
namespace {

constexpr double kFrameSeconds = 1.0 / 60;
constexpr int64_t kPixels = 1920 * 1080;

// What the encoder would make of the next frame: its bits at a quantiser, for the frame's index.
// Key frames take kKeyFactor times as much.
using Content = std::function<double(int qp, int frame)>;
constexpr double kKeyFactor = 20;

// Content whose frames take `perFrame` bits at quantiser 40 and halve every `steps` steps.
Content smooth(double perFrame, double steps) {
    return [=](int qp, int) { return perFrame * std::exp2(-(qp - 40) / steps); };
}

// Grain that survives up to quantiser 40 and is dropped two steps later: sizes fall off a cliff.
Content cliff(double perFrame) {
    return [=](int qp, int) { return perFrame * (0.2 + 4 / (1 + std::exp2(qp - 40))); };
}

struct Frame {
    int qp;
    double bits;
    double time;
};

// Runs the control over `count` frames `interval` seconds apart, the first and every frame that
// `key` names being key frames. Also checks the rules every choice must keep.
std::vector<Frame> run(QuantizerControl& control, const Content& content, int count, double interval = kFrameSeconds,
                       const std::function<bool(int)>& key = [](int i) { return i == 0; }, int first = 0) {
    std::vector<Frame> frames;
    std::optional<int> previousInter;
    for (int i = first; i < first + count; ++i) {
        bool isKey = key(i);
        int qp = control.choose(interval, isKey);
        EXPECT_GE(qp, QuantizerControl::kMinQp);
        EXPECT_LE(qp, QuantizerControl::kMaxQp);
        if (!isKey && previousInter) {
            EXPECT_GE(qp, *previousInter - QuantizerControl::kMaxDrop) << "frame " << i;
        }
        if (!isKey) previousInter = qp;
        double bits = std::round(content(qp, i) * (isKey ? kKeyFactor : 1));
        control.spent(static_cast<int64_t>(bits / 8), qp, isKey);
        frames.push_back({qp, bits, (i - first) * interval});
    }
    return frames;
}

// Bits per second over frames [from, to).
double rate(const std::vector<Frame>& frames, size_t from, size_t to, double interval = kFrameSeconds) {
    double bits = 0;
    for (size_t i = from; i < to; ++i) bits += frames[i].bits;
    return bits / (double(to - from) * interval);
}

int qpSpread(const std::vector<Frame>& frames, size_t from, size_t to) {
    auto [low, high] = std::minmax_element(frames.begin() + from, frames.begin() + to,
                                           [](const Frame& a, const Frame& b) { return a.qp < b.qp; });
    return high->qp - low->qp;
}

struct SteadyCase {
    const char* name;
    std::function<Content(double perFrame)> content;
    int64_t bitrate;
    double interval;
    // How far the quantiser may still wander once it has settled.
    int spread;
};
void PrintTo(const SteadyCase& c, std::ostream* out) { *out << c.name; }

class SteadyContent : public testing::TestWithParam<SteadyCase> {};

// Content that the bitrate can pay for at quantiser 40: after a second the control holds the
// bitrate and keeps the quantiser near one value, whatever the content's steepness.
TEST_P(SteadyContent, HoldsTheBitrateAndSettles) {
    const SteadyCase& c = GetParam();
    QuantizerControl control(kPixels);
    control.setTarget(c.bitrate, true);
    int perSecond = static_cast<int>(std::lround(1 / c.interval));
    auto frames = run(control, c.content(double(c.bitrate) * c.interval), 4 * perSecond, c.interval);
    double measured = rate(frames, perSecond, frames.size(), c.interval);
    EXPECT_NEAR(measured / double(c.bitrate), 1.0, 0.15);
    EXPECT_LE(qpSpread(frames, 2 * perSecond, frames.size()), c.spread);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, SteadyContent,
    testing::Values(SteadyCase{"noiseAt16Mbit", [](double f) { return smooth(f, 6); }, 16'000'000, kFrameSeconds, 2},
                    SteadyCase{"noiseAt1Mbit", [](double f) { return smooth(f, 6); }, 1'000'000, kFrameSeconds, 2},
                    SteadyCase{"textAt16Mbit", [](double f) { return smooth(f, 18); }, 16'000'000, kFrameSeconds, 2},
                    SteadyCase{"textAt10FramesPerSecond", [](double f) { return smooth(f, 18); }, 4'000'000, 0.1, 2},
                    SteadyCase{"grainCliff", [](double f) { return cliff(f); }, 8'000'000, kFrameSeconds, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuantizerControl, BitrateChangeTakesEffectWithinAFewFrames) {
    QuantizerControl control(kPixels);
    control.setTarget(8'000'000, true);
    Content noise = smooth(8'000'000 * kFrameSeconds, 6);
    auto before = run(control, noise, 120);
    control.setTarget(800'000, true);
    auto after = run(control, noise, 120, kFrameSeconds, [](int) { return false; }, 120);

    double allowance = 800'000 * kFrameSeconds;
    for (size_t i = 3; i < after.size(); ++i) EXPECT_LT(after[i].bits, 2 * allowance) << "frame " << i << " after the change";
    EXPECT_NEAR(rate(after, 60, 120) / 800'000, 1.0, 0.15);
}

// Key frames asked for four times a second (a viewer losing packets) on content that fills the
// bitrate: every quarter second stays within the data-rate limit, bitrate/2 bits.
TEST(QuantizerControl, FrequentKeyFramesKeepTheDataRateLimit) {
    const int64_t bitrate = 4'000'000;
    QuantizerControl control(kPixels);
    control.setTarget(bitrate, true);
    auto frames = run(control, smooth(double(bitrate) * kFrameSeconds, 6), 300, kFrameSeconds,
                      [](int i) { return i % 15 == 0; });
    for (size_t start = 60; start + 15 <= frames.size(); ++start) {
        double window = 0;
        for (size_t i = start; i < start + 15; ++i) window += frames[i].bits;
        EXPECT_LE(window, double(bitrate) / 2 * 1.1) << "quarter second from frame " << start;
    }
    EXPECT_LE(rate(frames, 60, frames.size()), double(bitrate) * 1.15);
}

struct LimitCase {
    const char* name;
    bool limit;
};
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class DataRateLimit : public testing::TestWithParam<LimitCase> {};

// A frame that alone takes the quarter second's whole limit (a change the previous frames did not
// foretell): with the limit, the frames after it stay at the coarsest quantiser until it has left
// the window; without, the debt spreads over half a second.
TEST_P(DataRateLimit, HoldsTheFramesAfterABurstForAQuarterSecond) {
    const int64_t bitrate = 4'000'000;
    double allowance = double(bitrate) * kFrameSeconds;
    QuantizerControl control(kPixels);
    control.setTarget(bitrate, GetParam().limit);
    Content noise = smooth(allowance, 6);
    Content burst = [&](int qp, int frame) { return frame == 60 ? double(bitrate) / 2 : noise(qp, frame); };
    auto frames = run(control, burst, 120);

    int held = 0;
    for (int i = 61; i < 75; ++i) held += frames[i].qp == QuantizerControl::kMaxQp;
    EXPECT_EQ(held == 14, GetParam().limit) << held << " of the 14 frames in the burst's quarter second held";
    EXPECT_LT(frames[80].qp, QuantizerControl::kMaxQp);
}

INSTANTIATE_TEST_SUITE_P(Limits, DataRateLimit,
                         testing::Values(LimitCase{"withLimit", true}, LimitCase{"withoutLimit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A still screen (frames of a few bytes whatever the quantiser) for five seconds, then noise: the
// unspent allowance of the pause buys at most a quarter second's worth.
TEST(QuantizerControl, StillScreenSavesUpNoBurst) {
    const int64_t bitrate = 4'000'000;
    QuantizerControl control(kPixels);
    control.setTarget(bitrate, false);
    Content noise = smooth(double(bitrate) * kFrameSeconds, 6);
    run(control, noise, 60);
    run(control, [](int, int) { return 600.0; }, 300, kFrameSeconds, [](int) { return false; }, 60);
    auto after = run(control, noise, 60, kFrameSeconds, [](int) { return false; }, 360);
    EXPECT_LE(rate(after, 0, after.size()), double(bitrate) * 1.25 * 1.1);
    EXPECT_NEAR(rate(after, 30, 60) / double(bitrate), 1.0, 0.25);
}

// Content the coarsest quantiser cannot bring down to the bitrate: once it gets simpler, the
// debt it ran up is paid back within about half a second, not for as long as it lasted.
TEST(QuantizerControl, UnpayableContentDoesNotStarveWhatFollows) {
    const int64_t bitrate = 1'000'000;
    QuantizerControl control(kPixels);
    control.setTarget(bitrate, false);
    double allowance = double(bitrate) * kFrameSeconds;
    run(control, smooth(allowance * 64, 6), 300);  // 1/64 of the bitrate would need quantiser 76
    auto after = run(control, smooth(allowance, 6), 120, kFrameSeconds, [](int) { return false; }, 300);
    EXPECT_NEAR(rate(after, 60, 120) / double(bitrate), 1.0, 0.15);
}

}  // namespace
}  // namespace pelix
