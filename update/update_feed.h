#pragma once

#include "core/support/byte_codec.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelix {

// The feed document: one JSON object naming the newest build and its signed archive.
//
//   {"version": "1.0.1", "url": "https://…/pelix-remote-1.0.1.zip", "size": 1234567,
//    "sha256": "<64 hex digits>", "signature": "<Base64 of the Ed25519 signature of the archive>",
//    "notes": "…", "minimumSystem": "2.31"}
//
// "notes" and "dmg" are accepted and not used; "minimumSystem" is the lowest glibc version the
// build runs on; other keys are ignored. A present optional key with the value null is absent.
struct UpdateFeed {
    std::string version;
    std::string url;
    uint64_t size = 0;
    std::string sha256;
    std::string signature;
    std::optional<std::string> minimumSystem;

    // The largest feed document read, and the range an archive's "size" may take.
    static constexpr uint64_t kMaxDocumentBytes = 1 << 20;
    static constexpr uint64_t kMaxArchiveBytes = 512ull << 20;

    // Throws UpdateError with a Vietnamese description (the JSON reader's text for bytes that are
    // not JSON) for a missing required key, a key of another type, or a "size" out of range.
    static UpdateFeed parse(ByteView document);
};

}  // namespace pelix
