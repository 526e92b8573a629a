/*
 * Encodes a generated picture with a real H.264 or HEVC encoder and hands the resulting parameter
 * sets to makeVideoFormat. One parameterized test compares the format's size with the picture's
 * over several sizes. Another starts from a valid pair of sets, spoils it in various ways and
 * expects a refusal.
 */
#include "streaming/video_format.h"

#include <gtest/gtest.h>

#include "streaming/nal_units.h"
#include "test_pictures.h"

namespace pelix {
namespace {

// Returns an empty list when the encoder cannot be created, which lets the caller tell a missing
// codec from a wrong format. The callback writes into a local by reference, so the session is
// ended before the function returns.
std::vector<Bytes> parameterSets(int width, int height, EncoderAttempt attempt) {
    std::vector<Bytes> sets;
    auto encoder = VideoEncoder::create(width, height, 1'000'000, 60, test::steadyEnvironment(), std::span(&attempt, 1));
    if (!encoder) return sets;
    encoder->setOnEncoded([&sets](EncodedFrame frame) { sets = frame.paramSets; });
    encoder->encode(*test::textPicture(width, height), 1, false);
    encoder->endSession();
    return sets;
}

struct SizeCase {
    int width;
    int height;
    EncoderAttempt attempt;
};
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << (c.attempt.codec == kCodecHevc ? "HEVC " : "H.264 ") << c.width << "x" << c.height;
}

class FormatSize : public testing::TestWithParam<SizeCase> {};

// Sizes that are not whole macroblocks or coding blocks are cropped in the sequence parameter
// set; the format must report the picture, not the coded area.
TEST_P(FormatSize, IsThePictureSizeOfTheSequenceParameterSet) {
    const SizeCase& c = GetParam();
    auto sets = parameterSets(c.width, c.height, c.attempt);
    // Only the libav case may be skipped. Missing x264 sets fall through to the assertion on the
    // format and fail the test.
    if (sets.empty() && c.attempt.backend == EncoderAttempt::Backend::libav) GTEST_SKIP() << "no libx265";
    auto format = makeVideoFormat(c.attempt.codec, sets);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->codec, c.attempt.codec);
    EXPECT_EQ(format->width, c.width);
    EXPECT_EQ(format->height, c.height);
}

constexpr EncoderAttempt kH264{kCodecH264, EncoderAttempt::Backend::x264};
constexpr EncoderAttempt kHevc{kCodecHevc, EncoderAttempt::Backend::libav};

// 320x192 is exactly 20 by 12 macroblocks and needs no cropping. 1080 is 67.5 macroblocks, so 1088
// rows are coded and 8 cropped; 34x18 is coded as 48x32.
INSTANTIATE_TEST_SUITE_P(Sizes, FormatSize,
                         testing::Values(SizeCase{320, 192, kH264}, SizeCase{1366, 768, kH264},
                                         SizeCase{1920, 1080, kH264}, SizeCase{34, 18, kH264},
                                         SizeCase{1920, 1080, kHevc}, SizeCase{1366, 770, kHevc}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so H264 stands here without the dot that PrintTo writes.
                             return std::string(info.param.attempt.codec == kCodecHevc ? "Hevc" : "H264") +
                                    std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(VideoFormat, RefusesListsThatCannotDescribeAStream) {
    auto h264 = parameterSets(320, 192, kH264);
    ASSERT_EQ(h264.size(), 2u);
    const Bytes& sps = h264[0];
    const Bytes& pps = h264[1];
    // The low five bits of 0x65 are 5, the H.264 type of an IDR slice.
    Bytes slice{0x65, 0x88, 0x84, 0x00};
    // 70,000 bytes exceed the 65,535 that a 16-bit length can hold. Copying the first byte keeps
    // the unit type, so the length is what sets this one apart.
    Bytes oversized(70'000, 0x11);
    oversized[0] = sps[0];
    Bytes cutSps(sps.begin(), sps.begin() + 4);

    const std::vector<std::tuple<const char*, uint8_t, std::vector<Bytes>>> cases = {
        {"nothing", kCodecH264, {}},
        {"no picture parameter set", kCodecH264, {sps}},
        {"no sequence parameter set", kCodecH264, {pps}},
        {"a slice among the sets", kCodecH264, {sps, pps, slice}},
        {"a set too long for its length field", kCodecH264, {oversized, pps}},
        {"sequence parameter set cut short", kCodecH264, {cutSps, pps}},
        {"H.264 sets read as HEVC", kCodecHevc, {sps, pps}},
        {"an empty set", kCodecH264, {sps, pps, Bytes{}}},
    };
    for (const auto& [what, codec, sets] : cases) {
        EXPECT_FALSE(makeVideoFormat(codec, sets)) << what;
    }
    // The untouched pair is accepted, so each refusal above comes from what that case changed.
    EXPECT_TRUE(makeVideoFormat(kCodecH264, {sps, pps}));
}

}  // namespace
}  // namespace pelix
