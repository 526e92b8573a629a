/*
 * Encodes two short H.264 streams of different sizes once, then plays them through VideoDecoder to
 * check when a session is built, kept or lost, what is logged, and who may still use a picture
 * that came out. Each test makes its own decoders and only reads the shared frames, so the tests
 * do not depend on each other's order. Within a stream the order matters: frame 0 is the key frame
 * with the parameter sets, and frames 1 and 2 decode only after it.
 */
#include "streaming/video_decoder.h"

#include <gtest/gtest.h>

#include <memory>

#include "streaming/nal_units.h"
#include "test_pictures.h"

namespace pelix {
namespace {

// A short H.264 stream of one size: a key frame and two delta frames.
std::vector<EncodedFrame> encodeStream(int width, int height) {
    std::vector<EncodedFrame> frames;
    auto encoder = VideoEncoder::create(width, height, 2'000'000, 60, test::steadyEnvironment(), test::kX264Only);
    // With no encoder the list stays empty, and the size checks in SetUp then report it.
    if (!encoder) return frames;
    encoder->setOnEncoded([&frames](EncodedFrame frame) { frames.push_back(std::move(frame)); });
    // Scrolling by one row per picture gives the delta frames something to carry. The constant
    // capture time of 1 does no harm, because steadyEnvironment takes presentation times from the
    // frame index.
    for (int i = 0; i < 3; ++i) encoder->encode(*test::textPicture(width, height, i), 1, false);
    return frames;
}

// Holds the two encoded streams for the whole suite, so that encoding is paid for once and not per
// test.
class VideoDecoderTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        large_ = new std::vector<EncodedFrame>(encodeStream(320, 192));
        small_ = new std::vector<EncodedFrame>(encodeStream(256, 144));
    }
    static void TearDownTestSuite() {
        delete large_;
        delete small_;
    }
    // A fatal failure here keeps the test body from running, so the tests may index frames 0 to 2
    // without checking.
    void SetUp() override {
        ASSERT_EQ(large_->size(), 3u);
        ASSERT_EQ(small_->size(), 3u);
    }

    // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite. Tests must not
    // change the frames, since later tests read the same ones.
    static std::vector<EncodedFrame>* large_;
    static std::vector<EncodedFrame>* small_;
};

std::vector<EncodedFrame>* VideoDecoderTest::large_ = nullptr;
std::vector<EncodedFrame>* VideoDecoderTest::small_ = nullptr;

TEST_F(VideoDecoderTest, GivesNothingBeforeTheFirstKeyFrameWithParameterSets) {
    VideoDecoder decoder(PixelFormat::nv12);
    const EncodedFrame& key = (*large_)[0];
    const EncodedFrame& delta = (*large_)[1];
    EXPECT_FALSE(decoder.decode(delta.data, false, {}, kCodecH264));
    // A real key frame is not enough: its sets travel apart from the data, and here the list is
    // empty. Codec and count below therefore stay at their starting values, although kCodecH264
    // was passed twice.
    EXPECT_FALSE(decoder.decode(key.data, true, {}, kCodecH264));
    EXPECT_FALSE(decoder.hasSession());
    EXPECT_EQ(decoder.codec(), kCodecNone);
    EXPECT_EQ(decoder.sessionsBuilt(), 0);
}

// One decode call of a rebuild sequence and what must hold after it.
struct Step {
    const char* what;
    bool small;          // which stream
    int frame;           // index in it; -1: reset() instead of decoding
    uint8_t codec;
    bool image;          // a picture comes back
    // A running total: a failed rebuild does not add to it and reset() does not lower it.
    int built;           // sessions built so far
    bool session;        // a session exists afterwards
};

