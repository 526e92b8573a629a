#pragma once

#include "core/byte_codec.h"
#include "streaming/encoded_frame.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pelix {

// Datagram types of the video stream and of the viewer's input.
namespace VideoDatagram {
inline constexpr uint8_t fragment = 1;         // VIDEO_FRAGMENT, host to viewer
inline constexpr uint8_t nack = 3;             // viewer to host
inline constexpr uint8_t keyframeRequest = 4;  // viewer to host
inline constexpr uint8_t feedback = 5;         // viewer to host
inline constexpr uint8_t inputBatch = 16;      // viewer to host
inline constexpr uint8_t inputAck = 17;        // host to viewer
}  // namespace VideoDatagram

// The frame blob: one encoded frame with its times and parameter sets, as it travels cut into
// VIDEO_FRAGMENT chunks. Integers big-endian; times in the host's Clock microseconds.
struct FrameBlob {
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kHeaderSize = 32;
    static constexpr size_t kChunkSize = 1100;
    static constexpr size_t kFragmentHeaderSize = 10;
    // The largest blob that is sent: 65,534 fragments.
    static constexpr size_t kMaxSize = 72'087'400;
    static constexpr uint8_t kFlagKey = 0x01;
    static constexpr uint8_t kFlagRefine = 0x02;

    // The blob of a frame, built in one buffer of its final size; `sendUs` is the send time.
    static Bytes build(const EncodedFrame& frame, uint64_t sendUs);
    // ceiling(blob length ÷ 1,100).
    static size_t fragmentCount(size_t blobSize) { return (blobSize + kChunkSize - 1) / kChunkSize; }
    // The VIDEO_FRAGMENT plaintext of chunk `index` of a blob.
    static Bytes fragment(uint32_t frameId, ByteView blob, uint16_t index, bool isKey);
};

// One entry of a NACK: a frame and the fragments asked for again.
struct NackEntry {
    uint32_t frameId = 0;
    bool wholeFrame = false;         // k = 0xFFFF
    std::vector<uint16_t> indexes;   // k indexes (k = 0: none)
};

// A NACK as far as it could be read: entries before a truncated one count. `body` follows the
// type byte.
std::vector<NackEntry> readNack(ByteView body);
Bytes writeNack(const std::vector<NackEntry>& entries);

// FEEDBACK: loss in per mille and queueing delay in milliseconds; none when shorter than the
// three fields the host reads (loss, delay, receive rate).
struct Feedback {
    uint16_t lossPerMille = 0;
    uint16_t queueDelayMs = 0;
};
std::optional<Feedback> readFeedback(ByteView body);

}  // namespace pelix
