#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/support/byte_codec.h"
#include "streaming/picture.h"

namespace pelix {

// The properties that encoder creation sets, in the order it sets them.
enum class EncoderProperty {
    realTime,                  // 1 on, 0 off
    allowFrameReordering,      // 0: frames leave in submission order
    maxKeyFrameInterval,       // frames
    expectedFrameRate,         // frames per second
    maxRealTimeFrameRate,      // frames per second
    prioritizeSpeed,           // 1: speed over quality
    profileLevel,              // 1: HEVC Main / H.264 High, automatic level
    colorPrimaries,            // 1: ITU-R BT.709
    transferFunction,          // 1: ITU-R BT.709
    yCbCrMatrix,               // 1: ITU-R BT.709
};

// The key's name in the line that reports a refused property.
const char* propertyName(EncoderProperty property);

// One live compression session behind VideoEncoder: a libx264 encoder or a libavcodec one. It is
// configured (properties, bitrate), then prepared once, then fed NV12 pictures of its size. It
// works synchronously on the caller's thread (the capture queue) and is not thread-safe.
class EncoderSession {
public:
    // One frame that left the session, in submission order.
    struct Output {
        int status = 0;                 // non-zero: this frame failed, the other fields are empty
        Bytes data;                     // NAL units with 4-byte big-endian lengths
        bool isKey = false;
        std::vector<Bytes> paramSets;   // raw parameter sets, only for key frames
    };

    virtual ~EncoderSession() = default;

    // Whether the library's own error lines go to the debug level (a retry in a failing series).
    virtual void setQuietErrors(bool) {}

    // Before prepare(). 0 when applied, else a negative status: the property is then left out.
    virtual int setProperty(EncoderProperty property, int64_t value) = 0;
    // Average bitrate in bits per second and, with `limit`, at most bitrate/16 bytes in any quarter
    // second. Before prepare() it configures; afterwards it changes the running session, where
    // changesBitrateLive() says the encoder takes a change while running.
    virtual void setBitrate(int64_t bitsPerSecond, bool limit) = 0;
    // Whether setBitrate() after prepare() reaches the running encoder; some read their rate only
    // when they open.
    virtual bool changesBitrateLive() const { return true; }
    // Opens the session; 0 or a negative status.
    virtual int prepare() = 0;
    virtual std::string identifier() const = 0;

    // Submits one picture (NV12, the session's size) with its presentation time; appends every
    // frame that became ready. Returns 0 or the negative status of a refused submission.
    // `changedRows`, when given, are the only rows in which the picture may differ from the one
    // submitted before it; a session may use them to spend no analysis on the rest.
    virtual int encode(const Picture& picture, int64_t pts, bool forceKey, std::vector<Output>& out,
                       const std::vector<PictureRows>* changedRows = nullptr) = 0;
    // Completes every pending frame, appending them.
    virtual void flush(std::vector<Output>& out) = 0;
};

}  // namespace pelix
