#pragma once

#include <optional>

#include "streaming/encoder_session.h"

struct x264_t;
struct x264_nal_t;

namespace pelix {

// The software H.264 session: libx264 through its own API, tuned for screen streaming in real
// time. Key frames come only on request (no scene-cut key frames), frames never reorder, output is
// length-prefixed with the parameter sets kept apart. Bitrate changes apply to the next frame
// (x264_encoder_reconfig).
//
// Rate control follows the presentation times, so the bitrate holds at whatever rate frames
// arrive. x264's own variable-frame-rate mode cannot be used: it holds every frame back until the
// next one arrives, to learn its duration, and a desktop may not change again for seconds. The
// session runs x264 at a constant nominal rate instead and, before each frame, scales the rate it
// hands to x264 by the real interval since the previous frame (capped at a quarter second, the
// length of the data-rate window), so the frame's budget is the bitrate times that interval.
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
    int encode(const Picture& picture, int64_t pts, bool forceKey, std::vector<Output>& out) override;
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
        int64_t bitrate = 0;
        bool limit = true;
    };

    void readHeaders();
    // Hands x264 the rates for a frame that lasts `seconds`, when they differ from what it has.
    void applyRates(double seconds);
    void collect(int size, x264_nal_t* nals, int count, bool isKey, std::vector<Output>& out);

    int width_;
    int height_;
    int timescale_;
    Settings settings_;
    x264_t* encoder_ = nullptr;
    std::vector<Bytes> headers_;
    bool quietErrors_ = false;
    int nominalRate_ = 0;
    int64_t lastPts_ = -1;
    int64_t appliedBitrate_ = 0;
    double appliedScale_ = 0;
};

}  // namespace pelix
