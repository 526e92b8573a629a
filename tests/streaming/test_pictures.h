#pragma once

// Small synthetic pictures and measures shared by the streaming tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/support/log.h"
#include "streaming/encoded_frame.h"
#include "streaming/encoder_environment.h"
#include "streaming/picture.h"
#include "streaming/video_encoder.h"
#include "support/stderr_capture.h"

namespace pelix::test {

inline constexpr EncoderAttempt kX264Only[] = {{kCodecH264, EncoderAttempt::Backend::x264}};

// An environment without any switch, apart from presentation times by frame index (1/60 s per
// frame), so that rate control does not depend on how fast the test runs.
inline EncoderEnvironment steadyEnvironment() {
    EncoderEnvironment env;
    env.ptsIndex = true;
    return env;
}

inline uint32_t mix(uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

// Whether pixel (x, y) of an 8×16 cell is ink for glyph `glyph`: each glyph is a few strokes
// (stems, bars, a diagonal) from a small set, as in a real typeface.
inline bool glyphInk(uint32_t glyph, int x, int y) {
    if (x < 1 || x > 5 || y < 3 || y > 12) return false;
    uint32_t strokes = mix(glyph * 2654435761u) | 1;
    bool ink = false;
    ink |= (strokes & 1) && x == 1;                       // left stem
    ink |= (strokes & 2) && x == 5 && y >= 6;             // right stem
    ink |= (strokes & 4) && y == 3 && x <= 4;             // top bar
    ink |= (strokes & 8) && y == 7;                       // middle bar
    ink |= (strokes & 16) && y == 12;                     // base
    ink |= (strokes & 32) && x == 3 && y <= 7;            // middle stem
    ink |= (strokes & 64) && x - 1 == (y - 3) / 2;        // diagonal
    return ink;
}

// Lines of words in dark glyphs on a light page with a margin, ragged right, scrolled up by
// `scroll` pixel rows.
inline std::shared_ptr<Picture> textPicture(int width, int height, int scroll = 0, PixelFormat format = PixelFormat::nv12) {
    auto picture = Picture::allocate(format, width, height);
    for (int y = 0; y < height; ++y) {
        int page = y + scroll;
        uint32_t line = static_cast<uint32_t>(page / 16);
        int lineEnd = width - 8 - static_cast<int>(mix(line) % static_cast<uint32_t>(std::max(1, width / 3)));
        for (int x = 0; x < width; ++x) {
            int column = (x - 8) / 8;
            bool inText = x >= 8 && x < lineEnd && line % 7 != 6;
            // Words of 2 to 9 glyphs with one blank cell between them.
            bool space = mix(line * 977u + static_cast<uint32_t>(column)) % 6 == 0;
            uint32_t glyph = mix(line * 131u + static_cast<uint32_t>(column)) % 64;
            bool ink = inText && !space && glyphInk(glyph, (x - 8) % 8, page % 16);
            uint8_t value = ink ? 30 : 235;
            if (format == PixelFormat::nv12) {
                picture->plane(0)[y * picture->stride(0) + x] = value;
            } else {
                uint8_t* pixel = picture->plane(0) + y * picture->stride(0) + x * 4;
                pixel[0] = pixel[1] = pixel[2] = value;
                pixel[3] = 255;
            }
        }
    }
    if (format == PixelFormat::nv12) {
        for (int y = 0; y < picture->planeRows(1); ++y) {
            std::fill_n(picture->plane(1) + y * picture->stride(1), picture->rowBytes(1), uint8_t{128});
        }
    }
    return picture;
}

// Noise around mid-grey, every frame different everywhere. At full amplitude no encoder can squeeze
// it; a small amplitude is film grain, which coarse quantisers drop.
inline std::shared_ptr<Picture> noisePicture(int width, int height, uint32_t seed, int amplitude = 256) {
    auto picture = Picture::allocate(PixelFormat::nv12, width, height);
    for (int i = 0; i < picture->planeCount(); ++i) {
        for (int y = 0; y < picture->planeRows(i); ++y) {
            for (int x = 0; x < picture->rowBytes(i); ++x) {
                uint32_t value = mix(seed * 7919u + static_cast<uint32_t>(i * 1'000'003 + y * 4099 + x));
                picture->plane(i)[y * picture->stride(i) + x] =
                    static_cast<uint8_t>(128 - amplitude / 2 + static_cast<int>(value % static_cast<uint32_t>(amplitude)));
            }
        }
    }
    return picture;
}

// PSNR in dB over the first plane's bytes (luma for NV12, all channels for BGRA without alpha).
inline double psnr(const Picture& a, const Picture& b) {
    double sum = 0;
    size_t count = 0;
    bool bgra = a.format() == PixelFormat::bgra;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.rowBytes(0); ++x) {
            if (bgra && x % 4 == 3) continue;
            double d = double(a.plane(0)[y * a.stride(0) + x]) - double(b.plane(0)[y * b.stride(0) + x]);
            sum += d * d;
            ++count;
        }
    }
    double mse = sum / double(count);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Turns verbose logging on for one scope.
class VerboseLog {
public:
    VerboseLog() : was_(Log::verbose) { Log::verbose = true; }
    ~VerboseLog() { Log::verbose = was_; }

private:
    bool was_;
};

}  // namespace pelix::test
