#pragma once

#include "core/support/byte_codec.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pelix {

// Reliable message types of the media side.
namespace MediaMessage {
inline constexpr uint8_t hostInfo = 1;       // host to viewer, JSON
inline constexpr uint8_t cursor = 2;         // host to viewer
inline constexpr uint8_t clipboardText = 4;  // both ways, UTF-8
inline constexpr uint8_t viewerSettings = 5; // viewer to host, JSON
}  // namespace MediaMessage

// HOST_INFO: what the viewer learns about the host.
struct HostInfo {
    std::string name;
    int width = 0;
    int height = 0;
    std::string version;
    bool canControl = false;

    Bytes toJson() const;

    // Whether the host takes files: its "features" is a list of texts holding "files". A missing
    // key or a list with anything but texts counts as no feature at all.
    static bool takesFiles(const nlohmann::json& info);
};

// CURSOR: hot spot and size, then the image as PNG.
Bytes writeCursor(float hotX, float hotY, float width, float height, ByteView png);

// VIEWER_SETTINGS as the host reads it: each key only when present with an accepted value.
struct ViewerSettings {
    std::optional<int> maxLongEdge;          // 640 … 8192
    std::optional<int64_t> maxBitrateKbps;   // 1000 or more
    static constexpr int kMinEdge = 640;
    static constexpr int kMaxEdge = 8192;

    // Ignores a body that is not a JSON object and values of another type or out of range.
    static ViewerSettings read(ByteView body);
};

// INPUT_ACK with the last applied input number.
Bytes writeInputAck(uint32_t seq);

}  // namespace pelix
