#include "streaming/video_encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>

#include "streaming/encoder_backoff.h"
#include "streaming/nal_units.h"
#include "streaming/video_decoder.h"
#include "test_pictures.h"

namespace pelix {
namespace {

using test::kX264Only;
using test::steadyEnvironment;
using test::textPicture;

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

TEST(VideoEncoder, FirstAndRequestedFramesAreKeyFramesAndDecode) {
    std::vector<EncodedFrame> frames;
    auto encoder = makeEncoder(frames, steadyEnvironment());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->codec(), kCodecH264);

    const std::set<int> forced{5, 9};
    std::vector<std::shared_ptr<Picture>> sources;
    for (int i = 1; i <= 12; ++i) {
        if (forced.count(i)) encoder->requestKeyFrame();
        sources.push_back(textPicture(kWidth, kHeight, i * 2));
        encoder->encode(*sources.back(), 1000 + i, i == 7);
    }
    ASSERT_EQ(frames.size(), 12u);

    VideoDecoder decoder(PixelFormat::nv12);
    for (int i = 1; i <= 12; ++i) {
        const EncodedFrame& frame = frames[i - 1];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frame.isKey, i == 1 || forced.count(i) > 0);
        expectWireForm(frame, kCodecH264, {7, 8});
        EXPECT_EQ(frame.captureUs, uint64_t(1000 + i));
        EXPECT_EQ(frame.isRefine, i == 7);
        EXPECT_GE(frame.submitUs, 1u);
        EXPECT_EQ(frame.width, kWidth);
        EXPECT_EQ(frame.height, kHeight);
        EXPECT_EQ(frame.codec, kCodecH264);

        auto image = decoder.decode(frame.data, frame.isKey, frame.paramSets, frame.codec);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), kWidth);
        EXPECT_EQ(image->height(), kHeight);
        EXPECT_GT(test::psnr(*image, *sources[i - 1]), 35.0);
    }
    // Every key frame repeats the same parameter sets: one session is enough.
    EXPECT_EQ(decoder.sessionsBuilt(), 1);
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

class BitrateChange : public testing::TestWithParam<BitrateCase> {};

TEST_P(BitrateChange, TakesEffectWithinAFewFrames) {
    EncoderEnvironment env = steadyEnvironment();
    env.noDataRateLimit = GetParam().noDataRateLimit;
    std::vector<EncodedFrame> frames;
    auto encoder = makeEncoder(frames, env, 4'000'000);
    ASSERT_TRUE(encoder);
    uint32_t seed = 1;
    for (int i = 0; i < 30; ++i) encoder->encode(*test::noisePicture(kWidth, kHeight, seed++), 1, false);
    encoder->applyBitrate(400'000);
    for (int i = 0; i < 40; ++i) encoder->encode(*test::noisePicture(kWidth, kHeight, seed++), 1, false);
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

}  // namespace
}  // namespace pelix
