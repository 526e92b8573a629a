#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/support/byte_codec.h"

namespace pelix {

// Helpers for the two byte forms of H.264/HEVC bitstreams: the length-prefixed form that travels
// (each NAL unit after its 4-byte big-endian length) and the start-code form (Annex B) that some
// encoders produce.

// The NAL unit type of a unit's first header byte(s) for the given codec byte; -1 for an empty unit.
int nalUnitType(uint8_t codec, ByteView unit);

// Whether a unit is a parameter set: VPS/SPS/PPS for HEVC, SPS/PPS for H.264.
bool isParameterSet(uint8_t codec, ByteView unit);

// The units of a length-prefixed bitstream, or none when a prefix is cut short, a length runs past
// the end or a unit is empty.
std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView data);

// The units between the start codes (00 00 01 or 00 00 00 01) of an Annex B bitstream. Bytes
// before the first start code are ignored; trailing zero bytes of a unit belong to the next code.
std::vector<ByteView> splitAnnexB(ByteView data);

// Appends a unit with its 4-byte big-endian length.
void appendLengthPrefixed(Bytes& out, ByteView unit);

// The payload of a unit with emulation-prevention bytes (the 03 in 00 00 03) removed.
Bytes unescapeRbsp(ByteView unit);

}  // namespace pelix
