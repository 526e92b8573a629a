/*
 * Turns the media side's small messages into bytes and back: the host's description, cursor images
 * and input acknowledgements go out, viewer settings come in. The writers return a finished
 * buffer. The readers answer malformed input with false or empty fields instead of throwing, so
 * callers need no error path.
 */
#include "streaming/host_messages.h"

#include "streaming/video_messages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace pelix {

bool HostInfo::takesFiles(const nlohmann::json& info) {
    auto features = info.find("features");
    if (features == info.end() || !features->is_array()) return false;
    bool allText = std::all_of(features->begin(), features->end(), [](const auto& f) { return f.is_string(); });
    // all_of is true for an empty list, so this second test is what turns [] into false; ["files",
    // 3] has already failed the first.
    return allText && std::any_of(features->begin(), features->end(), [](const auto& f) { return f == "files"; });
}

Bytes HostInfo::toJson() const {
    nlohmann::json j = {
        {"name", name},       {"width", width},           {"height", height},
        {"version", version}, {"canControl", canControl}, {"features", nlohmann::json::array({"files"})},
    };
    // Host names may hold anything; replace what is not UTF-8 rather than fail.
    return toBytes(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Bytes writeCursor(float hotX, float hotY, float width, float height, ByteView png) {
    auto bits = [](float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    };
    // Four 32-bit values make the 16 bytes before the image; memcpy hands over each float's bit
    // pattern unchanged.
    ByteWriter w(16 + png.size());
    w.u32(bits(hotX)).u32(bits(hotY)).u32(bits(width)).u32(bits(height)).bytes(png);
    return w.take();
}

ViewerSettings ViewerSettings::read(ByteView body) {
    ViewerSettings settings;
    nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return settings;
    // Integers only: 1920.0 or "1920" are not accepted.
    auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto it = j.find(key);
        if (it == j.end()) return std::nullopt;
        // is_number_integer is also true for unsigned values, so these are tested first. 2^63
        // would turn negative as int64_t; capped at INT64_MAX it passes the bit rate's minimum and
        // fails the edge's maximum.
        if (it->is_number_unsigned()) {
            uint64_t v = it->get<uint64_t>();
            return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
        }
        if (it->is_number_integer()) return it->get<int64_t>();
        return std::nullopt;
    };
    if (auto edge = integer("maxLongEdge"); edge && *edge >= kMinEdge && *edge <= kMaxEdge) {
        settings.maxLongEdge = static_cast<int>(*edge);
    }
    if (auto kbps = integer("maxBitrateKbps"); kbps && *kbps >= 1000) settings.maxBitrateKbps = *kbps;
    return settings;
}

Bytes writeInputAck(uint32_t seq) {
    ByteWriter w(5);
    w.u8(VideoDatagram::inputAck).u32(seq);
    return w.take();
}

}  // namespace pelix
