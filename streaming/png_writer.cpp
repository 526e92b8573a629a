/*
 * Encodes one small RGBA image as PNG in memory: the encoder is opened, the pixels are copied into
 * a frame of its own, and the packet that comes out becomes the result. A step that fails returns
 * nothing, and the unique_ptr deleters release what was allocated so far.
 */
#include "streaming/png_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <cstring>
#include <memory>

namespace pelix {

std::optional<Bytes> encodePng(const uint8_t* rgba, int width, int height) {
    if (width < 1 || height < 1 || width > 1024 || height > 1024) return std::nullopt;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) return std::nullopt;
    auto freeContext = [](AVCodecContext* c) { avcodec_free_context(&c); };
    std::unique_ptr<AVCodecContext, decltype(freeContext)> context(avcodec_alloc_context3(codec), freeContext);
    if (!context) return std::nullopt;
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGBA;
    context->time_base = AVRational{1, 1};
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;

    auto freeFrame = [](AVFrame* f) { av_frame_free(&f); };
    std::unique_ptr<AVFrame, decltype(freeFrame)> frame(av_frame_alloc(), freeFrame);
    if (!frame) return std::nullopt;
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;
    // Rows are copied one by one because the frame's may be padded: at width 10 the input advances
    // 40 bytes a row, the frame by linesize, which can be larger.
    for (int row = 0; row < height; ++row) {
        std::memcpy(frame->data[0] + static_cast<size_t>(row) * frame->linesize[0],
                    rgba + static_cast<size_t>(row) * width * 4, static_cast<size_t>(width) * 4);
    }
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return std::nullopt;
    auto freePacket = [](AVPacket* p) { av_packet_free(&p); };
    std::unique_ptr<AVPacket, decltype(freePacket)> packet(av_packet_alloc(), freePacket);
    if (!packet || avcodec_receive_packet(context.get(), packet.get()) < 0) return std::nullopt;
    // The bytes are copied out because the packet is freed on return.
    return Bytes(packet->data, packet->data + packet->size);
}

}  // namespace pelix
