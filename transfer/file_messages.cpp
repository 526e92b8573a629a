/*
 * Writes and reads the bodies of the transfer messages, field by field in a fixed order that both
 * ends must share. Offers and acknowledgements have both directions here; the accept, cancel, done
 * and result bodies and the data packet are written only. Nothing is kept between calls. An offer
 * is treated as untrusted input: decodeValidated checks it completely before returning it and
 * reports the first fault as a sentence, while FileAck::decode lets the reader's ProtoError
 * through.
 */
#include "transfer/file_messages.h"

#include "platform/unicode_text.h"

#include <algorithm>

namespace pelix {

namespace {

const char* const kOtherVersion = "Máy kia dùng bản truyền tệp khác, hãy cập nhật Pelix Remote.";
const char* const kInvalid = "Danh sách tệp không hợp lệ.";

}  // namespace

std::string cutBytes(const std::string& text, size_t maxBytes) { return text.substr(0, std::min(text.size(), maxBytes)); }

Bytes FileOffer::encode() const {
    // The fixed header takes 20 bytes. An entry takes 24 plus its name, so 40 leaves room for 16
    // bytes of name and is only a size hint.
    ByteWriter w(20 + entries.size() * 40);
    w.u8(FileMessage::version).u32(id).u8(isPull ? 1 : 0).u64(total).u16(FileMessage::chunkSize);
    w.u32(static_cast<uint32_t>(entries.size()));
    for (const FileEntry& e : entries) {
        // decodeValidated refuses names over 1024 bytes, so a longer one would make the whole
        // offer invalid.
        std::string name = cutBytes(e.name, 1024);
        w.u8(static_cast<uint8_t>(e.kind)).u8((e.executable ? 1 : 0) | (e.privateMode ? 2 : 0));
        w.u32(e.parent).u64(e.size).u64(static_cast<uint64_t>(e.mtime)).u16(static_cast<uint16_t>(name.size()));
        w.bytes(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
    return std::move(w).data();
}

FileOffer FileOffer::decodeValidated(ByteView body) {
    // Comes before any other field, because another version may lay out the rest differently.
    if (body.empty() || body[0] != FileMessage::version) throw FileTransferError(kOtherVersion);
    ByteReader r(body.subspan(1));
    FileOffer offer;
    uint16_t chunk = 0;
    uint32_t count = 0;
    try {
        offer.id = r.u32();
        offer.isPull = (r.u8() & 1) != 0;
        offer.total = r.u64();
        chunk = r.u16();
        count = r.u32();
    } catch (const ProtoError&) {
        throw FileTransferError(kInvalid);
    }
    if (chunk != FileMessage::chunkSize) throw FileTransferError(kOtherVersion);
    // The limits on the header are checked before the loop, and before `count` decides how much
    // memory is reserved.
    if (count > OutgoingManifest::kMaxEntries) throw FileTransferError("Quá nhiều mục (tối đa 10 000).");
    if (count == 0) throw FileTransferError("Danh sách tệp trống.");
    if (offer.total > OutgoingManifest::kMaxTotal) throw FileTransferError("Tổng dung lượng quá lớn.");
    std::vector<int> depth;
    depth.reserve(count);
    uint64_t sum = 0;
    // An entry needs at least 24 bytes, so the body's size bounds the reservation: 240 bytes that
    // claim 10,000 entries reserve only 10.
    offer.entries.reserve(std::min<size_t>(count, body.size() / 24));
    try {
        for (uint32_t i = 0; i < count; ++i) {
            auto kind = FileEntry::kindFrom(r.u8());
            if (!kind) throw FileTransferError(kInvalid);
            uint8_t flags = r.u8();
            uint32_t parent = r.u32();
            uint64_t size = r.u64();
            auto mtime = static_cast<int64_t>(r.u64());
            uint16_t length = r.u16();
            if (length > 1024 || r.remaining() < length) throw FileTransferError(kInvalid);
            Bytes raw = readBytes(r, length);
            int d = 1;
            if (parent != FileEntry::kTopLevel) {
                // A parent must come earlier in the list. That rules out cycles and guarantees
                // that both entries[parent] and depth[parent] exist already.
                if (parent >= i || offer.entries[parent].kind != FileEntry::Kind::directory) {
                    throw FileTransferError(kInvalid);
                }
                // A top-level entry has depth 1 and its child 2; depth 64 is the last one
                // accepted.
                d = depth[parent] + 1;
                if (d >= 65) throw FileTransferError("Thư mục lồng quá sâu.");
            }
            if (*kind == FileEntry::Kind::directory && size != 0) throw FileTransferError(kInvalid);
            if (size > OutgoingManifest::kMaxFileSize) {
                throw FileTransferError("Có tệp lớn hơn 4 GB (mỗi tệp tối đa 4 GB).");
            }
            FileEntry e;
            e.kind = *kind;
            e.parent = parent;
            e.size = size;
            // An odd time does not fail the offer: negative ones become 1970 and those past the
            // start of the year 3000 are held there.
            e.mtime = std::clamp<int64_t>(mtime, 0, 32'503'680'000);
            e.executable = *kind == FileEntry::Kind::file && (flags & 1);
            e.privateMode = (flags & 2) != 0;
            // The peer's name is cleaned again on this end, whatever the sender did, so the entry
            // never carries the raw bytes.
            e.name = FileNames::sanitize(std::string(raw.begin(), raw.end()), parent == FileEntry::kTopLevel);
            offer.entries.push_back(std::move(e));
            depth.push_back(d);
            // Sizes are at most 2^32 each and there are at most 10,000: the sum cannot wrap.
            sum += size;
        }
    } catch (const ProtoError&) {
        throw FileTransferError(kInvalid);
    }
    // The announced total was checked against the limit before the entries were read, so it has to
    // agree with what they add up to.
    if (sum != offer.total) throw FileTransferError(kInvalid);
    return offer;
}

// The text has no length field and runs to the end of the body, so it must stay the last field.
// The same holds for cancelBody and for the reason in resultBody.
Bytes acceptBody(uint32_t id, uint8_t verdict, const std::string& text) {
    std::string cut = cutBytes(text, FileMessage::maxReasonBytes);
    ByteWriter w;
    w.u8(FileMessage::version).u32(id).u8(verdict);
    w.bytes(ByteView(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
    return std::move(w).data();
}

Bytes cancelBody(uint32_t id, bool weAreSender, const std::string& text, bool error) {
    std::string cut = cutBytes(text, FileMessage::maxReasonBytes);
    ByteWriter w;
    w.u8(FileMessage::version).u32(id).u8(weAreSender ? 0 : 1).u8(error ? 2 : 1);
    w.bytes(ByteView(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
    return std::move(w).data();
}

Bytes doneBody(uint32_t id, const std::vector<Digest>& digests) {
    ByteWriter w(9 + 32 * digests.size());
    w.u8(FileMessage::version).u32(id).u32(static_cast<uint32_t>(digests.size()));
    for (const Digest& d : digests) w.bytes(d);
    return std::move(w).data();
}

Bytes resultBody(uint32_t id, uint8_t verdict, const std::vector<std::string>& names, const std::string& reason) {
    ByteWriter w;
    w.u8(FileMessage::version).u32(id).u8(verdict);
    // The count written and the names that follow must agree, so both use this capped value.
    size_t count = std::min<size_t>(names.size(), 50);
    w.u16(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
        // The length field has 16 bits; a longer name would wrap it and shift all that follows.
        std::string name = cutBytes(names[i], 0xFFFF);
        w.u16(static_cast<uint16_t>(name.size()));
        w.bytes(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
    w.bytes(ByteView(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
    return std::move(w).data();
}

// Writes a 9-byte header of type, id and sequence number, then the chunk. `chunk` must not point
// into `out`, which is resized and overwritten first.
void fileDataPacket(uint32_t id, uint32_t seq, ByteView chunk, Bytes& out) {
    out.resize(9 + chunk.size());
    out[0] = FileMessage::data;
    for (int i = 0; i < 4; ++i) {
        // Highest byte first: the shifts are 24, 16, 8 and 0, so id 0x01020304 is written as 01 02
        // 03 04.
        out[1 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
        out[5 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    }
    std::copy(chunk.begin(), chunk.end(), out.begin() + 9);
}

Bytes FileAck::encode() const {
    // The fixed part is 16 bytes with the type, and a range adds 6. The range count has a single
    // byte, so `ranges` may hold at most 255, of which decode takes 16.
    ByteWriter w(16 + 6 * ranges.size());
    w.u8(FileMessage::ack).u32(id).u32(cumulative).u32(latest).u16(delay).u8(static_cast<uint8_t>(ranges.size()));
    for (const Range& range : ranges) w.u32(range.start).u16(range.length);
    return std::move(w).data();
}

FileAck FileAck::decode(ByteReader& r) {
    FileAck ack;
    ack.id = r.u32();
    ack.cumulative = r.u32();
    ack.latest = r.u32();
    ack.delay = r.u16();
    uint8_t count = r.u8();
    for (int i = 0; i < std::min<int>(count, 16); ++i) {
        // The ranges read so far are kept, so a shortened list still delivers the fixed fields.
        if (r.remaining() < 6) break;
        Range range{};
        range.start = r.u32();
        range.length = r.u16();
        ack.ranges.push_back(range);
    }
    return ack;
}

}  // namespace pelix
