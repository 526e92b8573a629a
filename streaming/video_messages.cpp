/*
 * Writes and reads the video stream's binary messages. An encoded frame is built into one blob and
 * cut into fragments; on the other end each fragment is parsed, and the reassembled blob is read
 * back into its fields. NACKs, feedback and input batches travel the opposite way. The datagram
 * writers put the type byte first, while the readers expect a body without it. Damage is handled
 * in two ways: NACK and input readers keep the entries before it, whereas the blob and fragment
 * readers throw.
 */
#include "streaming/video_messages.h"

#include <algorithm>

namespace pelix {

Bytes FrameBlob::build(const EncodedFrame& frame, uint64_t sendUs) {
    size_t sets = std::min<size_t>(frame.paramSets.size(), 255);
    size_t size = kHeaderSize + frame.data.size();
    // Each set costs a two-byte length besides its bytes: 5,000 bytes of data with one 30-byte set
    // make 32 + 5,000 + 32 = 5,064.
    for (size_t i = 0; i < sets; ++i) size += 2 + frame.paramSets[i].size();
    ByteWriter w(size);
    uint8_t flags = (frame.isKey ? kFlagKey : 0) | (frame.isRefine ? kFlagRefine : 0);
    w.u8(kVersion).u8(flags).u8(frame.codec).u64(frame.captureUs).u64(frame.submitUs).u64(sendUs);
    w.u16(static_cast<uint16_t>(frame.width)).u16(static_cast<uint16_t>(frame.height));
    w.u8(static_cast<uint8_t>(sets));
    for (size_t i = 0; i < sets; ++i) {
        w.u16(static_cast<uint16_t>(frame.paramSets[i].size())).bytes(frame.paramSets[i]);
    }
    w.bytes(frame.data);
    return w.take();
}

Bytes FrameBlob::fragment(uint32_t frameId, ByteView blob, uint16_t index, bool isKey) {
    // A 2,500-byte blob has three fragments, and index 2 covers bytes 2,200 to 2,500. The index
    // must be below the fragment count, or `end - start` wraps around.
    size_t start = static_cast<size_t>(index) * kChunkSize;
    size_t end = std::min(start + kChunkSize, blob.size());
    ByteWriter w(kFragmentHeaderSize + (end - start));
    w.u8(VideoDatagram::fragment).u32(frameId).u16(index).u16(static_cast<uint16_t>(fragmentCount(blob.size())));
    w.u8(isKey ? kFlagKey : 0).bytes(blob.subspan(start, end - start));
    return w.take();
}

std::vector<NackEntry> readNack(ByteView body) {
    std::vector<NackEntry> entries;
    ByteReader r(body);
    try {
        uint8_t count = r.u8();
        for (int i = 0; i < count; ++i) {
            NackEntry entry;
            entry.frameId = r.u32();
            uint16_t k = r.u16();
            if (k == 0xFFFF) {
                entry.wholeFrame = true;
            } else {
                // Bounded by what the datagram really holds: a short list ends the reading.
                if (r.remaining() < static_cast<size_t>(k) * 2) {
                    while (r.remaining() >= 2) entry.indexes.push_back(r.u16());
                    entries.push_back(std::move(entry));
                    break;
                }
                // Reserved after the length check, so a claimed count cannot allocate more than
                // the datagram backs.
                entry.indexes.reserve(k);
                for (int j = 0; j < k; ++j) entry.indexes.push_back(r.u16());
            }
            entries.push_back(std::move(entry));
        }
    } catch (const ProtoError&) {
        // Entries read so far are answered.
    }
    return entries;
}

Bytes writeNack(const std::vector<NackEntry>& entries) {
    ByteWriter w;
    size_t count = std::min<size_t>(entries.size(), 255);
    w.u8(VideoDatagram::nack).u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const NackEntry& e = entries[i];
        w.u32(e.frameId);
        if (e.wholeFrame) {
            w.u16(0xFFFF);
            continue;
        }
        // One below 0xFFFF, which would be read as a request for the whole frame.
        size_t k = std::min<size_t>(e.indexes.size(), 0xFFFE);
        w.u16(static_cast<uint16_t>(k));
        for (size_t j = 0; j < k; ++j) w.u16(e.indexes[j]);
    }
    return w.take();
}

std::optional<Feedback> readFeedback(ByteView body) {
    // Two bytes of loss, two of delay and four of receive rate. The rate is not decoded, so
    // `receiveKbps` and `rttMs` stay 0 in the result.
    if (body.size() < 8) return std::nullopt;
    ByteReader r(body);
    Feedback f;
    f.lossPerMille = r.u16();
    f.queueDelayMs = r.u16();
    return f;
}

Bytes writeFeedback(const Feedback& f) {
    ByteWriter w(12);
    w.u8(VideoDatagram::feedback).u16(f.lossPerMille).u16(f.queueDelayMs).u32(f.receiveKbps).u16(f.rttMs);
    return w.take();
}

Bytes writeInputBatch(std::span<const InputEvent> events) {
    const size_t n = std::min<size_t>(events.size(), 255);
    ByteWriter w(1'000);
    w.u8(VideoDatagram::inputBatch).u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) events[i].write(w);
    return w.take();
}

bool readInputBatch(ByteView body, uint32_t& lastSeq, const std::function<void(const InputEvent&)>& apply) {
    if (body.empty()) return false;
    ByteReader reader(body);
    const uint8_t count = reader.u8();
    for (int i = 0; i < count; ++i) {
        InputEvent event;
        try {
            event = InputEvent::read(reader);
        } catch (const ProtoError&) {
            return true;
        }
        // Senders repeat events until they are acknowledged, so batches overlap: with `lastSeq` 6,
        // a batch of 5, 6 and 7 applies just 7. Gaps in the numbers are accepted.
        if (event.seq <= lastSeq) continue;
        apply(event);
        // Moved after `apply` returns, so an event whose `apply` throws is not counted as done.
        lastSeq = event.seq;
    }
    return true;
}

FrameBlob::Fields FrameBlob::read(ByteView blob) {
    ByteReader r(blob);
    if (r.u8() != kVersion) throw ProtoError::malformed();
    Fields f;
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
    // The bitstream has no length of its own: it is whatever follows the last parameter set,
    // possibly nothing.
    f.bitstream = blob.subspan(r.pos());
    return f;
}

VideoFragment VideoFragment::read(ByteView body) {
    ByteReader r(body);
    VideoFragment f;
    f.frameId = r.u32();
    f.index = r.u16();
    f.count = r.u16();
    // Bit 0 is `FrameBlob::kFlagKey`, as `fragment` writes it.
    f.isKey = r.u8() & 1;
    f.chunk = body.subspan(r.pos());
    return f;
}

}  // namespace pelix
