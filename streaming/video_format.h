#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/support/byte_codec.h"

namespace pelix {

// What a decoder session is built from: the codec, the picture size that the sequence parameter
// set announces, and the decoder configuration record made from the parameter sets (the 'avcC'
// or 'hvcC' record of ISO/IEC 14496-15 with 4-byte NAL lengths), which libavcodec takes as
// extradata so that it reads the length-prefixed units unchanged.
struct VideoFormat {
    uint8_t codec = 0;
    int width = 0;
    int height = 0;
    Bytes configuration;
};

// The format of a list of parameter sets in the order the encoder listed them. None when the list
// is empty, holds a unit that is not a parameter set of that codec (any codec byte but 0 is
// H.264) or one longer than 65,535 bytes, lacks one of the required kinds (HEVC: VPS, SPS and
// PPS; H.264: SPS and PPS), or when the first sequence parameter set cannot be read.
std::optional<VideoFormat> makeVideoFormat(uint8_t codec, const std::vector<Bytes>& paramSets);

}  // namespace pelix
