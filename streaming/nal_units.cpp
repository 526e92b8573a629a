/*
 * Splits, builds and inspects NAL units without keeping any state. The two splitters return views
 * into the caller's bytes, which must outlive the result, while `appendLengthPrefixed` and
 * `unescapeRbsp` copy. A codec byte other than `kCodecHevc` is read as H.264.
 */
#include "streaming/nal_units.h"

#include "streaming/encoded_frame.h"

#include <cstdint>

namespace pelix {

int nalUnitType(uint8_t codec, ByteView unit) {
    if (unit.empty()) return -1;
    // HEVC keeps the type in the six bits above the lowest: 0x40 gives 32. H.264 uses the low
    // five: 0x67 gives 7.
    if (codec == kCodecHevc) return (unit[0] >> 1) & 0x3F;
    return unit[0] & 0x1F;
}

bool isParameterSet(uint8_t codec, ByteView unit) {
    int type = nalUnitType(codec, unit);
    if (codec == kCodecHevc) return type == 32 || type == 33 || type == 34;
    return type == 7 || type == 8;
}

std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView data) {
    std::vector<ByteView> units;
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 4) return std::nullopt;
        size_t length = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) | (size_t{data[pos + 2]} << 8) |
                        size_t{data[pos + 3]};
        pos += 4;
        // Comparing with the bytes left, rather than adding to `pos`, cannot overflow.
        if (length == 0 || length > data.size() - pos) return std::nullopt;
        units.push_back(data.subspan(pos, length));
        pos += length;
    }
    // Empty input yields an empty list, not none.
    return units;
}

std::vector<ByteView> splitAnnexB(ByteView data) {
    constexpr size_t kNone = SIZE_MAX;
    std::vector<ByteView> units;
    size_t start = kNone;
    size_t i = 0;
    auto close = [&](size_t end) {
        // Zero bytes before a start code are trailing_zero_8bits, not part of the unit.
        while (end > start && data[end - 1] == 0) --end;
        // A unit made up only of zero bytes is dropped.
        if (end > start) units.push_back(data.subspan(start, end - start));
    };
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != kNone) close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it, so the end of the data closes it.
    if (start != kNone) close(data.size());
    return units;
}

void appendLengthPrefixed(Bytes& out, ByteView unit) {
    uint32_t length = static_cast<uint32_t>(unit.size());
    out.push_back(static_cast<uint8_t>(length >> 24));
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), unit.begin(), unit.end());
}

Bytes unescapeRbsp(ByteView unit) {
    Bytes out;
    out.reserve(unit.size());
    int zeros = 0;
    for (uint8_t byte : unit) {
        if (zeros >= 2 && byte == 3) {
            // The count restarts after a removed byte, so 00 00 03 00 00 03 loses both 03 bytes.
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

}  // namespace pelix
