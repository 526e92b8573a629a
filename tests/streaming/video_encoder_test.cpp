#include "streaming/video_encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <numeric>

#include "core/support/byte_codec.h"
#include "streaming/encoder_backoff.h"
#include "streaming/nal_units.h"
#include "streaming/video_decoder.h"
#include "test_pictures.h"

namespace pelix {
namespace {

using test::kX264Only;
using test::steadyEnvironment;
using test::textPicture;

std::string findRenderNodeForTest() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return entry.path().string();
    }
    return {};
}

constexpr int kWidth = 320;
constexpr int kHeight = 192;

std::unique_ptr<VideoEncoder> makeEncoder(std::vector<EncodedFrame>& frames, const EncoderEnvironment& env,
                                          int64_t bitrate = 2'000'000,
                                          std::span<const EncoderAttempt> attempts = kX264Only) {
    auto encoder = VideoEncoder::create(kWidth, kHeight, bitrate, 60, env, attempts);
    if (encoder) encoder->setOnEncoded([&frames](EncodedFrame frame) { frames.push_back(std::move(frame)); });
    return encoder;
}

// Checks the travelling form of one frame: exact length prefixes, no parameter sets inside, and
// raw parameter sets of the right kinds on key frames only.
void expectWireForm(const EncodedFrame& frame, uint8_t codec, std::vector<int> setTypes) {
    auto units = splitLengthPrefixed(frame.data);
    ASSERT_TRUE(units.has_value()) << "length prefixes do not add up to the frame";
    ASSERT_FALSE(units->empty());
    for (ByteView unit : *units) {
        EXPECT_EQ(unit[0] & 0x80, 0) << "forbidden bit set: a prefix is off";
        EXPECT_FALSE(isParameterSet(codec, unit)) << "parameter sets travel apart";
    }
    if (!frame.isKey) {
        EXPECT_TRUE(frame.paramSets.empty());
        return;
    }
    std::vector<int> types;
    for (const Bytes& set : frame.paramSets) types.push_back(nalUnitType(codec, set));
    EXPECT_EQ(types, setTypes);
}

struct PathCase {
    const char* name;
    EncoderAttempt attempt;
    std::vector<int> setTypes;
    // Below this the decoded picture is not the source's. libx265 at its fastest preset starves
    // forced key frames: for it the floor shows only that the picture is the right one (a frame
    // two rows off measures about 12 dB).
    double psnrFloor;
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class EncoderPath : public testing::TestWithParam<PathCase> {};

TEST_P(EncoderPath, FirstAndRequestedFramesAreKeyFramesAndDecode) {
    const PathCase& path = GetParam();
    std::vector<EncodedFrame> frames;
    auto encoder = makeEncoder(frames, steadyEnvironment(), 2'000'000, std::span(&path.attempt, 1));
    if (!encoder && path.attempt.backend == EncoderAttempt::Backend::libav) GTEST_SKIP() << "encoder not in libavcodec";
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->codec(), path.attempt.codec);

    const std::set<int> forced{5, 9};
    std::vector<std::shared_ptr<Picture>> sources;
    for (int i = 1; i <= 12; ++i) {
        if (forced.count(i)) encoder->requestKeyFrame();
        sources.push_back(textPicture(kWidth, kHeight, i * 2));
        encoder->encode(*sources.back(), 1000 + i, i == 7);
    }
    encoder->endSession();
    ASSERT_EQ(frames.size(), 12u);

    VideoDecoder decoder(PixelFormat::nv12);
    for (int i = 1; i <= 12; ++i) {
        const EncodedFrame& frame = frames[i - 1];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frame.isKey, i == 1 || forced.count(i) > 0);
        expectWireForm(frame, path.attempt.codec, path.setTypes);
        EXPECT_EQ(frame.captureUs, uint64_t(1000 + i));
        EXPECT_EQ(frame.isRefine, i == 7);
        EXPECT_GE(frame.submitUs, 1u);
        EXPECT_EQ(frame.width, kWidth);
        EXPECT_EQ(frame.height, kHeight);
        EXPECT_EQ(frame.codec, path.attempt.codec);

