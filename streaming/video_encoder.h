#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "streaming/encode_stats.h"
#include "streaming/encoded_frame.h"
#include "streaming/encoder_environment.h"
#include "streaming/encoder_session.h"
#include "streaming/picture.h"
#include "streaming/picture_converter.h"

namespace pelix {

class EncoderBackoff;

// One way of making a compression session, tried in list order when an encoder is created.
struct EncoderAttempt {
    enum class Backend {
        vaapi,     // hardware, through libavcodec on the first DRM render node
        x264,      // software H.264 through libx264's own API
        libav,     // a software encoder of libavcodec (libx265 for HEVC, libx264 for H.264)
    };
    uint8_t codec = kCodecH264;
    Backend backend = Backend::x264;
};

// What an encoder is made of besides its settings; empty members are the real ones. Tests give a
// session of their own and a clock they move themselves.
struct EncoderParts {
    // A session for one attempt at `width` × `height` with presentation times in 1/`timescale` s,
    // or none with a negative status.
    std::function<std::unique_ptr<EncoderSession>(const EncoderAttempt& attempt, int width, int height, int timescale,
                                                  int& status)>
        makeSession;
    std::function<uint64_t()> clock;  // Clock microseconds
};

// The hardware-first compression session of one picture size, owned by the host's streamer.
// Creation tries HEVC in hardware, H.264 in hardware, then H.264 in software; the first frame and
// every requested frame are key frames, frames never reorder, and output is NAL units with 4-byte
// big-endian lengths, parameter sets apart. Every switch comes from EncoderEnvironment.
//
// Lives on the capture queue: `encode`, `applyBitrate` and `endSession` run there, one at a time.
// Encoding is synchronous, so `onEncoded` runs on the capture queue inside `encode` (or
// `endSession`); it must not call back into the encoder. `requestKeyFrame` may be called from any
// thread.
class VideoEncoder {
public:
    static constexpr int64_t kMinBitrate = 64'000;
    static constexpr int64_t kMaxBitrate = 1'000'000'000;
    // The automatic key-frame limits: far apart, so that key frames come practically only on request.
    static constexpr int kMaxKeyFrameInterval = 100'000;
    static constexpr int64_t kMaxKeyFrameIntervalSeconds = 3600;

    // HEVC (VAAPI), H.264 (VAAPI), H.264 (libx264).
    static std::span<const EncoderAttempt> defaultAttempts();

    // The encoder for `width` × `height` pictures at `bitrate` bits per second, or none when no
    // attempt succeeds. `fps` does not reach the session: the expected frame rate comes from
    // "PLXR_EFR". With a backoff: returns none without trying while it says to wait, logs the
    // failures of a repeated series at debug level only, and is told the outcome.
    static std::unique_ptr<VideoEncoder> create(int width, int height, int64_t bitrate, int fps,
                                                EncoderBackoff* backoff = nullptr);
    // The same with an explicit environment and attempt order (tests and the benchmark).
    static std::unique_ptr<VideoEncoder> create(int width, int height, int64_t bitrate, int fps,
                                                const EncoderEnvironment& env, std::span<const EncoderAttempt> attempts,
                                                EncoderBackoff* backoff = nullptr, EncoderParts parts = {});

    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    uint8_t codec() const { return codec_; }
    bool hasSession() const { return session_ != nullptr; }

    // Receives every compressed frame. Set before the first `encode`.
    void setOnEncoded(std::function<void(EncodedFrame)> onEncoded) { onEncoded_ = std::move(onEncoded); }

    // Submits one image of the encoder's size (NV12 goes in as it is; BGRA is converted) with its
    // capture time (Clock microseconds) and the refine flag. Without a session it does nothing. An
    // image of another size is refused like any refused submission. `changedRows`, when given,
    // are the only rows in which the image differs from the one submitted before it; refinements
    // and key frames do without them.
    void encode(const Picture& image, uint64_t captureUs, bool refine,
                const std::vector<PictureRows>* changedRows = nullptr);

    // The next submitted image becomes a key frame.
    void requestKeyFrame();
    bool keyFramePending() const;

    // Sets the target bitrate (bits per second, clamped to kMinBitrate…kMaxBitrate) and, unless
    // "PLXR_NO_DRL" is present, the data-rate limit of bitrate/16 bytes per quarter second. Does
    // nothing without a session. An encoder that reads its rate only when it opens (VAAPI,
    // libx265) takes the change in a new session, whose first frame is a key frame: a cut of a
    // fifth or more at the next image, at most once every kReopenSpacingUs; a smaller cut or a
    // rise at the next key frame, or kRateWaitUs after it was asked for. When no new session can
    // be made the old one goes on and the rate keeps waiting, tried again every kReopenSpacingUs.
    void applyBitrate(int64_t bitrate);

    static constexpr uint64_t kReopenSpacingUs = 2'000'000;
    static constexpr uint64_t kRateWaitUs = 10'000'000;

    // Ends the session: pending frames are completed and delivered, then the session is closed.
    // Afterwards `encode` does nothing.
    void endSession();

    static int64_t clampBitrate(int64_t bitrate);

private:
    struct Pending {
        uint64_t captureUs;
        uint64_t submitUs;
        bool refine;
        int64_t pts;
    };

    VideoEncoder(int width, int height, const EncoderEnvironment& env, EncoderParts parts);
    void deliver(std::vector<EncoderSession::Output>& outputs);
    // A new session of the same kind at `bitrate`, the pending frames of the old one delivered
    // first; the old one stays when the new one cannot be made. True when the new one runs.
    bool restartSession(int64_t bitrate);
    // No rate waits for a new session any more, nor does a failed try at one.
    void dropWaitingRate();
    // Whether a rate waiting for a new session should have it before the image submitted at `now`.
    bool rateDue(bool keyFrame, uint64_t now) const;

    int width_;
    int height_;
    uint8_t codec_ = kCodecHevc;
    const EncoderEnvironment env_;
    std::unique_ptr<EncoderSession> session_;
    EncoderParts parts_;
    EncoderAttempt attempt_;
    int timescale_ = 1'000'000;
    int64_t sessionBitrate_ = 0;             // the rate the session was opened with or last given
    uint64_t lastOpenAt_ = 0;                // Clock time a session was last opened or tried
    std::optional<int64_t> pendingBitrate_;  // for a new session, when the session cannot change
    uint64_t pendingSince_ = 0;              // Clock time the waiting rate was first asked for
    bool reopenFailed_ = false;              // the last try at a new session failed
    mutable std::mutex lock_;   // guards forceKey_
    bool forceKey_ = true;
    std::function<void(EncodedFrame)> onEncoded_;
    EncodeStats stats_;
    int64_t frameIndex_ = 0;
    int64_t lastPts_ = -1;
    int64_t lastKeyPts_ = -1;
    // Whether the session took the last submitted image.
    bool lastSubmitted_ = false;
    std::deque<Pending> pending_;
    std::shared_ptr<Picture> copy_;
    std::shared_ptr<Picture> converted_;
    PictureConverter converter_;
};

}  // namespace pelix
