/*
 * Writes and reads the bodies of the two clipboard messages. Each writer puts the version byte
 * first, while the readers expect it to be consumed already; apart from that, the fields must keep
 * the same order and width on both sides.
 */
#include "transfer/clipboard_messages.h"

#include "platform/unicode_text.h"
#include "transfer/file_entry.h"
#include "transfer/file_messages.h"

#include <algorithm>

namespace pelix::ClipboardMessage {

Bytes announceBody(uint32_t generation, size_t itemCount, bool hasFolders, uint64_t total,
                   const std::vector<std::string>& names) {
    ByteWriter w;
    // Clamped before the cast, which would otherwise wrap: 70000 items go as 65535, not 4464.
    w.u8(FileMessage::version).u32(generation).u16(static_cast<uint16_t>(std::min<size_t>(itemCount, 0xFFFF)));
    w.u8(hasFolders ? 1 : 0).u64(total);
    const size_t n = std::min(names.size(), maxNames);
    w.u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        // A sanitized name is at most 255 bytes; the cut only guards the length field.
        std::string name = cutBytes(names[i], 0xFFFF);
        w.u16(static_cast<uint16_t>(name.size()));
        w.bytes(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
    return std::move(w).data();
}

// The fixed part takes 4 + 2 + 1 + 8 + 1 = 16 bytes.
RemoteClipboardInfo decodeAnnounce(ByteReader& r) {
    RemoteClipboardInfo info;
    info.generation = r.u32();
    info.count = r.u16();
    info.hasFolders = r.u8() != 0;
    info.fileBytes = r.u64();
    const uint8_t n = r.u8();
    for (uint8_t i = 0; i < n; ++i) {
        // Checked first so that a missing length ends the list and keeps the names read so far,
        // instead of throwing.
        if (r.remaining() < 2) break;
        const uint16_t length = r.u16();
        auto bytes = r.bytes(length);
        if (!bytes) break;
        // Repaired before sanitizing, so that the name rules work on valid UTF-8.
        std::string text = unicode::repairUtf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        info.names.push_back(FileNames::sanitize(text, true));
    }
    return info;
}

Bytes pullBody(uint32_t generation, uint32_t id) {
    ByteWriter w;
    w.u8(FileMessage::version).u32(generation).u32(id);
    return std::move(w).data();
}

Pull decodePull(ByteReader& r) {
    Pull p;
    p.generation = r.u32();
    p.id = r.u32();
    return p;
}

}  // namespace pelix::ClipboardMessage
