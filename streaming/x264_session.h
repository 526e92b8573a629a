#pragma once

#include <optional>

#include "streaming/encoder_session.h"
#include "streaming/quantizer_control.h"

struct x264_t;
struct x264_nal_t;
struct x264_picture_t;

namespace pelix {

// The software H.264 session: libx264 through its own API, tuned for screen streaming in real
// time. Key frames come only on request (no scene-cut key frames), frames never reorder, output is
// length-prefixed with the parameter sets kept apart. Bitrate changes apply to the next frame.
//
// Rate control is QuantizerControl's, frame by frame from the presentation times, so the bitrate
// holds at whatever rate frames arrive; x264 encodes each picture at the quantiser it is given.
// (x264's own variable-frame-rate mode could not be used anyway: it holds every frame back until
// the next one arrives, to learn its duration, and a desktop may not change again for seconds.)
class X264Session final : public EncoderSession {
public:
    // `timescale`: presentation-time ticks per second.
    X264Session(int width, int height, int timescale);
    ~X264Session() override;

    void setQuietErrors(bool quiet) override { quietErrors_ = quiet; }
    int setProperty(EncoderProperty property, int64_t value) override;
    void setBitrate(int64_t bitsPerSecond, bool limit) override;
    int prepare() override;
    std::string identifier() const override;
    // Macroblocks outside `changedRows` are marked constant for x264, which then codes them as
    // skipped (when that keeps their quality) without analysing them: at 1920×1080 that halves
    // the time of a frame in which little changed.
    int encode(const Picture& picture, int64_t pts, bool forceKey, std::vector<Output>& out,
               const std::vector<PictureRows>* changedRows = nullptr) override;
    void flush(std::vector<Output>& out) override;

private:
    struct Settings {
        std::optional<bool> realTime;
        std::optional<bool> reorder;
        std::optional<int> keyIntervalFrames;
        std::optional<int> frameRate;
        bool speed = false;
        bool highProfile = false;
        bool bt709Primaries = false;
        bool bt709Transfer = false;
        bool bt709Matrix = false;
    };

    void readHeaders();
    // Hands one frame that left x264 to `out`, and its size to the rate control.
    void collect(int size, x264_nal_t* nals, int count, const x264_picture_t& picture, std::vector<Output>& out);

    int width_;
    int height_;
    int timescale_;
    Settings settings_;
    x264_t* encoder_ = nullptr;
    std::vector<Bytes> headers_;
    bool quietErrors_ = false;
    QuantizerControl quantizers_;
    int keyInterval_ = 0;
    // Frames since the latest key frame; -1 before the first frame.
    int64_t framesSinceKey_ = -1;
    int64_t lastPts_ = -1;
    // One flag per macroblock for x264, and whether x264 took the last picture submitted (else
    // the next picture's changed rows say nothing about what x264 holds).
    std::vector<uint8_t> macroblockInfo_;
    bool lastTaken_ = false;
};

}  // namespace pelix