        auto image = decoder.decode(frame.data, frame.isKey, frame.paramSets, frame.codec);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), kWidth);
        EXPECT_EQ(image->height(), kHeight);
        EXPECT_GT(test::psnr(*image, *sources[i - 1]), path.psnrFloor);
    }
    // Every key frame repeats the same parameter sets: one session is enough.
    EXPECT_EQ(decoder.sessionsBuilt(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, EncoderPath,
    testing::Values(PathCase{"x264", {kCodecH264, EncoderAttempt::Backend::x264}, {7, 8}, 35.0},
                    PathCase{"libavH264", {kCodecH264, EncoderAttempt::Backend::libav}, {7, 8}, 35.0},
                    PathCase{"libavHevc", {kCodecHevc, EncoderAttempt::Backend::libav}, {32, 33, 34}, 20.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Pictures that differ from the one before only in the rows they name (bands that do not start or
// end on a macroblock's edge, several at once, the last row) decode as their source, also across a
// refinement and a requested key frame, which go without the rows.
TEST(VideoEncoder, ChangedRowsStillDecodeAsTheSource) {
    std::vector<EncodedFrame> frames;
    auto encoder = makeEncoder(frames, steadyEnvironment());
    ASSERT_TRUE(encoder);
    struct Step {
        std::vector<PictureRows> rows;
        bool refine = false;
        bool key = false;
    };
    const std::vector<Step> steps{
        {{{37, 41}}},
        {{{0, 2}, {90, 122}}},
        {{}, true},
        {{{150, 192}}},
        {{{16, 32}}, false, true},
        {{{100, 101}, {101, 130}}},
    };
    std::vector<std::shared_ptr<Picture>> sources{textPicture(kWidth, kHeight)};
    encoder->encode(*sources.back(), 1, false);
    for (size_t i = 0; i < steps.size(); ++i) {
        // The named rows of the next picture are text scrolled elsewhere, the rest is the picture
        // before; a refinement is the same picture again.
        auto next = Picture::allocate(PixelFormat::nv12, kWidth, kHeight);
        next->copyFrom(*sources.back());
        auto other = textPicture(kWidth, kHeight, static_cast<int>(7 * i + 3));
        for (const PictureRows& r : steps[i].rows) {
            for (int y = r.begin; y < r.end; ++y) {
                std::memcpy(next->plane(0) + y * next->stride(0), other->plane(0) + y * other->stride(0), kWidth);
                std::memcpy(next->plane(1) + y / 2 * next->stride(1), other->plane(1) + y / 2 * other->stride(1),
                            kWidth);
            }
        }
        sources.push_back(next);
        if (steps[i].key) encoder->requestKeyFrame();
        encoder->encode(*next, 2 + i, steps[i].refine, &steps[i].rows);
    }
    encoder->endSession();
    ASSERT_EQ(frames.size(), sources.size());
    VideoDecoder decoder(PixelFormat::nv12);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        auto image = decoder.decode(frames[i].data, frames[i].isKey, frames[i].paramSets, frames[i].codec);
        ASSERT_TRUE(image);
        EXPECT_GT(test::psnr(*image, *sources[i]), 35.0);
    }
}

TEST(VideoEncoder, BgraImagesAreConvertedAndComeBackAsBgra) {
    // Saturated bars (on 32-pixel columns, so that 4:2:0 loses nothing at their edges) show a
    // wrong matrix or channel order; the text above them shows sharpness.
    auto source = textPicture(kWidth, kHeight, 0, PixelFormat::bgra);
    const uint8_t bars[6][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};
    for (int y = kHeight / 2; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* pixel = source->plane(0) + y * source->stride(0) + x * 4;
            std::copy_n(bars[x / 32 % 6], 3, pixel);
        }
    }
    std::vector<EncodedFrame> frames;
    auto encoder = makeEncoder(frames, steadyEnvironment(), 4'000'000);
    ASSERT_TRUE(encoder);
    VideoDecoder decoder(PixelFormat::bgra);
    PictureRef image;
    for (int i = 0; i < 4; ++i) {
        encoder->encode(*source, 1, false);
        ASSERT_EQ(frames.size(), size_t(i + 1));
        image = decoder.decode(frames.back().data, frames.back().isKey, frames.back().paramSets, kCodecH264);
        ASSERT_TRUE(image);
    }
    EXPECT_EQ(image->format(), PixelFormat::bgra);
    // 4:2:0 itself blurs the colour at the bars' edges: the codec must add little to what a
    // conversion to NV12 and back loses (a BT.601 decode of this picture loses 5 dB more).
    PictureConverter converter;
    auto nv12 = Picture::allocate(PixelFormat::nv12, kWidth, kHeight);
    auto roundTrip = Picture::allocate(PixelFormat::bgra, kWidth, kHeight);
    ASSERT_TRUE(converter.convert(*source, *nv12) && converter.convert(*nv12, *roundTrip));
    EXPECT_GT(test::psnr(*image, *source), test::psnr(*roundTrip, *source) - 1.0);
}

TEST(VideoEncoder, RefusedImageKeepsTheKeyFrameRequest) {
    std::vector<EncodedFrame> frames;
    auto encoder = makeEncoder(frames, steadyEnvironment());
    ASSERT_TRUE(encoder);
    auto wrongSize = textPicture(kWidth / 2, kHeight / 2);
    test::StderrCapture capture;
    encoder->encode(*wrongSize, 1, false);
    EXPECT_NE(capture.take().find("WARN Không đưa được khung vào bộ mã hoá: -22"), std::string::npos);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(encoder->keyFramePending());

    encoder->encode(*textPicture(kWidth, kHeight), 2, false);
    encoder->encode(*textPicture(kWidth, kHeight, 1), 3, false);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].isKey);
    EXPECT_FALSE(frames[1].isKey);
}

// Mean size of frames [from, to) of a list.
double meanBytes(const std::vector<EncodedFrame>& frames, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(frames[i].data.size());
    return sum / double(to - from);
}

struct BitrateCase {
    const char* name;
    bool noDataRateLimit;
};
void PrintTo(const BitrateCase& c, std::ostream* out) { *out << c.name; }

class BitrateChange : public testing::TestWithParam<BitrateCase> {};

// Grain rather than full noise: full noise of this size takes more than 400 kbit/s at any quantiser.
constexpr int kGrain = 24;

TEST_P(BitrateChange, TakesEffectWithinAFewFrames) {
    EncoderEnvironment env = steadyEnvironment();
    env.noDataRateLimit = GetParam().noDataRateLimit;
    std::vector<EncodedFrame> frames;
    auto encoder = makeEncoder(frames, env, 4'000'000);
    ASSERT_TRUE(encoder);
    uint32_t seed = 1;
    for (int i = 0; i < 30; ++i) encoder->encode(*test::noisePicture(kWidth, kHeight, seed++, kGrain), 1, false);
    encoder->applyBitrate(400'000);
    for (int i = 0; i < 40; ++i) encoder->encode(*test::noisePicture(kWidth, kHeight, seed++, kGrain), 1, false);
    ASSERT_EQ(frames.size(), 70u);

    // 60 frames per second: 4 Mbit/s is 8,333 bytes a frame, 400 kbit/s 833. What the encoder
    // may still spend right after the change is bounded by the data-rate buffer.
    double before = meanBytes(frames, 10, 30);
    double soon = meanBytes(frames, 36, 42);
    double after = meanBytes(frames, 42, 70);
    EXPECT_GT(before, 5'000.0);
    EXPECT_LT(soon, before / 3) << "the change is not applied within a few frames";
    EXPECT_LT(after, 833.0 * 2);
    EXPECT_GT(after, 833.0 / 3);
}

INSTANTIATE_TEST_SUITE_P(Limits, BitrateChange,
                         testing::Values(BitrateCase{"withDataRateLimit", false}, BitrateCase{"noDataRateLimit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session that, like the hardware encoders, reads its rate only when it opens. Each frame's
// bitstream carries the rate of the session that made it.
class FixedRateSession final : public EncoderSession {
public:
    explicit FixedRateSession(std::vector<int64_t>& opened) : opened_(opened) {}
    int setProperty(EncoderProperty, int64_t) override { return 0; }
    void setBitrate(int64_t bitsPerSecond, bool) override {
        if (!prepared_) rate_ = bitsPerSecond;
    }
    bool changesBitrateLive() const override { return false; }
    int prepare() override {
        prepared_ = true;
        opened_.push_back(rate_);
        return 0;
    }
    std::string identifier() const override { return "fixed-rate"; }
    int encode(const Picture&, int64_t, bool forceKey, std::vector<Output>& out,
               const std::vector<PictureRows>*) override {
        Output frame;
        ByteWriter w;
        w.u32(8).u64(static_cast<uint64_t>(rate_));
        frame.data = w.take();
        frame.isKey = forceKey || first_;
        if (frame.isKey) frame.paramSets = {Bytes{0x67}, Bytes{0x68}};
        first_ = false;
        out.push_back(std::move(frame));
        return 0;
    }
    void flush(std::vector<Output>&) override {}

    static int64_t rateOf(const EncodedFrame& frame) {
        ByteReader r(frame.data);
        r.u32();
        return static_cast<int64_t>(r.u64());
    }

private:
    std::vector<int64_t>& opened_;
    int64_t rate_ = 0;
    bool prepared_ = false;
    bool first_ = true;
};

// An encoder over FixedRateSession at 10 Mbit/s with a clock the test moves.
class RateReopen : public testing::Test {
protected:
    static constexpr uint64_t kStart = 100'000'000;
    static constexpr int64_t kRate = 10'000'000;

    void SetUp() override {
        EncoderParts parts;
        parts.makeSession = [this](const EncoderAttempt&, int, int, int, int& status) -> std::unique_ptr<EncoderSession> {
            ++tries;
            status = refuse ? -5 : 0;
            if (refuse) return nullptr;
            return std::make_unique<FixedRateSession>(opened);
        };
        parts.clock = [this] { return now; };
        encoder = VideoEncoder::create(kWidth, kHeight, kRate, 60, steadyEnvironment(), kX264Only, nullptr, parts);
        ASSERT_TRUE(encoder);
        encoder->setOnEncoded([this](EncodedFrame frame) { frames.push_back(std::move(frame)); });
        next();
    }

    // Encodes one image at the clock's time and returns its frame.
    const EncodedFrame& next() {
        encoder->encode(*picture, now, false);
        EXPECT_FALSE(frames.empty());
        return frames.back();
    }
    void advance(uint64_t us) { now += us; }

    uint64_t now = kStart;
    bool refuse = false;  // sessions cannot be made
    int tries = 0;        // sessions asked for, made or not
    std::vector<int64_t> opened;
    std::vector<EncodedFrame> frames;
    std::unique_ptr<VideoEncoder> encoder;
    std::shared_ptr<Picture> picture = textPicture(kWidth, kHeight);
};

TEST_F(RateReopen, ACutOfAFifthOpensANewSessionAtTheNextImageAtMostEveryTwoSeconds) {
    advance(VideoEncoder::kReopenSpacingUs);
    encoder->applyBitrate(8'000'000);
    const EncodedFrame& cut = next();
    EXPECT_EQ(FixedRateSession::rateOf(cut), 8'000'000);
    EXPECT_TRUE(cut.isKey);
    EXPECT_FALSE(cut.paramSets.empty());
    EXPECT_FALSE(next().isKey) << "the new session goes on with delta frames";

    // A second cut soon after waits for the spacing, taking the latest rate asked for.
    advance(1'000'000);
    encoder->applyBitrate(6'400'000);
    encoder->applyBitrate(5'000'000);
    EXPECT_EQ(FixedRateSession::rateOf(next()), 8'000'000);
    advance(VideoEncoder::kReopenSpacingUs - 1'000'000 - 1);
    EXPECT_EQ(FixedRateSession::rateOf(next()), 8'000'000);
    advance(1);
    EXPECT_EQ(FixedRateSession::rateOf(next()), 5'000'000);
    EXPECT_EQ(opened, (std::vector<int64_t>{kRate, 8'000'000, 5'000'000}));
}

TEST_F(RateReopen, ACutRightAfterTheEncoderOpenedWaitsForTheSpacing) {
    advance(500'000);
    encoder->applyBitrate(8'000'000);
    EXPECT_EQ(FixedRateSession::rateOf(next()), kRate);
    advance(VideoEncoder::kReopenSpacingUs - 500'000);
    EXPECT_EQ(FixedRateSession::rateOf(next()), 8'000'000);
}

struct FailedReopenCase {
    const char* name;
    int64_t rate;
    uint64_t waited;  // from the change to the image that tries the new session
    bool keyFrame;    // that image was asked to be a key frame
};
void PrintTo(const FailedReopenCase& c, std::ostream* out) { *out << c.name; }

class FailedReopen : public RateReopen, public testing::WithParamInterface<FailedReopenCase> {};

// A session that cannot be made loses neither an image nor the rate: the old session goes on at
// its own rate, and the rate waits for the next try, the reopen spacing after the failed one,
// without being asked for again.
TEST_P(FailedReopen, KeepsTheRateWaitingForTheNextTry) {
    const FailedReopenCase& c = GetParam();
    advance(VideoEncoder::kReopenSpacingUs);
    encoder->applyBitrate(c.rate);
    advance(c.waited);
    if (c.keyFrame) encoder->requestKeyFrame();
    refuse = true;
    {
        test::StderrCapture capture;
        const EncodedFrame& frame = next();
        EXPECT_EQ(FixedRateSession::rateOf(frame), kRate);
        EXPECT_EQ(frame.isKey, c.keyFrame);
        EXPECT_EQ(tries, 2);
        EXPECT_NE(capture.take().find("WARN Không mở lại được bộ mã hoá với tốc độ mới: -5"), std::string::npos);
    }

    // No image tries again before the spacing, not even a key frame.
    advance(VideoEncoder::kReopenSpacingUs - 1);
    encoder->requestKeyFrame();
    EXPECT_EQ(FixedRateSession::rateOf(next()), kRate);
    EXPECT_EQ(tries, 2);

    // A try that fails once more says so only at debug level.
    advance(1);
    {
        test::StderrCapture capture;
        EXPECT_EQ(FixedRateSession::rateOf(next()), kRate);
        EXPECT_EQ(tries, 3);
        EXPECT_EQ(capture.take().find("WARN Không mở lại"), std::string::npos);
    }

    refuse = false;
    advance(VideoEncoder::kReopenSpacingUs - 1);
    EXPECT_EQ(FixedRateSession::rateOf(next()), kRate);
    advance(1);
    const EncodedFrame& reopened = next();
    EXPECT_EQ(FixedRateSession::rateOf(reopened), c.rate);
    EXPECT_TRUE(reopened.isKey);
    EXPECT_EQ(opened, (std::vector<int64_t>{kRate, c.rate}));

    // Nothing waits any more.
    advance(VideoEncoder::kRateWaitUs);
    EXPECT_FALSE(next().isKey);
    EXPECT_EQ(tries, 4);
}

INSTANTIATE_TEST_SUITE_P(
    DueBy, FailedReopen,
    testing::Values(FailedReopenCase{"deepCut", 8'000'000, 0, false},
                    FailedReopenCase{"riseWithAKeyFrame", 11'000'000, 0, true},
                    FailedReopenCase{"smallCutAfterTheLongestWait", 8'100'000, VideoEncoder::kRateWaitUs, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct WaitingRateCase {
    const char* name;
    int64_t rate;
};
void PrintTo(const WaitingRateCase& c, std::ostream* out) { *out << c.name; }

class WaitingRate : public RateReopen, public testing::WithParamInterface<WaitingRateCase> {};

// A rise or a small cut costs no key frame of its own unless it has waited too long.
TEST_P(WaitingRate, ComesWithTheNextKeyFrameOrAfterTheLongestWait) {
    const int64_t rate = GetParam().rate;
    advance(VideoEncoder::kReopenSpacingUs);
    encoder->applyBitrate(rate);
    const EncodedFrame& same = next();
    EXPECT_EQ(FixedRateSession::rateOf(same), kRate);
    EXPECT_FALSE(same.isKey);

    encoder->requestKeyFrame();
    const EncodedFrame& key = next();
    EXPECT_EQ(FixedRateSession::rateOf(key), rate) << "a key frame comes with a new session anyway";
    EXPECT_TRUE(key.isKey);

    // Back to the first rate: without a key frame it waits, at most the longest wait.
    encoder->applyBitrate(kRate);
    advance(VideoEncoder::kRateWaitUs - 1);
    EXPECT_EQ(FixedRateSession::rateOf(next()), rate);
    advance(1);
    const EncodedFrame& late = next();
    EXPECT_EQ(FixedRateSession::rateOf(late), kRate);
    EXPECT_TRUE(late.isKey);
}

INSTANTIATE_TEST_SUITE_P(Changes, WaitingRate,
                         testing::Values(WaitingRateCase{"rise", 11'000'000}, WaitingRateCase{"smallCut", 8'100'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The asked rate equal to the session's own cancels a change still waiting.
TEST_F(RateReopen, AChangeUndoneBeforeItsSessionOpensCostsNothing) {
    encoder->applyBitrate(11'000'000);
    encoder->applyBitrate(kRate);
    advance(VideoEncoder::kRateWaitUs);
    EXPECT_FALSE(next().isKey);
    EXPECT_EQ(opened.size(), 1u);
}

struct WithdrawnCase {
    const char* name;
    int64_t rate;   // asked for once the failed rate is withdrawn
    bool refuse;    // new sessions still cannot be made
    bool reopens;   // the rate is tried at the image two seconds later
};
void PrintTo(const WithdrawnCase& c, std::ostream* out) { *out << c.name; }

class WithdrawnRate : public RateReopen, public testing::WithParamInterface<WithdrawnCase> {};

// A rate that failed to open a session and is then withdrawn leaves nothing behind: the next
// rate waits by its own rules (a small rise costs no key frame of its own), and a failure of its
// own is a warning again.
TEST_P(WithdrawnRate, LeavesNoFailedTryBehind) {
    const WithdrawnCase& c = GetParam();
    advance(VideoEncoder::kReopenSpacingUs);
    encoder->applyBitrate(8'000'000);
    refuse = true;
    next();
    ASSERT_EQ(tries, 2) << "the cut did not try a new session";
    encoder->applyBitrate(kRate);

    refuse = c.refuse;
    advance(VideoEncoder::kReopenSpacingUs);
    encoder->applyBitrate(c.rate);
    test::StderrCapture capture;
    const EncodedFrame& frame = next();
    const std::string log = capture.take();
    EXPECT_EQ(FixedRateSession::rateOf(frame), kRate);
    EXPECT_FALSE(frame.isKey) << "a key frame nobody asked for";
    EXPECT_EQ(tries, c.reopens ? 3 : 2);
    EXPECT_EQ(log.find("WARN Không mở lại được bộ mã hoá với tốc độ mới: -5") != std::string::npos, c.reopens)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Then, WithdrawnRate,
                         testing::Values(WithdrawnCase{"smallRise", 11'000'000, false, false},
                                         WithdrawnCase{"deepCutThatFails", 8'000'000, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// libx265 (like the hardware encoders) reads its rate only when it opens: a deep cut reaches the
// real encoder through a new session, whose frames then keep to the new rate.
TEST(VideoEncoder, ARateTheSessionCannotChangeLiveComesWithANewSession) {
    constexpr EncoderAttempt kHevc[] = {{kCodecHevc, EncoderAttempt::Backend::libav}};
    uint64_t now = 1'000'000;
    EncoderParts parts;
    parts.clock = [&now] { return now; };
    std::vector<EncodedFrame> frames;
    auto encoder = VideoEncoder::create(kWidth, kHeight, 4'000'000, 60, steadyEnvironment(), kHevc, nullptr, parts);
    if (!encoder) GTEST_SKIP() << "libx265 not in libavcodec";
    encoder->setOnEncoded([&frames](EncodedFrame frame) { frames.push_back(std::move(frame)); });
    uint32_t seed = 1;
    auto encodeNoise = [&](int n) {
        for (int i = 0; i < n; ++i) encoder->encode(*test::noisePicture(kWidth, kHeight, seed++, kGrain), 1, false);
    };
    encodeNoise(30);
    now += VideoEncoder::kReopenSpacingUs;
    test::StderrCapture capture;
    encoder->applyBitrate(400'000);
    encodeNoise(40);
    EXPECT_NE(capture.take().find("INFO Mở lại bộ mã hoá với 400 kbps"), std::string::npos);
    encoder->endSession();
    ASSERT_EQ(frames.size(), 70u);
    EXPECT_TRUE(frames[30].isKey);
    const double before = meanBytes(frames, 10, 30);
    const double after = meanBytes(frames, 40, 70);
    EXPECT_GT(before, 5'000.0);
    EXPECT_LT(after, 833.0 * 2) << "before " << before;
}

struct EnvironmentCase {
    const char* name;
    std::function<void(EncoderEnvironment&)> set;
    // The debug line of a refused property, or empty when none may appear.
    std::string refusal;
};
void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

class EncoderSwitches : public testing::TestWithParam<EnvironmentCase> {};

// Whatever the switches say, the encoder is made, delivers every frame (some only when the
// session ends, when frames are threaded), starts with a key frame and then encodes nothing more.
TEST_P(EncoderSwitches, NeverFailTheEncoderAndLoseNoFrame) {
    EncoderEnvironment env = steadyEnvironment();
    GetParam().set(env);
    std::vector<EncodedFrame> frames;
    test::VerboseLog verbose;
    test::StderrCapture capture;
    auto encoder = makeEncoder(frames, env);
    std::string log = capture.take();
    ASSERT_TRUE(encoder) << log;
    if (GetParam().refusal.empty()) {
        EXPECT_EQ(log.find("bỏ qua"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find("DBG  VideoToolbox bỏ qua " + GetParam().refusal), std::string::npos) << log;
    }

    for (int i = 0; i < 4; ++i) encoder->encode(*textPicture(kWidth, kHeight, i), 10 + i, false);
    encoder->endSession();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].isKey);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].captureUs, uint64_t(10 + i));
    EXPECT_FALSE(encoder->hasSession());
    encoder->encode(*textPicture(kWidth, kHeight), 99, false);
    EXPECT_EQ(frames.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, EncoderSwitches,
    testing::Values(
        EnvironmentCase{"Defaults", [](EncoderEnvironment&) {}, ""},
        EnvironmentCase{"FrameRateZero", [](EncoderEnvironment& e) { e.expectedFrameRate = "0"; }, "ExpectedFrameRate: -22"},
        EnvironmentCase{"FrameRateNegative", [](EncoderEnvironment& e) { e.expectedFrameRate = "-5"; }, "ExpectedFrameRate: -22"},
        EnvironmentCase{"FrameRateHuge", [](EncoderEnvironment& e) { e.expectedFrameRate = "9000000000"; }, "ExpectedFrameRate: -22"},
        EnvironmentCase{"FrameRateText", [](EncoderEnvironment& e) { e.expectedFrameRate = "fast"; }, ""},
        EnvironmentCase{"FrameRatePlus", [](EncoderEnvironment& e) { e.expectedFrameRate = "+120"; }, ""},
        EnvironmentCase{"MaxRealTimeNumber", [](EncoderEnvironment& e) { e.maxRealTimeRate = "60"; }, "MaximumRealTimeFrameRate: -38"},
        EnvironmentCase{"MaxRealTimeText", [](EncoderEnvironment& e) { e.maxRealTimeRate = "x"; }, ""},
        EnvironmentCase{"RealTimeUnset", [](EncoderEnvironment& e) { e.realTime = "unset"; }, ""},
        EnvironmentCase{"RealTimeOff", [](EncoderEnvironment& e) { e.realTime = "true"; }, ""},
        EnvironmentCase{"NoProfile", [](EncoderEnvironment& e) { e.noProfile = true; }, ""},
        EnvironmentCase{"ColorTags", [](EncoderEnvironment& e) { e.colorTags = true; }, ""},
        EnvironmentCase{"CopyFrame", [](EncoderEnvironment& e) { e.copyFrame = true; }, ""},
        EnvironmentCase{"ClockTimes", [](EncoderEnvironment& e) { e.ptsIndex = false; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct CreationFailure {
    const char* name;
    int width;
    int height;
    EncoderAttempt attempt;
    const char* line;
};
void PrintTo(const CreationFailure& c, std::ostream* out) { *out << c.name; }

class EncoderCreation : public testing::TestWithParam<CreationFailure> {};

TEST_P(EncoderCreation, FailsWithOneLinePerAttempt) {
    const CreationFailure& c = GetParam();
    test::StderrCapture capture;
    auto encoder = VideoEncoder::create(c.width, c.height, 2'000'000, 60, steadyEnvironment(), std::span(&c.attempt, 1));
    std::string log = capture.take();
    EXPECT_FALSE(encoder);
    EXPECT_NE(log.find(std::string("WARN ") + c.line), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EncoderCreation,
    testing::Values(
        // x264 needs even sides for 4:2:0.
        CreationFailure{"OddWidth", 321, 192, {kCodecH264, EncoderAttempt::Backend::x264}, "Không tạo được bộ mã hoá H.264: -22"},
        CreationFailure{"NoSize", 0, 192, {kCodecH264, EncoderAttempt::Backend::x264}, "Không tạo được bộ mã hoá H.264: -22"},
        CreationFailure{"HevcInX264", 320, 192, {kCodecHevc, EncoderAttempt::Backend::x264},
                        "Không tạo được bộ mã hoá HEVC: -1129203192"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoEncoder, WithoutRenderNodeFallsBackToSoftwareWithTheLinesInOrder) {
    if (!findRenderNodeForTest().empty()) GTEST_SKIP() << "this machine has a render node";
    test::StderrCapture capture;
    auto encoder = VideoEncoder::create(kWidth, kHeight, 2'000'000, 60, steadyEnvironment(), VideoEncoder::defaultAttempts());
    std::string log = capture.take();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->codec(), kCodecH264);
    std::vector<std::string> lines = {
        "WARN Không tạo được bộ mã hoá HEVC: -19",
        "WARN Không tạo được bộ mã hoá H.264: -19",
        "INFO EncoderID: libx264",
        "WARN Không có bộ mã hoá video phần cứng, dùng H.264 do hệ thống tự chọn (có thể là phần mềm)",
        "INFO Bộ mã hoá H.264 320x192, 2000 kbps",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

TEST(VideoEncoder, RepeatedFailuresBackOffAndLogQuietly) {
    constexpr EncoderAttempt odd{kCodecH264, EncoderAttempt::Backend::x264};
    EncoderBackoff backoff;
    {
        test::StderrCapture capture;
        EXPECT_FALSE(VideoEncoder::create(321, 192, 2'000'000, 60, steadyEnvironment(), std::span(&odd, 1), &backoff));
        EXPECT_NE(capture.take().find("WARN Không tạo được bộ mã hoá H.264"), std::string::npos);
        EXPECT_EQ(backoff.failures(), 1);
    }
    {
        // Within the wait nothing is tried, so nothing is logged.
        test::StderrCapture capture;
        EXPECT_FALSE(VideoEncoder::create(321, 192, 2'000'000, 60, steadyEnvironment(), std::span(&odd, 1), &backoff));
        EXPECT_EQ(capture.take(), "");
        EXPECT_EQ(backoff.failures(), 1);
    }
    {
        // A retry of the same series once its time has come (a failure long ago): tried, but
        // logged only at debug level, x264's own error included.
        EncoderBackoff due;
        due.failed(0);
        test::StderrCapture capture;
        EXPECT_FALSE(VideoEncoder::create(321, 192, 2'000'000, 60, steadyEnvironment(), std::span(&odd, 1), &due));
        std::string log = capture.take();
        EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
        EXPECT_EQ(due.failures(), 2);
    }
    {
        EncoderBackoff due;
        due.failed(0);
        EXPECT_TRUE(VideoEncoder::create(kWidth, kHeight, 2'000'000, 60, steadyEnvironment(), std::span(&odd, 1), &due));
        EXPECT_EQ(due.failures(), 0);
        EXPECT_FALSE(due.quiet());
    }
}

struct BitrateBound {
    const char* name;
    int64_t bitrate;
    const char* line;
};
void PrintTo(const BitrateBound& c, std::ostream* out) { *out << c.name; }

class BitrateBounds : public testing::TestWithParam<BitrateBound> {};

TEST_P(BitrateBounds, AreClampedBeforeTheyReachTheEncoder) {
    std::vector<EncodedFrame> frames;
    test::StderrCapture capture;
    auto encoder = makeEncoder(frames, steadyEnvironment(), GetParam().bitrate);
    std::string log = capture.take();
    ASSERT_TRUE(encoder);
    EXPECT_NE(log.find(GetParam().line), std::string::npos) << log;
    encoder->encode(*textPicture(kWidth, kHeight), 1, false);
    encoder->applyBitrate(GetParam().bitrate);
    encoder->encode(*textPicture(kWidth, kHeight, 1), 2, false);
    EXPECT_EQ(frames.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Extremes, BitrateBounds,
    testing::Values(BitrateBound{"Largest", INT64_MAX, "320x192, 1000000 kbps"},
                    BitrateBound{"BeyondKbitField", int64_t{1} << 42, "320x192, 1000000 kbps"},
                    BitrateBound{"Zero", 0, "320x192, 64 kbps"},
                    BitrateBound{"Negative", INT64_MIN, "320x192, 64 kbps"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelix
