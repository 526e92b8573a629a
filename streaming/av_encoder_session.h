#pragma once

#include <memory>
#include <string>

#include "streaming/encoder_session.h"
#include "streaming/picture_converter.h"

struct AVCodecContext;
struct AVBufferRef;
struct AVPacket;

namespace pelix {

// A compression session through libavcodec: a VAAPI hardware encoder ("hevc_vaapi",
// "h264_vaapi") on a DRM render node, or a software encoder by name. Its output (start-code
// form) is rewritten into the length-prefixed form; parameter sets, in-band or from the global
// header, are taken out of the bitstream and delivered with key frames.
//
// Limits: these encoders budget bits per frame at a fixed frame rate (at most 60, the capture
// rate), not by time stamps; and VAAPI encoders of this libavcodec read the bitrate only when they
// open, so live bitrate changes reach software encoders only.
class AvEncoderSession final : public EncoderSession {
public:
    // `renderNode` empty: a software encoder. On failure returns none and sets `status` to a
    // negative libav error (no render node: ENODEV; unknown encoder: encoder not found).
    static std::unique_ptr<AvEncoderSession> create(const std::string& encoderName, uint8_t codec,
                                                    const std::string& renderNode, int width, int height,
                                                    int timescale, int& status);
    ~AvEncoderSession() override;

    int setProperty(EncoderProperty property, int64_t value) override;
    void setBitrate(int64_t bitsPerSecond, bool limit) override;
    int prepare() override;
    std::string identifier() const override;
    // VAAPI and libx265 read their rate when they open; libavcodec passes a new rate on to libx264.
    bool changesBitrateLive() const override { return !hardware_ && name_ == "libx264"; }
    int encode(const Picture& picture, int64_t pts, bool forceKey, std::vector<Output>& out,
               const std::vector<PictureRows>* changedRows = nullptr) override;
    void flush(std::vector<Output>& out) override;

private:
    AvEncoderSession() = default;
    void drain(std::vector<Output>& out);

    uint8_t codec_ = 0;
    std::string name_;
    bool hardware_ = false;
    bool open_ = false;
    AVCodecContext* context_ = nullptr;
    AVBufferRef* device_ = nullptr;
    AVBufferRef* frames_ = nullptr;
    AVPacket* packet_ = nullptr;
    int inputFormat_ = -1;
    PictureConverter converter_;
    std::vector<Bytes> paramSets_;
};

}  // namespace pelix
