#pragma once

// libavcodec/libavutil helpers shared by the encoder and the decoder: owning handles and the
// routing of the libraries' own messages into Log. Only streaming/ sources include this header.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <memory>
#include <string>

namespace pelix {

struct AvCodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct AvFrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvPacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AvBufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};

using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;
using AvBufferPtr = std::unique_ptr<AVBufferRef, AvBufferDeleter>;

// Sends the libraries' warnings and errors to Log as debug lines ("libav: ..."), once per
// process, instead of letting them print to standard error on their own.
void routeLibavLog();

// The first DRM render node ("/dev/dri/renderD128" and up), or empty when there is none.
std::string findRenderNode();

}  // namespace pelix