// All steps run on one decoder, so each expectation rests on the steps before it. The count goes 1
// for the first key frame, still 1 after the failed HEVC rebuild, 2 when H.264 returns, 3 for the
// other size and 4 after the reset.
TEST_F(VideoDecoderTest, RebuildsOnlyForNewParameterSetsNewCodecOrNoSession) {
    const std::vector<Step> steps = {
        {"first key frame builds", false, 0, kCodecH264, true, 1, true},
        {"delta decodes", false, 1, kCodecH264, true, 1, true},
        {"same sets and codec: no rebuild", false, 0, kCodecH264, true, 1, true},
        {"any non-zero codec byte is H.264", false, 0, 7, true, 1, true},
        {"same sets as HEVC: rebuild, which fails", false, 0, kCodecHevc, false, 1, false},
        {"delta without session", false, 2, kCodecH264, false, 1, false},
        {"key frame finds no session: rebuild", false, 0, kCodecH264, true, 2, true},
        {"other size: new sets, rebuild", true, 0, kCodecH264, true, 3, true},
        {"reset", true, -1, kCodecH264, false, 3, false},
        {"delta after reset", true, 1, kCodecH264, false, 3, false},
        {"key frame after reset", true, 0, kCodecH264, true, 4, true},
        {"delta of that size", true, 1, kCodecH264, true, 4, true},
    };
    VideoDecoder decoder(PixelFormat::nv12);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto& stream = step.small ? *small_ : *large_;
        PictureRef image;
        if (step.frame < 0) {
            decoder.reset();
        } else {
            const EncodedFrame& frame = stream[step.frame];
            image = decoder.decode(frame.data, frame.isKey, frame.paramSets, step.codec);
        }
        EXPECT_EQ(image != nullptr, step.image);
        if (image) {
            EXPECT_EQ(image->width(), step.small ? 256 : 320);
            EXPECT_EQ(image->height(), step.small ? 144 : 192);
        }
        EXPECT_EQ(decoder.sessionsBuilt(), step.built);
        EXPECT_EQ(decoder.hasSession(), step.session);
        // The codec byte survives a failed rebuild and a reset.
        EXPECT_EQ(decoder.codec(), kCodecH264);
    }
}

TEST_F(VideoDecoderTest, LogsTheSessionAndTheRefusedFormat) {
    VideoDecoder decoder(PixelFormat::nv12);
    const EncodedFrame& key = (*large_)[0];
    test::StderrCapture capture;
    decoder.decode(key.data, true, key.paramSets, kCodecH264);
    // The sets are unchanged, so only the codec byte forces this rebuild. H.264 brings two sets,
    // SPS and PPS, which is the 2 in the warning below; HEVC also needs a VPS.
    decoder.decode(key.data, true, key.paramSets, kCodecHevc);
    std::string log = capture.take();
    EXPECT_NE(log.find("INFO Bộ giải mã H.264 320x192"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN Không dựng được định dạng video từ 2 bộ tham số"), std::string::npos) << log;
}

TEST_F(VideoDecoderTest, DamagedFramesGiveNoPictureAndTheNextKeyFrameRecovers) {
    const EncodedFrame& key = (*large_)[0];
    const EncodedFrame& delta = (*large_)[1];
    Bytes overrun = delta.data;
    // As the top byte of a big-endian 32-bit length, 0x7F claims at least 0x7F000000, or
    // 2,130,706,432 bytes.
    overrun[0] = 0x7F;  // the first unit claims far more bytes than the frame has
    Bytes garbage(600);
    // Mixing the index gives the same bytes on every run, so a failure can be repeated.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(test::mix(uint32_t(i)));
    Bytes cut(key.data.begin(), key.data.begin() + static_cast<long>(key.data.size() / 3));

    const std::vector<std::pair<const char*, Bytes>> damaged = {
        {"empty", {}},
        {"length past the end", overrun},
        {"random bytes", garbage},
        {"key frame cut short", cut},
    };
    for (const auto& [what, data] : damaged) {
        SCOPED_TRACE(what);
        // A new decoder per case, so that one kind of damage cannot influence the next.
        VideoDecoder decoder(PixelFormat::nv12);
        test::StderrCapture capture;
        // Passed as a key frame with valid sets, so the refusal comes from the data and not from
        // missing parameters.
        EXPECT_FALSE(decoder.decode(data, true, key.paramSets, kCodecH264));
        capture.take();
        EXPECT_TRUE(decoder.decode(key.data, true, key.paramSets, kCodecH264));
        // The delta needs the key frame as its reference, so it shows that decoding really goes
        // on.
        EXPECT_TRUE(decoder.decode(delta.data, false, {}, kCodecH264));
    }
}

TEST_F(VideoDecoderTest, ReusesAPictureOnlyOnceNobodyHoldsIt) {
    VideoDecoder decoder(PixelFormat::nv12);
    const EncodedFrame& key = (*large_)[0];
    auto first = decoder.decode(key.data, true, key.paramSets, kCodecH264);
    ASSERT_TRUE(first);
    // Copies the luma rows with their stride padding; a later write anywhere in them shows up.
    std::vector<uint8_t> before(first->plane(0), first->plane(0) + first->stride(0) * first->height());
    auto second = decoder.decode((*large_)[1].data, false, {}, kCodecH264);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), first->plane(0))) << "a held picture was overwritten";
    // Kept only to compare addresses; it does not hold the picture.
    const Picture* old = first.get();
    // Drops the test's only reference. The second picture is still held, so the third must come
    // back in the first one's place.
    first.reset();
    auto third = decoder.decode((*large_)[2].data, false, {}, kCodecH264);
    EXPECT_EQ(third.get(), old);
}

