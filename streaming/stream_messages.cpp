/*
 * Packs the stream's messages into bytes and reads them back, field by field in one fixed order.
 * Writers cap a list before they write its count, so the count and the entries after it agree.
 * Datagram readers start behind the type byte, which the caller has already taken off, and bulk
 * data comes back as views into the input.
 */
#include "streaming/stream_messages.h"

#include "core/peer_messages.h"

#include <algorithm>

namespace pelix {

Bytes FrameBlob::encode() const {
    const size_t sets = std::min<size_t>(paramSets.size(), 255);
    // The size is exact: a 1,000-byte bitstream with sets of 20 and 8 bytes gives 32 + 1,000 + 22
    // + 10 = 1,064.
    size_t size = kHeaderSize + bitstream.size();
    for (size_t i = 0; i < sets; ++i) size += 2 + paramSets[i].size();
    ByteWriter w(size);
    w.u8(kVersion).u8(flags).u8(codec).u64(captureUs).u64(submitUs).u64(sendUs).u16(width).u16(height);
    w.u8(static_cast<uint8_t>(sets));
    for (size_t i = 0; i < sets; ++i) {
        w.u16(static_cast<uint16_t>(paramSets[i].size())).bytes(paramSets[i]);
    }
    w.bytes(bitstream);
    return w.take();
}

FrameBlob FrameBlob::read(ByteView blob) {
    ByteReader r(blob);
    if (r.u8() != kVersion) throw ProtoError::malformed();
    FrameBlob f;
    f.flags = r.u8();
    f.codec = r.u8();
    f.captureUs = r.u64();
    f.submitUs = r.u64();
    f.sendUs = r.u64();
    f.width = r.u16();
    f.height = r.u16();
    const uint8_t sets = r.u8();
    f.paramSets.reserve(sets);
    for (uint8_t i = 0; i < sets; ++i) {
        const uint16_t length = r.u16();
        f.paramSets.push_back(readBytes(r, length));
    }
    // Whatever follows the last set is the bitstream, so it needs no length field and may be
    // empty.
    f.bitstream = blob.subspan(r.pos());
    return f;
}

Bytes VideoFragment::encode() const {
    ByteWriter w(kHeaderSize + chunk.size());
    w.u8(DatagramType::VIDEO_FRAGMENT).u32(frameId).u16(index).u16(count).u8(isKey ? 1 : 0).bytes(chunk);
    return w.take();
}

VideoFragment VideoFragment::readBody(ByteView body) {
    ByteReader r(body);
    VideoFragment f;
    f.frameId = r.u32();
    f.index = r.u16();
    f.count = r.u16();
    // Only bit 0 counts; the other flag bits are ignored.
    f.isKey = r.u8() & 1;
    f.chunk = body.subspan(r.pos());
    return f;
}

namespace StreamDatagrams {

Bytes nack(const std::vector<NackEntry>& entries) {
    const size_t n = std::min<size_t>(entries.size(), 255);
    ByteWriter w(900);
    w.u8(DatagramType::NACK).u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const NackEntry& e = entries[i];
        w.u32(e.frameId);
        if (!e.indexes) {
            w.u16(NackEntry::kWholeFrame);
            continue;
        }
        // The cap of 0xFFFE keeps a list length from reading as the whole-frame mark. An empty
        // list writes 0, which differs from having no list.
        const size_t k = std::min<size_t>(e.indexes->size(), NackEntry::kWholeFrame - 1);
        w.u16(static_cast<uint16_t>(k));
        for (size_t j = 0; j < k; ++j) w.u16((*e.indexes)[j]);
    }
    return w.take();
}

Bytes keyframeRequest() { return {DatagramType::KEYFRAME_REQUEST}; }

Bytes feedback(const Feedback& f) {
    ByteWriter w(12);
    w.u8(DatagramType::FEEDBACK).u16(f.lossPerMille).u16(f.queueDelayMs).u32(f.receiveKbps).u16(f.rttMs);
    return w.take();
}

Feedback readFeedback(ByteView body) {
    ByteReader r(body);
    Feedback f;
    f.lossPerMille = r.u16();
    f.queueDelayMs = r.u16();
    f.receiveKbps = r.u32();
    f.rttMs = r.u16();
    return f;
}

Bytes inputBatch(std::span<const InputEvent> events) {
    // Events past the 255th are left out and the result does not show it, so a caller with more
    // must split them.
    const size_t n = std::min<size_t>(events.size(), 255);
    ByteWriter w(1'000);
    w.u8(DatagramType::INPUT_BATCH).u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) events[i].write(w);
    return w.take();
}

Bytes inputAck(uint32_t seq) {
    ByteWriter w(5);
    w.u8(DatagramType::INPUT_ACK).u32(seq);
    return w.take();
}

uint32_t readInputAck(ByteView body) {
    ByteReader r(body);
    return r.u32();
}

}  // namespace StreamDatagrams

}  // namespace pelix
