/*
 * Feeds NV12 pictures to a libavcodec encoder, on a VAAPI device or in software, and hands back
 * its packets as length-prefixed units. A session starts as an unopened context that the property
 * and bitrate calls fill in; prepare() opens it, and encoding is refused before that. Each encoded
 * picture is converted or uploaded if the encoder needs it, sent, and followed by a drain of the
 * packets that are ready. The parameter sets are shared state: first read from the global header,
 * replaced when a packet carries its own, and copied into each key frame.
 */
#include "streaming/av_encoder_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "streaming/av_support.h"
#include "streaming/encoded_frame.h"
#include "streaming/nal_units.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace pelix {
namespace {

constexpr const char* kLibavSpeedPreset = "ultrafast";
constexpr int64_t kMaxCaptureRate = 60;

// Walks the codec's format list up to its AV_PIX_FMT_NONE end mark. A codec without a list counts
// as not supporting the format, so create() then falls back to YUV420P.
bool supports(const AVCodec* codec, AVPixelFormat format) {
    if (!codec->pix_fmts) return false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == format) return true;
    }
    return false;
}

// The units of one start-code bitstream in length-prefixed form, with parameter sets moved to
// `sets` (replacing what it held when the packet had any) and access-unit delimiters dropped.
Bytes toLengthPrefixed(uint8_t codec, ByteView annexB, std::vector<Bytes>& sets) {
    Bytes out;
    out.reserve(annexB.size() + 16);
    std::vector<Bytes> found;
    for (ByteView unit : splitAnnexB(annexB)) {
        int type = nalUnitType(codec, unit);
        if (isParameterSet(codec, unit)) {
            // Copied, because the sets must outlive the packet, which drain() releases after each
            // round.
            found.emplace_back(unit.begin(), unit.end());
        } else if (type != (codec == kCodecHevc ? 35 : 9)) {
            appendLengthPrefixed(out, unit);
        }
    }
    // The list is replaced as a whole, not appended to, so sets repeated in the stream do not pile
    // up: three sets in every key packet leave three held, not six.
    if (!found.empty()) sets = std::move(found);
    return out;
}

}  // namespace

std::unique_ptr<AvEncoderSession> AvEncoderSession::create(const std::string& encoderName, uint8_t codec,
                                                           const std::string& renderNode, int width, int height,
                                                           int timescale, int& status) {
    routeLibavLog();
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName.c_str());
    if (!encoder) {
        status = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it. From here on the pointer owns
    // the half-built session, and an early return frees what was allocated so far through the
    // destructor.
    std::unique_ptr<AvEncoderSession> session(new AvEncoderSession());
    session->codec_ = codec;
    session->name_ = encoderName;
    if (!renderNode.empty()) {
        session->hardware_ = true;
        status = av_hwdevice_ctx_create(&session->device_, AV_HWDEVICE_TYPE_VAAPI, renderNode.c_str(), nullptr, 0);
        if (status < 0) return nullptr;
    }
    session->context_ = avcodec_alloc_context3(encoder);
    session->packet_ = av_packet_alloc();
    if (!session->context_ || !session->packet_) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    AVCodecContext* context = session->context_;
    context->width = width;
    context->height = height;
    // Time stamps given to encode() count in these units: with a timescale of 90000, a pts step of
    // 3000 is 1/30 second.
    context->time_base = AVRational{1, timescale};
    // Asks the encoder to put its parameter sets in extradata, where prepare() collects them after
    // opening.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (session->hardware_) {
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        session->inputFormat_ = AV_PIX_FMT_NV12;
    } else {
        // NV12 is preferred because encode() can then pass the picture's planes on without
        // converting them.
        session->inputFormat_ = supports(encoder, AV_PIX_FMT_NV12) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        context->pix_fmt = static_cast<AVPixelFormat>(session->inputFormat_);
        // Forced key frames must be IDR frames: a decoder may start at them.
        av_opt_set(context->priv_data, "forced-idr", "1", 0);
        // libx265 writes its own notices to standard error unless told otherwise.
        av_opt_set(context->priv_data, "x265-params", "log-level=error", 0);
    }
    status = 0;
    return session;
}

