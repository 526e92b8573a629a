#pragma once

#include <cstdint>
#include <vector>

#include "core/support/byte_codec.h"

namespace pelix {

// The codec byte that travels with every frame.
inline constexpr uint8_t kCodecHevc = 0;
inline constexpr uint8_t kCodecH264 = 1;
// What a decoder holds before it has built its first session.
inline constexpr uint8_t kCodecNone = 255;

// "HEVC" for codec byte 0, "H.264" for any other.
inline const char* codecName(uint8_t codec) { return codec == kCodecHevc ? "HEVC" : "H.264"; }

// One compressed frame as the encoder delivers it.
struct EncodedFrame {
    // NAL units, each preceded by its length as a 4-byte big-endian number.
    Bytes data;
    // A key frame: decodable on its own, given the parameter sets.
    bool isKey = false;
    // A re-encode of an unchanged picture.
    bool isRefine = false;
    // The raw parameter-set NAL units (no prefix), only for key frames: VPS, SPS, PPS for HEVC;
    // SPS, PPS for H.264.
    std::vector<Bytes> paramSets;
    // Clock microseconds: when the image was captured, and when it was handed to the encoder.
    uint64_t captureUs = 0;
    uint64_t submitUs = 0;
    int width = 0;
    int height = 0;
    uint8_t codec = kCodecHevc;
};

}  // namespace pelix
