#pragma once

#include "core/support/byte_codec.h"
#include "core/wire/input_event.h"
#include "streaming/encoded_frame.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
    // The fragments a blob is sent as; none for a blob longer than kMaxSize, which is not sent.
    static std::optional<size_t> fragmentsToSend(size_t blobSize) {
        if (blobSize > kMaxSize) return std::nullopt;
        return fragmentCount(blobSize);
    }
    // The VIDEO_FRAGMENT plaintext of chunk `index` of a blob.
    static Bytes fragment(uint32_t frameId, ByteView blob, uint16_t index, bool isKey);

    // A blob as the viewer reads it. The parameter sets are copies; the bitstream views the blob,
    // which must outlive it.
    struct Fields {
        uint8_t flags = 0;
        uint8_t codec = 0;
        uint64_t captureUs = 0;
        uint64_t submitUs = 0;
        uint64_t sendUs = 0;
        uint16_t width = 0;
        uint16_t height = 0;
        std::vector<Bytes> paramSets;
        ByteView bitstream;

        bool isKey() const { return flags & kFlagKey; }
        bool isRefine() const { return flags & kFlagRefine; }
    };
    // Throws ProtoError: short_ for any field or parameter set cut short, malformed for a version
    // other than 1.
    static Fields read(ByteView blob);
};

// A VIDEO_FRAGMENT as the viewer reads it (after the type byte): frame id, index, count, key flag
// and the chunk, which views the datagram.
struct VideoFragment {
    uint32_t frameId = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    bool isKey = false;
    ByteView chunk;

    // Throws ProtoError short_ when a header field is missing.
    static VideoFragment read(ByteView body);
};

// One entry of a NACK: a frame and the fragments asked for again.
struct NackEntry {
    uint32_t frameId = 0;
    bool wholeFrame = false;         // k = 0xFFFF
    std::vector<uint16_t> indexes;   // k indexes (k = 0: none)

    bool operator==(const NackEntry&) const = default;
};

// A NACK as far as it could be read: entries before a truncated one count. `body` follows the
// type byte.
std::vector<NackEntry> readNack(ByteView body);
Bytes writeNack(const std::vector<NackEntry>& entries);

// FEEDBACK: loss in per mille, queueing delay in milliseconds, receive rate in kbit/s and round
// trip in milliseconds. The host reads the first two; none when the body is shorter than the
// three fields it reads past (loss, delay, receive rate).
struct Feedback {
    uint16_t lossPerMille = 0;
    uint16_t queueDelayMs = 0;
    uint32_t receiveKbps = 0;
    uint16_t rttMs = 0;
};
std::optional<Feedback> readFeedback(ByteView body);
// The whole 11-byte datagram, type byte first.
Bytes writeFeedback(const Feedback& feedback);

// KEYFRAME_REQUEST: the type byte alone.
inline Bytes writeKeyframeRequest() { return {VideoDatagram::keyframeRequest}; }

// INPUT_BATCH: the count (at most 255 are written) and the events' records.
Bytes writeInputBatch(std::span<const InputEvent> events);
// Hands `apply` each event of a batch body (after the type byte) numbered above `lastSeq`, in
// order, and moves `lastSeq` to it; a malformed event ends the batch. True when the batch is to be
// acknowledged: whenever its count could be read, even when nothing new was applied.
bool readInputBatch(ByteView body, uint32_t& lastSeq, const std::function<void(const InputEvent&)>& apply);

}  // namespace pelix
