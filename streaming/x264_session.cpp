#include "streaming/x264_session.h"

#include <cstdint>

extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "core/support/log.h"
#include "platform/cpus.h"
#include "streaming/encoded_frame.h"
#include "streaming/nal_units.h"

namespace pelix {
namespace {

// Speed over quality: the fastest preset. At desktop bitrates it still keeps text sharp (the
// codec benchmark measures above 40 dB on scrolling 1080p text at 16 Mbit/s), and it leaves
// the most processor time to capture and sending.
constexpr const char* kSpeedPreset = "ultrafast";
constexpr int kBadValue = -EINVAL;

// `quiet` points at the session's flag: errors of a retry in a failing series are debug lines.
void forwardX264Line(void* quiet, int level, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // x264's warnings (levels above the usual, VBV beyond a level's limits) are diagnostics for
    // developers; its errors explain a failed creation.
    if (level <= X264_LOG_ERROR && !*static_cast<const bool*>(quiet)) {
        Log::warn("x264: " + std::string(line));
    } else {
        Log::debug([&] { return "x264: " + std::string(line); });
    }
}

// Until a second frame tells the real interval, a frame lasts as long as at full capture speed.
constexpr double kFirstFrameSeconds = 1.0 / 60;

}  // namespace

X264Session::X264Session(int width, int height, int timescale)
    : width_(width), height_(height), timescale_(timescale), quantizers_(int64_t(width) * height) {}

X264Session::~X264Session() {
    if (encoder_) x264_encoder_close(encoder_);
}

int X264Session::setProperty(EncoderProperty property, int64_t value) {
    if (encoder_) return kBadValue;
    switch (property) {
        case EncoderProperty::realTime:
            settings_.realTime = value != 0;
            return 0;
        case EncoderProperty::allowFrameReordering:
            settings_.reorder = value != 0;
            return 0;
        case EncoderProperty::maxKeyFrameInterval:
            if (value < 1 || value > X264_KEYINT_MAX_INFINITE) return kBadValue;
            settings_.keyIntervalFrames = static_cast<int>(value);
            return 0;
        case EncoderProperty::expectedFrameRate:
            // x264 needs a positive rate; more than 1000 frames per second is no screen's.
            if (value < 1 || value > 1000) return kBadValue;
            settings_.frameRate = static_cast<int>(value);
            return 0;
        case EncoderProperty::maxRealTimeFrameRate:
            return -ENOSYS;
        case EncoderProperty::prioritizeSpeed:
            settings_.speed = value != 0;
            return 0;
        case EncoderProperty::profileLevel:
            settings_.highProfile = value != 0;
            return 0;
        case EncoderProperty::colorPrimaries:
            settings_.bt709Primaries = value != 0;
            return 0;
        case EncoderProperty::transferFunction:
            settings_.bt709Transfer = value != 0;
            return 0;
        case EncoderProperty::yCbCrMatrix:
            settings_.bt709Matrix = value != 0;
            return 0;
    }
    return kBadValue;
}

void X264Session::setBitrate(int64_t bitsPerSecond, bool limit) {
    // The running session takes it with its next frame.
    quantizers_.setTarget(bitsPerSecond, limit);
}

int X264Session::prepare() {
    if (encoder_) return 0;
    x264_param_t param;
    const char* tune = settings_.realTime.value_or(false) ? "zerolatency" : nullptr;
    if (x264_param_default_preset(&param, settings_.speed ? kSpeedPreset : "medium", tune) < 0) return kBadValue;

    // One slice per thread, one thread for every two CPUs and at most four. Most desktop frames
    // change in a few rows, and with the rest skipped unanalysed a 1920×1080 frame takes about
    // 2 ms of processor time on one thread: there each thread's share of the hand-offs costs more
    // than it saves (six threads took twice the processor time of one, for no shorter encode).
    // A frame that changes in a large block still wants the threads, and the viewer's decoder
    // works the slices in parallel: three slices made its noise-block frames 0.5 ms slower to
    // decode than four (measured with the glass-to-glass benchmark). Counted from the CPUs this
    // process may run on, so that a host confined with taskset does not start more threads than
    // it has cores.
    param.i_threads = std::clamp(usableCpuCount() / 2, 1, 4);
    param.pf_log = forwardX264Line;
    param.p_log_private = &quietErrors_;
    param.i_log_level = X264_LOG_WARNING;
    param.i_width = width_;
    param.i_height = height_;
    // Pictures arrive as NV12, which is also how x264 keeps its frames: no chroma re-interleaving.
    param.i_csp = X264_CSP_NV12;
    // Rates follow the presentation times in QuantizerControl; x264 only writes the nominal rate
    // into the stream's timing information.
    param.b_vfr_input = 0;
    if (settings_.frameRate) {
        param.i_fps_num = static_cast<uint32_t>(*settings_.frameRate);
        param.i_fps_den = 1;
    }
    if (settings_.reorder == false) param.i_bframe = 0;
    if (settings_.keyIntervalFrames) param.i_keyint_max = *settings_.keyIntervalFrames;
    keyInterval_ = param.i_keyint_max;
    // Key frames only when asked for: a scene cut on a desktop is a window switch, and a key frame
    // there costs a burst the link may not carry.
    param.i_scenecut_threshold = 0;
    param.b_repeat_headers = 0;
    param.b_annexb = 0;
    param.b_aud = 0;
    // Pictures may come with the rows that changed (see encode); x264 keeps the flags as given.
    param.analyse.b_mb_info = 1;
    param.analyse.b_mb_info_update = 0;
    param.vui.b_fullrange = 0;
    if (settings_.bt709Primaries) param.vui.i_colorprim = 1;
    if (settings_.bt709Transfer) param.vui.i_transfer = 1;
    if (settings_.bt709Matrix) param.vui.i_colmatrix = 1;
    // Constant quantisers, each frame's forced by QuantizerControl (see there for why). x264
    // clamps a forced quantiser to the range between its constant quantisers for key frames, other
    // frames and B-frames, which the two factors set around the constant one. At their smallest
    // (0.01) they put the key-frame one 40 steps above it and the B-frame one 40 below, so that
    // from the middle the range is x264's whole range. There are no B-frames, and no frame's
    // quantiser is left to the factors.
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = (QuantizerControl::kMinQp + QuantizerControl::kMaxQp) / 2;
    param.rc.f_ip_factor = 0.01f;
    param.rc.f_pb_factor = 0.01f;
    if (settings_.highProfile && x264_param_apply_profile(&param, "high") < 0) return kBadValue;

    encoder_ = x264_encoder_open(&param);
    if (!encoder_) return kBadValue;
    readHeaders();
    return 0;
}

std::string X264Session::identifier() const { return "libx264 core " + std::to_string(X264_BUILD); }

void X264Session::readHeaders() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return;
    std::vector<Bytes> sets;
    for (int i = 0; i < count; ++i) {
        // Without Annex B framing each payload starts with its 4-byte length.
        if (nals[i].i_payload <= 4) continue;
        ByteView unit(nals[i].p_payload + 4, static_cast<size_t>(nals[i].i_payload - 4));
        if (isParameterSet(kCodecH264, unit)) sets.emplace_back(unit.begin(), unit.end());
    }
    headers_ = std::move(sets);
}

