/*
 * Turns an encoder's parameter sets into what a decoder is opened with. `makeVideoFormat` sorts
 * the units by NAL type, has the picture size read from the first sequence parameter set, then
 * packs the sets into a configuration record. The size parsers walk the bit syntax with
 * `BitReader` just to reach the dimensions: fields on the way are read and mostly dropped, but one
 * skipped with the wrong length shifts everything after it. A read failure sticks, so the parsers
 * test for it once, before using the result. The sets are held by pointer and must stay in place
 * until the call returns.
 */
#include "streaming/video_format.h"

#include <algorithm>
#include <array>
#include <map>

#include "streaming/encoded_frame.h"
#include "streaming/nal_units.h"

namespace pelix {
namespace {

// Reads an RBSP bit by bit; a read past the end marks the reader as failed and yields zeros.
class BitReader {
public:
    explicit BitReader(ByteView data) : data_(data) {}

    // Most significant bit first: the bits 1, 0, 1 give 5. Keep `count` at 32 or less, since older
    // bits are shifted out of the result.
    uint32_t bits(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    uint32_t bit() {
        if (pos_ >= data_.size() * 8) {
            failed_ = true;
            return 0;
        }
        uint32_t value = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return value;
    }
    void skip(size_t count) {
        for (size_t i = 0; i < count && !failed_; ++i) bit();
    }
    // Unsigned Exp-Golomb; values beyond 32 bits fail.
    uint32_t ue() {
        // A code is n zeros, a one, then n more bits, worth 2^n - 1 plus those bits: 00101 has n =
        // 2 and gives 3 + 1 = 4. The cap of 31 zeros keeps the result within 32 bits; testing
        // `failed_` ends the loop at the end of the data, where `bit` returns 0 for good.
        int zeros = 0;
        while (bit() == 0) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    int32_t se() {
        // Odd codes are positive, even ones zero or negative: 3 gives 2, 4 gives -2.
        uint32_t code = ue();
        return code & 1 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }
    bool failed() const { return failed_; }

private:
    ByteView data_;
    size_t pos_ = 0;
    bool failed_ = false;
};

struct Size {
    int width;
    int height;
};

// Computed in 64 bits, so a crop larger than the picture arrives as zero or a negative number and
// is refused here. The upper limit keeps the later casts to int lossless.
bool plausible(int64_t width, int64_t height) { return width >= 1 && height >= 1 && width <= 16384 && height <= 16384; }

void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        // Once `next` is 0 the list holds no further deltas and the remaining entries repeat
        // `last`. Reading on would eat bits of the following field.
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

std::optional<Size> h264PictureSize(ByteView sps) {
    // Drops the one-byte NAL header and the emulation-prevention bytes, which would otherwise
    // shift the bit positions.
    Bytes rbsp = unescapeRbsp(sps.subspan(1));
    BitReader r(rbsp);
    uint32_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    static constexpr std::array<uint32_t, 13> kHighProfiles{100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    // These profiles carry the chroma format, bit depths and scaling lists at this point. For the
    // others nothing is read and the chroma format stays 1, which is 4:2:0.
    if (std::find(kHighProfiles.begin(), kHighProfiles.end(), profile) != kHighProfiles.end()) {
        chromaFormat = r.ue();
        if (chromaFormat > 3) return std::nullopt;
        if (chromaFormat == 3) separatePlanes = r.bit();
        r.ue();  // bit depths
        r.ue();
        r.skip(1);
        if (r.bit()) {
            int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                // The first six lists are 4×4 with 16 entries, the rest 8×8 with 64.
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        // Bounds the loop below, so a garbled count cannot keep it running for billions of rounds.
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i) r.se();
    }
    r.ue();  // max_num_ref_frames
    r.skip(1);
    int64_t widthMbs = int64_t{r.ue()} + 1;
    int64_t heightUnits = int64_t{r.ue()} + 1;
    bool frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.skip(1);
    r.skip(1);  // direct_8x8_inference
    int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    if (r.failed()) return std::nullopt;
    bool monochrome = chromaFormat == 0 || separatePlanes;
    // Crop offsets count in chroma units, and vertically in twice that when the stream may hold
    // fields. Progressive 4:2:0 at 1920×1080 is 120 × 68 macroblocks, or 1920×1088; a bottom crop
    // of 4 units of 2 rows leaves 1080.
    int64_t unitX = monochrome ? 1 : (chromaFormat == 3 ? 1 : 2);
    int64_t unitY = (monochrome ? 1 : (chromaFormat == 1 ? 2 : 1)) * (frameMbsOnly ? 1 : 2);
    int64_t width = widthMbs * 16 - unitX * (cropLeft + cropRight);
    int64_t height = heightUnits * 16 * (frameMbsOnly ? 1 : 2) - unitY * (cropTop + cropBottom);
    if (!plausible(width, height)) return std::nullopt;
    return Size{static_cast<int>(width), static_cast<int>(height)};
}

std::optional<Size> hevcPictureSize(ByteView sps) {
    if (sps.size() < 3) return std::nullopt;
    Bytes rbsp = unescapeRbsp(sps.subspan(2));
    BitReader r(rbsp);
    r.skip(4);  // sps_video_parameter_set_id
    uint32_t subLayers = r.bits(3);
    r.skip(1);
    r.skip(88 + 8);  // general profile, tier, flags and level
    std::array<bool, 8> profilePresent{}, levelPresent{};
    // A 3-bit count is at most 7, so it stays inside the arrays of 8.
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.bit();
        levelPresent[i] = r.bit();
    }
    // The flag pairs are padded to eight: with 2 sub-layers, 4 bits were read and 12 are skipped,
    // 16 in total.
    if (subLayers > 0) r.skip(2 * (8 - subLayers));
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    uint32_t chromaFormat = r.ue();
    if (chromaFormat > 3) return std::nullopt;
    bool separatePlanes = chromaFormat == 3 && r.bit();
    int64_t width = r.ue();
    int64_t height = r.ue();
    if (r.bit()) {
        int64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        // Width and height are already in luma samples here, not macroblocks; just the crop
        // offsets need scaling by the chroma subsampling.
        int64_t unitX = (chromaFormat == 1 || chromaFormat == 2) && !separatePlanes ? 2 : 1;
        int64_t unitY = chromaFormat == 1 && !separatePlanes ? 2 : 1;
        width -= unitX * (left + right);
        height -= unitY * (top + bottom);
    }
    if (r.failed() || !plausible(width, height)) return std::nullopt;
    return Size{static_cast<int>(width), static_cast<int>(height)};
}

void putU16(Bytes& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

Bytes avcConfiguration(const std::vector<const Bytes*>& sps, const std::vector<const Bytes*>& pps) {
    const Bytes& first = *sps.front();
    // Bytes 1 to 3 of the SPS are its profile, constraint flags and level. A set may be as short
    // as two bytes, so absent ones are written as 0.
    Bytes out{1, first.size() > 1 ? first[1] : uint8_t{0}, first.size() > 2 ? first[2] : uint8_t{0},
              first.size() > 3 ? first[3] : uint8_t{0}, 0xFF /* 4-byte lengths */,
              static_cast<uint8_t>(0xE0 | sps.size())};
    for (const Bytes* set : sps) {
        putU16(out, set->size());
        out.insert(out.end(), set->begin(), set->end());
    }
    out.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes* set : pps) {
        putU16(out, set->size());
        out.insert(out.end(), set->begin(), set->end());
    }
    return out;
}

Bytes hevcConfiguration(const std::map<int, std::vector<const Bytes*>>& byType, const Bytes& sps) {
    Bytes out{1};
    // Profile, compatibility flags, constraint flags and level: the 12 bytes that follow the
    // first byte of the SPS payload. They carry no emulation-prevention bytes in practice; the
    // decoder reads them from the SPS itself anyway.
    Bytes rbsp = unescapeRbsp(ByteView(sps).subspan(2));
    for (size_t i = 1; i <= 12; ++i) out.push_back(i < rbsp.size() ? rbsp[i] : 0);
    out.insert(out.end(), {0xF0, 0x00, 0xFC, 0xFD /* 4:2:0 */, 0xF8, 0xF8, 0x00, 0x00,
                           0x0B /* one temporal layer, 4-byte lengths */});
    out.push_back(static_cast<uint8_t>(byType.size()));
    // The map iterates by ascending type, which puts VPS (32), SPS (33) and PPS (34) in that
    // order. The high bit marks an array as complete: type 33 is written as 0xA1.
    for (const auto& [type, sets] : byType) {
        out.push_back(static_cast<uint8_t>(0x80 | type));
        putU16(out, sets.size());
        for (const Bytes* set : sets) {
            putU16(out, set->size());
            out.insert(out.end(), set->begin(), set->end());
        }
    }
    return out;
}

}  // namespace

std::optional<VideoFormat> makeVideoFormat(uint8_t codec, const std::vector<Bytes>& paramSets) {
    if (paramSets.empty()) return std::nullopt;
    bool hevc = codec == kCodecHevc;
    std::map<int, std::vector<const Bytes*>> byType;
    for (const Bytes& set : paramSets) {
        // The minimum is the NAL header plus one payload byte, which the size parsers and
        // `hevcConfiguration` rely on when they cut the header off. The maximum is what the
        // record's 16-bit lengths can hold.
        if (set.size() < (hevc ? 3u : 2u) || set.size() > 0xFFFF || !isParameterSet(codec, set)) return std::nullopt;
        byType[nalUnitType(codec, set)].push_back(&set);
    }

    VideoFormat format;
    format.codec = hevc ? kCodecHevc : kCodecH264;
    if (hevc) {
        if (byType.size() != 3) return std::nullopt;
        auto size = hevcPictureSize(*byType[33].front());
        if (!size) return std::nullopt;
        format.width = size->width;
        format.height = size->height;
        format.configuration = hevcConfiguration(byType, *byType[33].front());
    } else {
        // Indexing creates an empty list for a kind that did not come, which the test below
        // catches. Inserting the second key leaves the first reference valid, as std::map never
        // moves its elements.
        const auto& sps = byType[7];
        const auto& pps = byType[8];
        // The record stores the SPS count in five bits and the PPS count in one byte.
        if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) return std::nullopt;
        auto size = h264PictureSize(*sps.front());
        if (!size) return std::nullopt;
        format.width = size->width;
        format.height = size->height;
        format.configuration = avcConfiguration(sps, pps);
    }
    return format;
}

}  // namespace pelix
