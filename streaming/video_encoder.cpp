/*
 * Opens the first encoder of a list that works and turns pictures into encoded frames with it. A
 * session is configured, given its rate and prepared before it is kept, both in create() and when
 * a new bitrate needs a restart. encode() settles the waiting rate, the key-frame request and the
 * timestamp, brings the picture to NV12 and submits it; deliver() pairs what comes out with the
 * queue of pending entries and calls onEncoded_. The lock covers the key-frame flag alone, so
 * calls that touch the session or that queue must not overlap.
 */
#include "streaming/video_encoder.h"

#include <algorithm>

#include "core/support/clock.h"
#include "core/support/log.h"
#include "streaming/av_encoder_session.h"
#include "streaming/av_support.h"
#include "streaming/encoder_backoff.h"
#include "streaming/x264_session.h"

namespace pelix {
namespace {

// Order is preference: create() stops at the first entry that opens, so x264 is reached only after
// both hardware entries have failed.
constexpr EncoderAttempt kDefaultAttempts[] = {
    {kCodecHevc, EncoderAttempt::Backend::vaapi},
    {kCodecH264, EncoderAttempt::Backend::vaapi},
    {kCodecH264, EncoderAttempt::Backend::x264},
};

// The session maker used when the caller's parts bring none. Null means failure, with the reason
// in `status`; a missing render node and HEVC on x264 are refused here before any session is made.
std::unique_ptr<EncoderSession> makeSession(const EncoderAttempt& attempt, int width, int height, int timescale,
                                            int& status) {
    bool hevc = attempt.codec == kCodecHevc;
    switch (attempt.backend) {
        case EncoderAttempt::Backend::vaapi: {
            std::string node = findRenderNode();
            if (node.empty()) {
                status = AVERROR(ENODEV);
                return nullptr;
            }
            return AvEncoderSession::create(hevc ? "hevc_vaapi" : "h264_vaapi", attempt.codec, node, width, height,
                                            timescale, status);
        }
        case EncoderAttempt::Backend::x264:
            if (hevc) {
                status = AVERROR_ENCODER_NOT_FOUND;
                return nullptr;
            }
            status = 0;
            return std::make_unique<X264Session>(width, height, timescale);
        case EncoderAttempt::Backend::libav:
            return AvEncoderSession::create(hevc ? "libx265" : "libx264", attempt.codec, {}, width, height, timescale,
                                            status);
    }
    status = AVERROR(EINVAL);
    return nullptr;
}

// Sets one property; a refusal leaves it out and is worth a debug line, never a failure.
void setProperty(EncoderSession& session, EncoderProperty property, int64_t value) {
    int status = session.setProperty(property, value);
    if (status != 0) {
        Log::debug([&] { return std::string("VideoToolbox bỏ qua ") + propertyName(property) + ": " + std::to_string(status); });
    }
}

// Runs before prepare() for first and restarted sessions alike, so a restart keeps the same
// settings. A property that the session refuses is skipped.
void configure(EncoderSession& session, const EncoderEnvironment& env) {
    // Three cases: no value leaves the session's own default, while true and false are both
    // written.
    if (auto realTime = env.realTimeMode()) setProperty(session, EncoderProperty::realTime, *realTime ? 1 : 0);
    // deliver() pairs outputs with pending entries by order, so a session that reordered frames
    // would give them each other's capture times and refine flags.
    setProperty(session, EncoderProperty::allowFrameReordering, 0);
    setProperty(session, EncoderProperty::maxKeyFrameInterval, VideoEncoder::kMaxKeyFrameInterval);
    setProperty(session, EncoderProperty::expectedFrameRate, env.expectedFrames());
    if (auto maxRate = env.maxRealTimeFrames()) setProperty(session, EncoderProperty::maxRealTimeFrameRate, *maxRate);
    setProperty(session, EncoderProperty::prioritizeSpeed, 1);
    if (!env.noProfile) setProperty(session, EncoderProperty::profileLevel, 1);
    if (env.colorTags) {
        setProperty(session, EncoderProperty::colorPrimaries, 1);
        setProperty(session, EncoderProperty::transferFunction, 1);
        setProperty(session, EncoderProperty::yCbCrMatrix, 1);
    }
}

}  // namespace

const char* propertyName(EncoderProperty property) {
    switch (property) {
        case EncoderProperty::realTime: return "RealTime";
        case EncoderProperty::allowFrameReordering: return "AllowFrameReordering";
        case EncoderProperty::maxKeyFrameInterval: return "MaxKeyFrameInterval";
        case EncoderProperty::expectedFrameRate: return "ExpectedFrameRate";
        case EncoderProperty::maxRealTimeFrameRate: return "MaximumRealTimeFrameRate";
        case EncoderProperty::prioritizeSpeed: return "PrioritizeEncodingSpeedOverQuality";
        case EncoderProperty::profileLevel: return "ProfileLevel";
        case EncoderProperty::colorPrimaries: return "ColorPrimaries";
        case EncoderProperty::transferFunction: return "TransferFunction";
        case EncoderProperty::yCbCrMatrix: return "YCbCrMatrix";
    }
    return "?";
}

std::span<const EncoderAttempt> VideoEncoder::defaultAttempts() { return kDefaultAttempts; }

int64_t VideoEncoder::clampBitrate(int64_t bitrate) { return std::clamp(bitrate, kMinBitrate, kMaxBitrate); }

// Parts left empty are filled in one by one, so a caller can replace just the clock and keep the
// real sessions.
VideoEncoder::VideoEncoder(int width, int height, const EncoderEnvironment& env, EncoderParts parts)
    : width_(width), height_(height), env_(env), parts_(std::move(parts)), stats_(width, height) {
    if (!parts_.makeSession) parts_.makeSession = makeSession;
    if (!parts_.clock) parts_.clock = Clock::nowUs;
}

// Frames still inside the session are not delivered here; call endSession() first to get them.
VideoEncoder::~VideoEncoder() = default;

std::unique_ptr<VideoEncoder> VideoEncoder::create(int width, int height, int64_t bitrate, int fps,
                                                   EncoderBackoff* backoff) {
    return create(width, height, bitrate, fps, EncoderEnvironment::process(), defaultAttempts(), backoff);
}

// Returns null when the backoff forbids a try or when every attempt fails. The frame rate argument
// is ignored; the expected rate comes from `env`.
std::unique_ptr<VideoEncoder> VideoEncoder::create(int width, int height, int64_t bitrate, int /*fps*/,
                                                   const EncoderEnvironment& env,
                                                   std::span<const EncoderAttempt> attempts, EncoderBackoff* backoff,
                                                   EncoderParts parts) {
    std::unique_ptr<VideoEncoder> encoder(new VideoEncoder(width, height, env, std::move(parts)));
    uint64_t now = encoder->parts_.clock();
    // A refused call returns before failed(), so it does not count as another failure.
    if (backoff && !backoff->mayTry(now)) return nullptr;
    bool quiet = backoff && backoff->quiet();
    auto warn = [quiet](const std::string& text) {
        if (quiet) {
            Log::debug(text);
        } else {
            Log::warn(text);
        }
    };

    int64_t rate = clampBitrate(bitrate);
    // Units per second of the timestamps: frame numbers count in sixtieths of a second, clock
    // times in microseconds. encode() works out the same scale again, and the two must agree.
    int timescale = env.ptsIndex ? 60 : 1'000'000;
    bool hardwareTried = false;
    for (const EncoderAttempt& attempt : attempts) {
        int status = 0;
        std::unique_ptr<EncoderSession> session;
        // A size out of range never reaches the session maker; each attempt then fails with
        // EINVAL.
        if (width >= 1 && height >= 1 && width <= Picture::kMaxSide && height <= Picture::kMaxSide) {
            session = encoder->parts_.makeSession(attempt, width, height, timescale, status);
        } else {
            status = AVERROR(EINVAL);
        }
        if (session) {
            session->setQuietErrors(quiet);
            configure(*session, env);
            session->setBitrate(rate, !env.noDataRateLimit);
            // A session that was made but does not prepare is dropped, and the loop goes on to the
            // next attempt as if it had never been made.
            status = session->prepare();
            if (status != 0) session.reset();
        }
        if (!session) {
            warn(std::string("Không tạo được bộ mã hoá ") + codecName(attempt.codec) + ": " + std::to_string(status));
            // Only a hardware attempt that failed sets this, so a list holding just x264 opens
            // without the warning about missing hardware.
            hardwareTried = hardwareTried || attempt.backend == EncoderAttempt::Backend::vaapi;
            continue;
        }
        Log::info("EncoderID: " + session->identifier());
        encoder->session_ = std::move(session);
        encoder->codec_ = attempt.codec;
        encoder->attempt_ = attempt;
        encoder->timescale_ = timescale;
        encoder->sessionBitrate_ = rate;
        // Reopen spacing counts from here, so even a deep cut right after creation has to wait.
        encoder->lastOpenAt_ = now;
        if (attempt.backend != EncoderAttempt::Backend::vaapi && hardwareTried) {
            Log::warn("Không có bộ mã hoá video phần cứng, dùng H.264 do hệ thống tự chọn (có thể là phần mềm)");
        }
        Log::info(std::string("Bộ mã hoá ") + codecName(attempt.codec) + " " + std::to_string(width) + "x" +
                  std::to_string(height) + ", " + std::to_string(rate / 1000) + " kbps");
        if (backoff) backoff->succeeded();
        return encoder;
    }
    if (backoff) backoff->failed(now);
    return nullptr;
}

// Takes effect at the next encode(). Several requests before it merge into one key frame.
void VideoEncoder::requestKeyFrame() {
    std::lock_guard guard(lock_);
    forceKey_ = true;
}

// Turns false when encode() takes the request, not when the key frame comes out, and true again if
// a forced frame could not be submitted.
bool VideoEncoder::keyFramePending() const {
    std::lock_guard guard(lock_);
    return forceKey_;
}

// A session that can change its rate live gets it at once; otherwise the rate is only noted, and
// encode() restarts the session when rateDue() says so.
void VideoEncoder::applyBitrate(int64_t bitrate) {
    if (!session_) return;
    const int64_t rate = clampBitrate(bitrate);
    if (session_->changesBitrateLive()) {
        session_->setBitrate(rate, !env_.noDataRateLimit);
        sessionBitrate_ = rate;
        dropWaitingRate();
        return;
    }
    // Going back to the running rate cancels the wait: a change from 8 to 5 Mbit/s and back before
    // a restart costs no key frame.
    if (rate == sessionBitrate_) {
        dropWaitingRate();
        return;
    }
    // The rate waits for a new session; a later change replaces it but keeps its waiting time.
    if (!pendingBitrate_) pendingSince_ = parts_.clock();
    pendingBitrate_ = rate;
}

// A failed try belongs to the rate it was made for: once no rate waits, the next one that comes
// waits by its own rules and a failure of its own is news again.
void VideoEncoder::dropWaitingRate() {
    pendingBitrate_.reset();
    reopenFailed_ = false;
}

// A new session costs a key frame. One that comes anyway takes the rate at no cost; a cut of a
// fifth or more (the link is congested) is worth one at once, but not more often than every
// kReopenSpacingUs; anything else waits at most kRateWaitUs.
bool VideoEncoder::rateDue(bool keyFrame, uint64_t now) const {
    if (!pendingBitrate_) return false;
    // A session that could not be made is tried again after the spacing, whatever the rate.
    if (reopenFailed_) return Clock::age(now, lastOpenAt_) >= kReopenSpacingUs;
    // Only requested key frames count here; encode() works out one due by age after this check.
    if (keyFrame) return true;
    // Integer form of "at most 80 percent": from 10,000 kbps, 8,000 is a deep cut (40,000 <=
    // 40,000) and 8,100 is not (40,500).
    const bool deepCut = *pendingBitrate_ * 5 <= sessionBitrate_ * 4;
    if (deepCut && Clock::age(now, lastOpenAt_) >= kReopenSpacingUs) return true;
    return Clock::age(now, pendingSince_) >= kRateWaitUs;
}

// Prepares the new session before touching the old one, so a failure leaves encoding as it was. It
// repeats the attempt that create() settled on, so the codec stays the same.
bool VideoEncoder::restartSession(int64_t bitrate) {
    int status = 0;
    std::unique_ptr<EncoderSession> fresh = parts_.makeSession(attempt_, width_, height_, timescale_, status);
    if (fresh) {
        configure(*fresh, env_);
        fresh->setBitrate(bitrate, !env_.noDataRateLimit);
        status = fresh->prepare();
        if (status != 0) fresh.reset();
    }
    // Set after failed tries too, since rateDue() spaces the next try from this time.
    lastOpenAt_ = parts_.clock();
    if (!fresh) {
        // The rate stays waiting: the old session goes on at its own rate until a try succeeds.
        const std::string line = "Không mở lại được bộ mã hoá với tốc độ mới: " + std::to_string(status);
        if (reopenFailed_) {
            Log::debug(line);
        } else {
            Log::warn(line);
        }
        reopenFailed_ = true;
        return false;
    }
    // This clears pendingBitrate_, from which the caller took the argument; `bitrate` is passed by
    // value and stays valid.
    dropWaitingRate();
    std::vector<EncoderSession::Output> outputs;
    // The old session's last frames must go out before the swap, while their entries are still at
    // the front of the pending queue.
    session_->flush(outputs);
    deliver(outputs);
    session_ = std::move(fresh);
    sessionBitrate_ = bitrate;
    Log::info("Mở lại bộ mã hoá với " + std::to_string(bitrate / 1000) + " kbps");
    return true;
}

void VideoEncoder::encode(const Picture& image, uint64_t captureUs, bool refine,
                          const std::vector<PictureRows>* changedRows) {
    if (!session_) return;
    bool force;
    {
        // Reading and clearing under one lock means a request that arrives later stays for the
        // next frame.
        std::lock_guard guard(lock_);
        force = forceKey_;
        forceKey_ = false;
    }
    const uint64_t now = parts_.clock();
    // A new session starts with a key frame.
    if (rateDue(force, now) && restartSession(*pendingBitrate_)) force = true;
    ++frameIndex_;
    int64_t pts = env_.ptsIndex ? frameIndex_ : static_cast<int64_t>(now);
    // Presentation times must grow, or rate control loses its sense of time.
    pts = std::max(pts, lastPts_ + 1);
    lastPts_ = pts;
    int64_t timescale = env_.ptsIndex ? 60 : 1'000'000;
    // Age counts from the last key frame that deliver() saw come out, not from the last one asked
    // for. Until there is one, lastKeyPts_ is negative and age forces nothing.
    bool keyByAge = lastKeyPts_ >= 0 && pts - lastKeyPts_ >= kMaxKeyFrameIntervalSeconds * timescale;

    const Picture* input = &image;
    int status = 0;
    // The session is bound to the size it was made with, so a picture of another size is refused
    // and needs a new encoder.
    if (image.width() != width_ || image.height() != height_) {
        status = AVERROR(EINVAL);
    } else {
        if (env_.copyFrame) {
            if (!copy_ || copy_->format() != image.format()) copy_ = Picture::allocate(image.format(), width_, height_);
            // A failed copy is no error: the caller's picture is encoded directly.
            if (copy_ && copy_->copyFrom(image)) input = copy_.get();
        }
        if (input->format() != PixelFormat::nv12) {
            if (!converted_) converted_ = Picture::allocate(PixelFormat::nv12, width_, height_);
            if (converted_ && converter_.convert(*input, *converted_)) {
                input = converted_.get();
            } else {
                status = AVERROR(EINVAL);
            }
        }
    }

    // Taken after copying and conversion, so the latency in deliver() leaves them out.
    uint64_t submitUs = parts_.clock();
    std::vector<EncoderSession::Output> outputs;
    if (status == 0) {
        pending_.push_back(Pending{captureUs, submitUs, refine, pts});
        // Changed rows tell the difference from the last picture the session took, if it took it.
        const bool key = force || keyByAge;
        status = session_->encode(*input, pts, key, outputs,
                                  refine || key || !lastSubmitted_ ? nullptr : changedRows);
        // The entry went in before the call and must come out on failure, or later outputs would
        // be paired with an entry one frame too old.
        if (status != 0) pending_.pop_back();
    }
    // Also false after a wrong size or a failed conversion: the session missed that picture, so
    // the next changed rows would not describe the difference from the one it holds.
    lastSubmitted_ = status == 0;
    if (status != 0) {
        Log::warn("Không đưa được khung vào bộ mã hoá: " + std::to_string(status));
        // Puts the request back so that the next frame is forced instead. A key frame due by age
        // needs no such step, as its age is checked again on each call.
        if (force) requestKeyFrame();
    }
    deliver(outputs);
}

void VideoEncoder::deliver(std::vector<EncoderSession::Output>& outputs) {
    for (EncoderSession::Output& output : outputs) {
        // Frames leave in submission order: the oldest pending entry belongs to this output.
        Pending entry{0, 0, false, -1};
        // Each output uses up one entry, even a failed or empty one, to keep the queue in step.
        // With no entry left, the pts of -1 keeps lastKeyPts_ unchanged.
        if (!pending_.empty()) {
            entry = pending_.front();
            pending_.pop_front();
        }
        if (output.status != 0) {
            Log::warn("Mã hoá lỗi " + std::to_string(output.status));
            continue;
        }
        uint64_t now = parts_.clock();
        // Times are unsigned, so the comparison keeps a clock that stepped back from giving a huge
        // latency; 12,500 - 10,000 µs gives 2.5 ms.
        double latencyMs = now > entry.submitUs ? static_cast<double>(now - entry.submitUs) / 1000.0 : 0.0;
        if (auto line = stats_.note(latencyMs)) Log::info(*line);
        // Nothing to send, though its entry is used up and its latency is already in the
        // statistics.
        if (output.data.empty()) continue;
        if (output.isKey && entry.pts >= 0) lastKeyPts_ = entry.pts;

        EncodedFrame frame;
        frame.data = std::move(output.data);
        frame.isKey = output.isKey;
        frame.isRefine = entry.refine;
        if (output.isKey) frame.paramSets = std::move(output.paramSets);
        frame.captureUs = entry.captureUs;
        frame.submitUs = entry.submitUs;
        frame.width = width_;
        frame.height = height_;
        frame.codec = codec_;
        if (onEncoded_) onEncoded_(std::move(frame));
    }
}

// Flushes and delivers the last frames, then leaves the encoder without a session: encode() and
// applyBitrate() return at once, and a second call does nothing.
void VideoEncoder::endSession() {
    if (!session_) return;
    // Moved out before the flush, so a callback that calls back into the encoder already finds no
    // session.
    auto session = std::move(session_);
    std::vector<EncoderSession::Output> outputs;
    session->flush(outputs);
    deliver(outputs);
    pending_.clear();
}

}  // namespace pelix