TEST_F(VideoDecoderTest, LentPicturesAreTheConvertedOnesAndOutliveLaterFramesAndTheDecoder) {
    VideoDecoder converting(PixelFormat::nv12);
    // On the heap so that the test can destroy the decoder while its pictures are still held.
    auto lending = std::make_unique<VideoDecoder>(PixelFormat::nv12, true);
    std::vector<PictureRef> held;
    for (const EncodedFrame& frame : *large_) {
        auto want = converting.decode(frame.data, frame.isKey, frame.paramSets, kCodecH264);
        auto got = lending->decode(frame.data, frame.isKey, frame.paramSets, kCodecH264);
        ASSERT_TRUE(want && got);
        ASSERT_EQ(got->format(), PixelFormat::i420);
        ASSERT_EQ(got->width(), want->width());
        ASSERT_EQ(got->height(), want->height());
        // The same samples: NV12's chroma plane interleaves the I420 planes' bytes.
        for (int y = 0; y < got->height(); ++y) {
            // Compared row by row over the width only, since the two pictures may have different
            // strides.
            ASSERT_TRUE(std::equal(got->plane(0) + y * got->stride(0), got->plane(0) + y * got->stride(0) + got->width(),
                                   want->plane(0) + y * want->stride(0)))
                << "luma row " << y;
        }
        for (int y = 0; y < got->planeRows(1); ++y) {
            // For 320x192 a chroma row has 160 samples: x = 159 is compared with NV12 bytes 318
            // and 319.
            for (int x = 0; x < got->rowBytes(1); ++x) {
                ASSERT_EQ(got->plane(1)[y * got->stride(1) + x], want->plane(1)[y * want->stride(1) + 2 * x]);
                ASSERT_EQ(got->plane(2)[y * got->stride(2) + x], want->plane(1)[y * want->stride(1) + 2 * x + 1]);
            }
        }
        held.push_back(got);
    }
    // Every lent picture is still what it was when it came out, with later frames decoded into
    // the codec's other memory, and once the decoder is gone.
    std::vector<std::vector<uint8_t>> before;
    for (const PictureRef& p : held) before.emplace_back(p->plane(0), p->plane(0) + p->stride(0) * p->height());
    // These pictures are dropped at once, so the codec may recycle their memory, but not the
    // memory of those in held.
    for (const EncodedFrame& frame : *large_) lending->decode(frame.data, frame.isKey, frame.paramSets, kCodecH264);
    lending.reset();
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(std::equal(before[i].begin(), before[i].end(), held[i]->plane(0))) << "picture " << i;
    }
    // BGRA is always converted.
    VideoDecoder bgra(PixelFormat::bgra, true);
    const EncodedFrame& key = (*large_)[0];
    auto picture = bgra.decode(key.data, true, key.paramSets, kCodecH264);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->format(), PixelFormat::bgra);
}

TEST(VideoDecoderFormat, OnlyLowerCaseBgraSelectsBgra) {
    const std::vector<std::pair<const char*, PixelFormat>> cases = {
        {"bgra", PixelFormat::bgra}, {"BGRA", PixelFormat::nv12}, {"", PixelFormat::nv12},
        {"bgra ", PixelFormat::nv12}, {nullptr, PixelFormat::nv12},
    };
    for (const auto& [value, format] : cases) {
        // The replacement text is needed because a null char pointer must not be streamed.
        EXPECT_EQ(VideoDecoder::outputFormatFor(value), format) << (value ? value : "(absent)");
    }
}

}  // namespace
}  // namespace pelix