// Each of these calls accepts a null pointer, so a session that failed partway is released the
// same way. The context holds its own counted reference to the frame pool.
AvEncoderSession::~AvEncoderSession() {
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
    av_buffer_unref(&frames_);
    av_buffer_unref(&device_);
}

int AvEncoderSession::setProperty(EncoderProperty property, int64_t value) {
    // These settings take effect when the codec opens, so a later change is refused rather than
    // silently lost.
    if (open_) return AVERROR(EINVAL);
    switch (property) {
        case EncoderProperty::realTime:
            if (value == 0) return 0;
            // One frame in flight on hardware; no look-ahead in software.
            return hardware_ ? av_opt_set_int(context_->priv_data, "async_depth", 1, 0)
                             : av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        case EncoderProperty::allowFrameReordering:
            // Zero forbids B-frames, so packets leave in the order the pictures came in.
            context_->max_b_frames = value != 0 ? -1 : 0;
            return 0;
        case EncoderProperty::maxKeyFrameInterval:
            if (value < 1 || value > INT32_MAX) return AVERROR(EINVAL);
            context_->gop_size = static_cast<int>(value);
            return 0;
        case EncoderProperty::expectedFrameRate:
            // Rates up to 1000 are accepted but stored as at most 60: 120 becomes 60/1, 30 stays
            // 30/1. At 12,000,000 bits per second, 60 budgets 200,000 bits a frame where 120 would
            // leave 100,000.
            if (value < 1 || value > 1000) return AVERROR(EINVAL);
            // These encoders budget bits per frame from this rate, not from the time stamps, and
            // take no rate change while running; capture delivers at most 60 frames a second, so
            // a higher rate would starve every frame.
            context_->framerate = AVRational{static_cast<int>(std::min<int64_t>(value, kMaxCaptureRate)), 1};
            return 0;
        case EncoderProperty::maxRealTimeFrameRate:
            return AVERROR(ENOSYS);
        case EncoderProperty::prioritizeSpeed:
            if (value == 0) return 0;
            return av_opt_set(context_->priv_data, "preset", kLibavSpeedPreset, 0);
        case EncoderProperty::profileLevel:
            // The value is not read: the profile follows from the codec alone.
            context_->profile = codec_ == kCodecHevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
            return 0;
        case EncoderProperty::colorPrimaries:
            // This and the next two cases also ignore the value. They label the stream as BT.709
            // and convert no pixels.
            context_->color_primaries = AVCOL_PRI_BT709;
            return 0;
        case EncoderProperty::transferFunction:
            context_->color_trc = AVCOL_TRC_BT709;
            return 0;
        case EncoderProperty::yCbCrMatrix:
            context_->colorspace = AVCOL_SPC_BT709;
            return 0;
    }
    return AVERROR(EINVAL);
}

void AvEncoderSession::setBitrate(int64_t bitsPerSecond, bool limit) {
    // Constant bitrate (for VAAPI, its CBR mode) with a buffer of a quarter second at that rate,
    // so at most bitrate/16 bytes in any quarter second; without the limit, a second's worth.
    context_->bit_rate = bitsPerSecond;
    context_->rc_max_rate = bitsPerSecond;
    // At 8,000,000 with the limit, the buffer is 2,000,000 bits. A full buffer plus the 2,000,000
    // bits refilled during a quarter second gives 4,000,000 bits, or 500,000 bytes, which is
    // bitrate/16. The cap keeps the value within the int field.
    context_->rc_buffer_size = static_cast<int>(std::min<int64_t>(limit ? bitsPerSecond / 4 : bitsPerSecond, INT32_MAX));
}

