#include "streaming/video_decoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/support/log.h"
#include "streaming/av_support.h"
#include "streaming/video_format.h"

namespace pelix {
namespace {

constexpr size_t kDecodedPoolSize = 6;

}  // namespace

PixelFormat VideoDecoder::outputFormatFor(const char* value) {
    return value && std::strcmp(value, "bgra") == 0 ? PixelFormat::bgra : PixelFormat::nv12;
}

PixelFormat VideoDecoder::outputFormat() {
    static const PixelFormat format = outputFormatFor(std::getenv("PLXR_DECODE_FORMAT"));
    return format;
}

VideoDecoder::VideoDecoder(PixelFormat output, bool lend) : output_(output), lend_(lend) { routeLibavLog(); }

VideoDecoder::~VideoDecoder() {
    reset();
}

void VideoDecoder::reset() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
    currentSets_.clear();
}

bool VideoDecoder::rebuild(const std::vector<Bytes>& paramSets, uint8_t codec) {
    reset();
    auto format = makeVideoFormat(codec, paramSets);
    if (!format) {
        Log::warn("Không dựng được định dạng video từ " + std::to_string(paramSets.size()) + " bộ tham số");
        return false;
    }
    const AVCodec* decoder = avcodec_find_decoder(codec == kCodecHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return false;
    AvCodecContextPtr context(avcodec_alloc_context3(decoder));
    AvFramePtr frame(av_frame_alloc());
    AvPacketPtr packet(av_packet_alloc());
    if (!context || !frame || !packet) return false;

    size_t size = format->configuration.size();
    context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return false;
    std::memcpy(context->extradata, format->configuration.data(), size);
    context->extradata_size = static_cast<int>(size);
    // Every frame out as soon as it is in; slices decode in parallel, frames never wait for
    // each other.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) return false;

    context_ = context.release();
    frame_ = frame.release();
    packet_ = packet.release();
    currentSets_ = paramSets;
    codec_ = codec == kCodecHevc ? kCodecHevc : kCodecH264;
    ++sessionsBuilt_;
    Log::info(std::string("Bộ giải mã ") + codecName(codec) + " " + std::to_string(format->width) + "x" +
              std::to_string(format->height));
    return true;
}

std::shared_ptr<Picture> VideoDecoder::outputPicture(int width, int height) {
    for (auto& picture : pool_) {
        // Held only here: the viewer has let go of it.
        if (picture.use_count() == 1 && picture->width() == width && picture->height() == height) return picture;
    }
    auto picture = Picture::allocate(output_, width, height);
    if (!picture) return nullptr;
    if (pool_.size() >= kDecodedPoolSize) {
        // Forget the entries that are still held or of an old size; their holders keep them alive.
        pool_.erase(pool_.begin());
    }
    pool_.push_back(picture);
    return picture;
}

PictureRef VideoDecoder::lent() const {
    // Full-range pictures (yuvj420p) go through the converter, as they always did.
    if (!lend_ || output_ != PixelFormat::nv12 || frame_->format != AV_PIX_FMT_YUV420P) return nullptr;
    // The codec never writes a picture again while a reference to it is held; the last holder
    // gives its memory back to the codec's pool (from whichever thread).
    AVFrame* held = av_frame_clone(frame_);
    if (!held) return nullptr;
    std::shared_ptr<AVFrame> owner(held, [](AVFrame* frame) { av_frame_free(&frame); });
    // Wrapping refuses negative strides; those pictures are converted.
    return Picture::wrap(PixelFormat::i420, held->width, held->height, {held->data[0], held->data[1], held->data[2]},
                         {held->linesize[0], held->linesize[1], held->linesize[2]}, std::move(owner));
}

PictureRef VideoDecoder::decode(ByteView bitstream, bool isKey, const std::vector<Bytes>& paramSets, uint8_t codec) {
    uint8_t wanted = codec == kCodecHevc ? kCodecHevc : kCodecH264;
    if (isKey && !paramSets.empty() && (paramSets != currentSets_ || wanted != codec_ || !context_)) {
        if (!rebuild(paramSets, wanted)) return nullptr;
    }
    if (!context_) return nullptr;
    // An empty packet would mean "end of stream" to libavcodec; packet sizes are ints.
    if (bitstream.empty() || bitstream.size() > size_t{INT32_MAX} - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
    if (av_new_packet(packet_, static_cast<int>(bitstream.size())) < 0) return nullptr;
    std::memcpy(packet_->data, bitstream.data(), bitstream.size());
    if (isKey) packet_->flags |= AV_PKT_FLAG_KEY;

    int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    int received = 0;
    PictureRef image;
    if (sent == 0) {
        received = avcodec_receive_frame(context_, frame_);
        if (received == AVERROR(EAGAIN)) {
            received = 0;
        } else if (received == 0) {
            // A picture that the decoder patched over an error is not the host's picture.
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) {
                received = AVERROR_INVALIDDATA;
            } else if (PictureRef codecPicture = lent()) {
                image = std::move(codecPicture);
            } else if (auto picture = outputPicture(frame_->width, frame_->height)) {
                auto matrix = frame_->colorspace == AVCOL_SPC_BT470BG || frame_->colorspace == AVCOL_SPC_SMPTE170M
                                  ? PictureConverter::Matrix::bt601
                                  : PictureConverter::Matrix::bt709;
                if (converter_.convert(frame_->data, frame_->linesize, frame_->format, frame_->width, frame_->height,
                                       *picture, matrix)) {
                    image = picture;
                }
            }
            av_frame_unref(frame_);
        }
    }
    if (sent == 0 && received == 0) return image;

    Log::warn("Giải mã lỗi " + std::to_string(sent) + "/" + std::to_string(received));
    // The session itself is unusable (not a damaged frame): start again at the next key frame.
    if (sent == AVERROR(EINVAL) || sent == AVERROR_EOF || sent == AVERROR(ENOMEM)) reset();
    return nullptr;
}

}  // namespace pelix
