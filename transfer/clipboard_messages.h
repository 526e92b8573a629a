#pragma once

#include "core/support/byte_codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelix {

// What a viewer knows of the files copied on its host: one CLIPBOARD announcement.
struct RemoteClipboardInfo {
    uint32_t generation = 0;
    int count = 0;                   // copied items, files and folders
    std::vector<std::string> names;  // the first (at most 5) item names, cleaned
    uint64_t fileBytes = 0;          // sum of the copied files' sizes; folders count 0
    bool hasFolders = false;

    bool operator==(const RemoteClipboardInfo&) const = default;
};

// The clipboard messages: CLIPBOARD 21 (host to viewer) and PULL 22 (viewer to host). Bodies
// begin with the version byte.
namespace ClipboardMessage {

constexpr size_t maxNames = 5;

// The announcement of `itemCount` items; counts above 0xFFFF go as 0xFFFF, and only the first five
// names are sent.
Bytes announceBody(uint32_t generation, size_t itemCount, bool hasFolders, uint64_t total,
                   const std::vector<std::string>& names);
// Reads an announcement after the version byte. Throws ProtoError when its fixed part is short;
// names stop at the first one cut short, and every name is decoded (invalid UTF-8 replaced) and
// sanitized as a top-level name.
RemoteClipboardInfo decodeAnnounce(ByteReader& reader);

struct Pull {
    uint32_t generation = 0;
    uint32_t id = 0;
};
Bytes pullBody(uint32_t generation, uint32_t id);
// Reads a PULL after the version byte; throws ProtoError when it is short.
Pull decodePull(ByteReader& reader);

}  // namespace ClipboardMessage

}  // namespace pelix