int AvEncoderSession::prepare() {
    if (open_) return 0;
    if (hardware_) {
        frames_ = av_hwframe_ctx_alloc(device_);
        if (!frames_) return AVERROR(ENOMEM);
        auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = context_->width;
        frames->height = context_->height;
        // Surfaces cannot be added later; this leaves room for the frames the encoder holds.
        frames->initial_pool_size = 20;
        int status = av_hwframe_ctx_init(frames_);
        if (status < 0) return status;
        // The context needs the pool before it opens, and gets its own reference; frames_ stays
        // with the session for encode() to draw surfaces from.
        context_->hw_frames_ctx = av_buffer_ref(frames_);
        if (!context_->hw_frames_ctx) return AVERROR(ENOMEM);
    }
    int status = avcodec_open2(context_, nullptr, nullptr);
    if (status < 0) return status;
    open_ = true;
    if (context_->extradata && context_->extradata_size > 0) {
        // Called only for its effect on paramSets_, so that the first key frame has sets even when
        // the packets carry none.
        toLengthPrefixed(codec_, ByteView(context_->extradata, static_cast<size_t>(context_->extradata_size)),
                         paramSets_);
    }
    return 0;
}

std::string AvEncoderSession::identifier() const { return name_; }

int AvEncoderSession::encode(const Picture& picture, int64_t pts, bool forceKey, std::vector<Output>& out,
                             const std::vector<PictureRows>*) {
    if (!open_) return AVERROR(EINVAL);
    // The size was fixed at creation, so a picture of another size needs a new session.
    if (picture.format() != PixelFormat::nv12 || picture.width() != context_->width ||
        picture.height() != context_->height) {
        return AVERROR(EINVAL);
    }
    AvFramePtr frame(av_frame_alloc());
    if (!frame) return AVERROR(ENOMEM);
    frame->width = picture.width();
    frame->height = picture.height();
    if (inputFormat_ == AV_PIX_FMT_YUV420P) {
        frame->format = AV_PIX_FMT_YUV420P;
        int status = av_frame_get_buffer(frame.get(), 0);
        if (status < 0) return status;
        if (!converter_.convertTo(picture, frame->data, frame->linesize, AV_PIX_FMT_YUV420P)) return AVERROR(EINVAL);
    } else {
        // The picture's own planes; libavcodec copies a frame that it does not own.
        frame->format = AV_PIX_FMT_NV12;
        for (int i = 0; i < 2; ++i) {
            frame->data[i] = const_cast<uint8_t*>(picture.plane(i));
            frame->linesize[i] = picture.stride(i);
        }
    }
    if (hardware_) {
        AvFramePtr surface(av_frame_alloc());
        if (!surface) return AVERROR(ENOMEM);
        int status = av_hwframe_get_buffer(frames_, surface.get(), 0);
        if (status < 0) return status;
        status = av_hwframe_transfer_data(surface.get(), frame.get(), 0);
        if (status < 0) return status;
        // The upload is complete, so the surface takes the place of the frame that pointed at
        // system memory.
        frame = std::move(surface);
    }
    // Set only now, because on hardware the frame was just swapped for a fresh surface, and values
    // set earlier would be lost with the old one.
    frame->pts = pts;
    frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int status = avcodec_send_frame(context_, frame.get());
    if (status < 0) return status;
    // Emptying the encoder after each frame leaves it ready to accept the next. One call may add
    // no output or several, and an error while receiving arrives as an entry in `out`, not as the
    // return value.
    drain(out);
    return 0;
}

void AvEncoderSession::flush(std::vector<Output>& out) {
    if (!open_) return;
    // A null frame marks the end of the stream. The encoder takes no frames afterwards, so this
    // belongs after the last encode(); a repeated flush ends here.
    if (avcodec_send_frame(context_, nullptr) < 0) return;
    drain(out);
}

void AvEncoderSession::drain(std::vector<Output>& out) {
    for (;;) {
        int status = avcodec_receive_packet(context_, packet_);
        // EAGAIN means the encoder wants more input first; EOF means that a flush has delivered
        // everything.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) {
            out.push_back(Output{status, {}, false, {}});
            return;
        }
        Output frame;
        frame.data = toLengthPrefixed(codec_, ByteView(packet_->data, static_cast<size_t>(packet_->size)), paramSets_);
        frame.isKey = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        // The conversion above must run first: it may have just taken newer sets out of this same
        // packet.
        if (frame.isKey) frame.paramSets = paramSets_;
        av_packet_unref(packet_);
        out.push_back(std::move(frame));
    }
}

}  // namespace pelix
