#pragma once

#include "core/byte_codec.h"
#include "core/input_event.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelix {

// Wire codecs of the video stream and the remote input: the frame blob and its fragments (host to
// viewer), the viewer's loss reports, key-frame requests, receiver feedback and input batches,
// and the host's input acknowledgements. Datagram type numbers are in core/peer_messages.h.
// Plain functions over bytes, usable on any thread.

// Reliable message types of the media side.
namespace MediaMessageType {
inline constexpr uint8_t HOST_INFO = 1;
inline constexpr uint8_t CURSOR = 2;
inline constexpr uint8_t CLIPBOARD_TEXT = 4;
inline constexpr uint8_t VIEWER_SETTINGS = 5;
}  // namespace MediaMessageType

// One encoded frame as it travels to the viewer:
// version u8 (1), flags u8 (bit 0 key, bit 1 refine), codec u8, capture, submit and send times
// u64 (host Clock µs), width u16, height u16, parameter-set count u8, each set as u16 length and
// bytes, then the bitstream (length-prefixed NAL units, possibly empty) to the end.
struct FrameBlob {
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kHeaderSize = 32;
    static constexpr uint8_t kFlagKey = 1;
    static constexpr uint8_t kFlagRefine = 2;

    uint8_t flags = 0;
    uint8_t codec = 0;
    uint64_t captureUs = 0;
    uint64_t submitUs = 0;
    uint64_t sendUs = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<Bytes> paramSets;
    // Views into the blob that was read (or the bytes to write); the blob must outlive them.
    ByteView bitstream;

    bool isKey() const { return flags & kFlagKey; }
    bool isRefine() const { return flags & kFlagRefine; }

    // Writes the blob; only the first 255 parameter sets go out.
    Bytes encode() const;
    // Throws ProtoError: short_ for any field or parameter set cut short, malformed for a version
    // other than 1.
    static FrameBlob read(ByteView blob);
};

// VIDEO_FRAGMENT: type u8 (1), frame id u32, fragment index u16, fragment count u16, flags u8
// (bit 0 key frame), then the chunk of the blob to the end of the datagram.
struct VideoFragment {
    static constexpr size_t kHeaderSize = 10;
    static constexpr size_t kChunkSize = 1'100;
    // 65,534 fragments: the largest blob that is ever sent.
    static constexpr size_t kMaxBlobSize = 72'087'400;

    uint32_t frameId = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    bool isKey = false;
    ByteView chunk;

    // Writes the whole datagram, type byte first.
    Bytes encode() const;
    // Reads the datagram after its type byte; throws ProtoError short_ when a header field is
    // missing. The chunk views `body`.
    static VideoFragment readBody(ByteView body);
};

// One entry of a loss report: a frame and the fragment indexes to send again, or none for the
// whole frame.
struct NackEntry {
    static constexpr uint16_t kWholeFrame = 0xFFFF;

    uint32_t frameId = 0;
    std::optional<std::vector<uint16_t>> indexes;

    bool operator==(const NackEntry&) const = default;
};

namespace StreamDatagrams {

// NACK: type u8 (3), entry count u8, entries (frame id u32, then k u16 and k indexes, or 0xFFFF
// for the whole frame). At most 255 entries are written; callers pass far fewer.
Bytes nack(const std::vector<NackEntry>& entries);
// KEYFRAME_REQUEST: the type byte alone.
Bytes keyframeRequest();

// FEEDBACK: type u8 (5), loss per mille u16, queueing delay ms u16, receive rate kbit/s u32,
// round trip ms u16.
struct Feedback {
    uint16_t lossPerMille = 0;
    uint16_t queueDelayMs = 0;
    uint32_t receiveKbps = 0;
    uint16_t rttMs = 0;

    bool operator==(const Feedback&) const = default;
};
Bytes feedback(const Feedback& f);
// Reads after the type byte; throws ProtoError short_ when a field is missing.
Feedback readFeedback(ByteView body);

// INPUT_BATCH: type u8 (16), count u8, then that many input-event records.
Bytes inputBatch(std::span<const InputEvent> events);
// INPUT_ACK: type u8 (17), the highest applied sequence number u32.
Bytes inputAck(uint32_t seq);
// Reads after the type byte; throws ProtoError short_ when the number is missing.
uint32_t readInputAck(ByteView body);

}  // namespace StreamDatagrams

}  // namespace pelix
