#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/support/byte_codec.h"
#include "streaming/encoded_frame.h"
#include "streaming/picture.h"
#include "streaming/picture_converter.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace pelix {

// The viewer's decompression session: libavcodec's H.264 or HEVC decoder with low delay and slice
// threads, fed the length-prefixed units unchanged, built (and rebuilt) from the parameter sets
// that key frames carry. Decoded images come out as NV12 pictures (BGRA when
// "PLXR_DECODE_FORMAT" is "bgra"), converted with libswscale. A decoder that may lend its
// pictures gives a planar 4:2:0 picture (what H.264 and 8-bit HEVC decode to) as I420 over the
// codec's own memory instead of converting it into NV12: no copy of the whole frame per frame.
//
// Confined to the viewer's decode queue: `decode` and `reset` run only there. Decoding is in
// software; no hardware decoder is tried.
class VideoDecoder {
public:
    // The pixel format of decoded images for the whole process, read once from
    // "PLXR_DECODE_FORMAT".
    static PixelFormat outputFormat();
    // BGRA for exactly "bgra", NV12 for anything else, including no value (null).
    static PixelFormat outputFormatFor(const char* value);

    // With `lend`, Y'CbCr 4:2:0 output may be I420 as well as NV12 (see above); BGRA output is
    // always converted.
    explicit VideoDecoder(PixelFormat output = outputFormat(), bool lend = false);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Decodes one frame synchronously and returns its image, or none when it cannot: no session
    // yet (a frame before the first key frame with parameter sets), a failed rebuild, or a frame
    // that does not decode. A key frame whose parameter sets or codec differ from the session's
    // (or that finds no session) rebuilds the session first. Any codec byte but 0 means H.264.
    PictureRef decode(ByteView bitstream, bool isKey, const std::vector<Bytes>& paramSets, uint8_t codec);

    // Drops the session, the format and the parameter sets; the codec byte keeps its value.
    void reset();

    bool hasSession() const { return context_ != nullptr; }
    // The codec byte of the current (or last) session; 255 before the first one.
    uint8_t codec() const { return codec_; }
    // Sessions built so far.
    int sessionsBuilt() const { return sessionsBuilt_; }

private:
    bool rebuild(const std::vector<Bytes>& paramSets, uint8_t codec);
    std::shared_ptr<Picture> outputPicture(int width, int height);

    // The decoded picture itself, holding its memory, when it can be lent; none otherwise.
    PictureRef lent() const;

    PixelFormat output_;
    bool lend_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<Bytes> currentSets_;
    uint8_t codec_ = kCodecNone;
    int sessionsBuilt_ = 0;
    PictureConverter converter_;
    // Decoded pictures handed out; one that nobody holds any more is written again.
    std::vector<std::shared_ptr<Picture>> pool_;
};

}  // namespace pelix