void X264Session::collect(int size, x264_nal_t* nals, int count, const x264_picture_t& picture, std::vector<Output>& out) {
    if (size <= 0 || count <= 0) return;
    bool isKey = picture.b_keyframe != 0;
    quantizers_.spent(size, picture.i_qpplus1 - 1, isKey);
    framesSinceKey_ = isKey ? 0 : framesSinceKey_ + 1;
    Output frame;
    // The payloads are contiguous: the whole frame is one copy.
    frame.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    frame.isKey = isKey;
    if (isKey) frame.paramSets = headers_;
    out.push_back(std::move(frame));
}

int X264Session::encode(const Picture& picture, int64_t pts, bool forceKey, std::vector<Output>& out,
                        const std::vector<PictureRows>* changedRows) {
    if (!encoder_) return kBadValue;
    if (picture.format() != PixelFormat::nv12 || picture.width() != width_ || picture.height() != height_) {
        return kBadValue;
    }
    x264_picture_t input;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_NV12;
    input.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
        // x264 reads the planes only.
        input.img.plane[i] = const_cast<uint8_t*>(picture.plane(i));
        input.img.i_stride[i] = picture.stride(i);
    }
    // x264 makes a key frame by itself only when the key-frame interval runs out.
    bool key = forceKey || framesSinceKey_ < 0 || framesSinceKey_ + 1 >= keyInterval_;
    double seconds = lastPts_ < 0 ? kFirstFrameSeconds : double(pts - lastPts_) / timescale_;
    int qp = quantizers_.choose(seconds, key);
    lastPts_ = pts;
    input.i_pts = pts;
    input.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_qpplus1 = qp + 1;
    // Key frames analyse everything anyway.
    if (changedRows && !key && lastTaken_) {
        const int columns = (width_ + 15) / 16;
        const int rows = (height_ + 15) / 16;
        macroblockInfo_.assign(static_cast<size_t>(columns) * rows, X264_MBINFO_CONSTANT);
        for (const PictureRows& changed : *changedRows) {
            const int first = std::clamp(changed.begin / 16, 0, rows);
            const int last = std::clamp((changed.end + 15) / 16, first, rows);
            std::fill(macroblockInfo_.begin() + static_cast<ptrdiff_t>(first) * columns,
                      macroblockInfo_.begin() + static_cast<ptrdiff_t>(last) * columns, uint8_t{0});
        }
        input.prop.mb_info = macroblockInfo_.data();
    }

    x264_picture_t output;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(encoder_, &nals, &count, &input, &output);
    lastTaken_ = size >= 0;
    if (size < 0) return size;
    collect(size, nals, count, output, out);
    return 0;
}

void X264Session::flush(std::vector<Output>& out) {
    if (!encoder_) return;
    while (x264_encoder_delayed_frames(encoder_) > 0) {
        x264_picture_t output;
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &output);
        if (size < 0) {
            out.push_back(Output{size, {}, false, {}});
            return;
        }
        collect(size, nals, count, output, out);
    }
}

}  // namespace pelix
