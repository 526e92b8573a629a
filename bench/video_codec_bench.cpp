// Encodes and decodes fixed sequences of desktop-like pictures and prints, per sequence, the encode
// and decode times per frame (p50/p90), the bytes per frame, the bitrate against the target and
// the PSNR of the decoded pictures against the sources. Frames are stamped 1/60 s apart (as with
// "PLXR_PTS_INDEX"), so rate control sees a steady 60 frames per second however fast this runs.
//
//   video_codec_bench [--frames N] [--width W] [--height H] [--bitrate BITS_PER_SECOND]

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "streaming/picture.h"
#include "streaming/picture_converter.h"
#include "streaming/video_decoder.h"
#include "streaming/video_encoder.h"

namespace pelix {
namespace {

// Draws a scene into a BGRA canvas, converts it to NV12, encodes that picture and hands the
// packets from the call straight to a decoder, whose output is compared with the NV12 source.
// runScene owns this path and creates its own encoder and decoder, so one sequence inherits no
// codec state from another. The scenes draw through Canvas from the frame number, the settings and
// fixed seeds alone, which makes the pictures repeatable between runs. The timings, sizes and PSNR
// values gather in a Result, which main reduces to a table row and an exit status.
struct Settings {
    int frames = 120;
    int width = 1920;
    int height = 1080;
    int64_t bitrate = 16'000'000;
};

// Scrambles the bits so that neighbouring inputs give unrelated values, while the same input gives
// the same output. The text drawing depends on both: it looks random, yet redraws identically from
// one frame to the next.
uint32_t mix(uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

struct Colour {
    uint8_t r, g, b;
};

// A BGRA canvas with the few drawing steps the scenes need.
class Canvas {
public:
    explicit Canvas(Picture& picture) : p_(picture) {}

    // Clips to the picture, so callers may pass rectangles that stick out. A window at 0,0 fills
    // its border from -1,-1, and drawing then starts at pixel 0,0. A rectangle wholly outside
    // leaves the loops empty.
    void fill(int x0, int y0, int w, int h, Colour c) {
        int x1 = std::min(p_.width(), x0 + w), y1 = std::min(p_.height(), y0 + h);
        for (int y = std::max(0, y0); y < y1; ++y) {
            uint8_t* row = p_.plane(0) + y * p_.stride(0);
            for (int x = std::max(0, x0); x < x1; ++x) set(row + x * 4, c);
        }
    }

    // A vertical gradient from `top` to `bottom`.
    void gradient(Colour top, Colour bottom) {
        for (int y = 0; y < p_.height(); ++y) {
            // Dividing by height - 1 gives the last row exactly the bottom colour; the max keeps a
            // one-row picture from dividing by zero.
            double t = double(y) / std::max(1, p_.height() - 1);
            Colour c{uint8_t(top.r + (bottom.r - top.r) * t), uint8_t(top.g + (bottom.g - top.g) * t),
                     uint8_t(top.b + (bottom.b - top.b) * t)};
            fill(0, y, p_.width(), 1, c);
        }
    }

    // Lines of words in an 8×16 cell grid, starting `scroll` pixel rows into the text, clipped
    // to the rectangle. Glyphs are a few strokes from a small set, like a real typeface.
    void text(int x0, int y0, int w, int h, int scroll, Colour ink, uint32_t seed) {
        int x1 = std::min(p_.width(), x0 + w), y1 = std::min(p_.height(), y0 + h);
        for (int y = std::max(0, y0); y < y1; ++y) {
            // Position within the text, not on the screen: with scroll 3, the top row shows row 3
            // of the first line. Since words and glyphs are hashed from the text position,
            // scrolling moves the same shapes instead of making new ones.
            int page = y - y0 + scroll;
            uint32_t line = static_cast<uint32_t>(page / 16) + seed;
            if (line % 9 == 8) continue;  // paragraph break
            // Ragged right edge: a line stops 16 pixels short of the rectangle, less a hashed
            // amount below half its width. It depends on the line alone, so the 16 pixel rows of a
            // line agree on it.
            int end = x0 + w - 16 - static_cast<int>(mix(line) % static_cast<uint32_t>(std::max(1, w / 2)));
            uint8_t* row = p_.plane(0) + y * p_.stride(0);
            for (int x = std::max(0, x0 + 8); x < std::min(x1, end); ++x) {
                int column = (x - x0 - 8) / 8;
                if (mix(line * 977u + static_cast<uint32_t>(column)) % 6 == 0) continue;  // space
                // A different multiplier from the space test keeps the choice of glyph from
                // following the choice of spaces.
                uint32_t glyph = mix(line * 131u + static_cast<uint32_t>(column)) % 80;
                if (glyphInk(glyph, (x - x0 - 8) % 8, page % 16)) set(row + x * 4, ink);
            }
        }
    }

    // A window: title bar with three buttons, a light body with text.
    void window(int x, int y, int w, int h, int scroll, uint32_t seed) {
        // Painted from back to front: this rectangle is one pixel larger on each side, and what
        // the later fills leave uncovered is the border.
        fill(x - 1, y - 1, w + 2, h + 2, {90, 90, 96});
        fill(x, y, w, 28, {225, 225, 228});
        for (int i = 0; i < 3; ++i) {
            fill(x + 10 + i * 20, y + 8, 12, 12, i == 0 ? Colour{235, 80, 70} : i == 1 ? Colour{240, 190, 60} : Colour{90, 200, 90});
        }
        // The strip is 16 rows high with no scroll, so it holds exactly one line. A seed where
        // (seed + 7) % 9 is 8 would leave the title blank; the scenes pass 42, which gives 49 % 9
        // = 4.
        text(x + 90, y + 6, w - 180, 16, 0, {40, 40, 40}, seed + 7);
        fill(x, y + 28, w, h - 28, {252, 252, 250});
        text(x, y + 36, w, h - 44, scroll, {30, 30, 34}, seed);
    }

    void desktop() {
        gradient({34, 74, 120}, {18, 36, 64});
        for (int i = 0; i < 6; ++i) {
            fill(30, 40 + i * 110, 64, 64, {static_cast<uint8_t>(80 + i * 25), 140, static_cast<uint8_t>(200 - i * 20)});
            // Seeds 100 to 105 leave remainders 1 to 6 when divided by 9, so no label lands on a
            // paragraph break.
            text(14, 110 + i * 110, 96, 16, 0, {235, 235, 235}, 100u + static_cast<uint32_t>(i));
        }
        fill(0, p_.height() - 44, p_.width(), 44, {28, 28, 32});
        for (int i = 0; i < 8; ++i) fill(12 + i * 52, p_.height() - 38, 32, 32, {70, 110, static_cast<uint8_t>(150 + i * 10)});
    }

private:
    static bool glyphInk(uint32_t glyph, int x, int y) {
        // Keeps columns 0, 6 and 7 and the rows above 3 and below 12 empty, which separates
        // neighbouring glyphs and lines.
        if (x < 1 || x > 5 || y < 3 || y > 12) return false;
        // Each set bit switches on one stroke. Forcing the lowest bit gives every glyph its left
        // stem, so none comes out empty.
        uint32_t strokes = mix(glyph * 2654435761u) | 1;
        bool ink = false;
        ink |= (strokes & 1) && x == 1;
        ink |= (strokes & 2) && x == 5 && y >= 6;
        ink |= (strokes & 4) && y == 3 && x <= 4;
        ink |= (strokes & 8) && y == 7;
        ink |= (strokes & 16) && y == 12;
        ink |= (strokes & 32) && x == 3 && y <= 7;
        // A diagonal that moves one column right every two rows, from x 1 at rows 3 and 4 to x 5
        // at rows 11 and 12.
        ink |= (strokes & 64) && x - 1 == (y - 3) / 2;
        ink |= (strokes & 128) && y == 1 && x == 3;  // dot
        return ink;
    }
    static void set(uint8_t* pixel, Colour c) {
        pixel[0] = c.b;
        pixel[1] = c.g;
        pixel[2] = c.r;
        pixel[3] = 255;
    }

    // Borrowed, not owned: the picture must outlive the canvas, as it does in runScene.
    Picture& p_;
};

// A draw function must repaint the whole canvas, because runScene reuses one canvas without
// clearing it between frames.
struct Scene {
    const char* name;
    std::function<void(Canvas&, int frame, const Settings&)> draw;
};

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> list = {
        // An editor filling the screen, scrolling three pixel rows per frame.
        {"text", [](Canvas& c, int frame, const Settings& s) {
             c.fill(0, 0, s.width, s.height, {252, 252, 250});
             c.fill(0, 0, 56, s.height, {238, 238, 236});
             // The gutter and the text share the same scroll, so they move as one page.
             c.text(0, 0, 56, s.height, frame * 3, {150, 150, 150}, 9000);
             c.text(56, 0, s.width - 56, s.height, frame * 3, {30, 30, 34}, 1);
         }},
        // A window moving across the desktop, six pixels right and three down per frame.
        {"window", [](Canvas& c, int frame, const Settings& s) {
             c.desktop();
             int w = std::max(64, s.width / 2), h = std::max(48, s.height / 2);
             // Leaving out 44 rows keeps the window above the bar at the bottom of the desktop. At
             // 1920×1080 x wraps after 160 frames and y after 166, so the default 120 frames show
             // steady motion; longer runs include jumps.
             int x = (frame * 6) % std::max(1, s.width - w), y = (frame * 3) % std::max(1, s.height - h - 44);
             c.window(x, y, w, h, 0, 42);
         }},
        // Nothing moves.
        {"still", [](Canvas& c, int, const Settings& s) {
             c.desktop();
             c.window(s.width / 5, s.height / 6, s.width / 2, s.height / 2, 0, 42);
         }},
    };
    return list;
}

// Compares plane 0 only, so colour errors do not show in the figure. The size comes from the first
// picture, and the second must be at least as large.
double lumaPsnr(const Picture& a, const Picture& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uint8_t* ra = a.plane(0) + y * a.stride(0);
        const uint8_t* rb = b.plane(0) + y * b.stride(0);
        for (int x = 0; x < a.width(); ++x) {
            double d = double(ra[x]) - double(rb[x]);
            sum += d * d;
        }
    }
    double mse = sum / (double(a.width()) * a.height());
    // Identical pictures would divide by zero, so they count as 99 dB. For scale, an error of 1 in
    // each pixel gives a mean square of 1 and about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Takes the sorted value at index p × count: 120 values give index 60 for p50 and 108 for p90.
    // The min keeps p = 1 inside the vector.
    return values[std::min(values.size() - 1, static_cast<size_t>(p * double(values.size())))];
}

std::string fixed(double value, int digits) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    // to_chars writes no terminating zero, so the string is built from the range it reports. 16.0
    // with one digit becomes "16.0", whatever the locale.
    return std::string(text, result.ptr);
}

struct Result {
    // The lengths may differ: one encode time per source frame, one decode time per packet, one
    // PSNR per decoded picture.
    std::vector<double> encodeMs, decodeMs, psnr;
    size_t bytes = 0;
    size_t keyBytes = 0;
    int frames = 0;
    int decoded = 0;
};

bool runScene(const Scene& scene, const Settings& settings, Result& result) {
    EncoderEnvironment env = EncoderEnvironment::process();
    // Set after reading the process's settings, so the bench stamps by frame index whatever they
    // say; encode below is given the index as its time.
    env.ptsIndex = true;
    auto encoder = VideoEncoder::create(settings.width, settings.height, settings.bitrate, 60, env,
                                        VideoEncoder::defaultAttempts());
    if (!encoder) return false;
    std::vector<EncodedFrame> out;
    encoder->setOnEncoded([&out](EncodedFrame frame) { out.push_back(std::move(frame)); });
    VideoDecoder decoder(PixelFormat::nv12);
    PictureConverter converter;
    auto canvasPicture = Picture::allocate(PixelFormat::bgra, settings.width, settings.height);
    if (!canvasPicture) return false;
    Canvas canvas(*canvasPicture);

    for (int i = 0; i < settings.frames; ++i) {
        scene.draw(canvas, i, settings);
        auto source = Picture::allocate(PixelFormat::nv12, settings.width, settings.height);
        if (!source || !converter.convert(*canvasPicture, *source)) return false;

        // Leaves only this call's packets in the list. They are compared with this pass's source,
        // so PSNR is meaningful only if the encoder returns a picture's packet from the same call.
        out.clear();
        // Drawing and conversion are finished by now and stay out of the encode time.
        auto start = std::chrono::steady_clock::now();
        encoder->encode(*source, static_cast<uint64_t>(i), false);
        auto encoded = std::chrono::steady_clock::now();
        result.encodeMs.push_back(std::chrono::duration<double, std::milli>(encoded - start).count());
        ++result.frames;
        for (const EncodedFrame& frame : out) {
            result.bytes += frame.data.size();
            if (frame.isKey) result.keyBytes += frame.data.size();
            auto begin = std::chrono::steady_clock::now();
            auto image = decoder.decode(frame.data, frame.isKey, frame.paramSets, frame.codec);
            auto end = std::chrono::steady_clock::now();
            result.decodeMs.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
            if (image) {
                ++result.decoded;
                result.psnr.push_back(lumaPsnr(*image, *source));
            }
        }
    }
    return true;
}

bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        std::string_view text = argv[i + 1];
        int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Requires the number to use up the whole argument, so "60x" is refused, as are zero,
        // negative and overflowing values.
        if (error != std::errc() || end != text.data() + text.size() || value <= 0) return false;
        // The limit is applied in 64 bits, before the cast, so a huge value cannot wrap into a
        // small or negative int.
        if (name == "--frames") settings.frames = static_cast<int>(std::min<int64_t>(value, 100'000));
        else if (name == "--width") settings.width = static_cast<int>(std::min<int64_t>(value, Picture::kMaxSide));
        else if (name == "--height") settings.height = static_cast<int>(std::min<int64_t>(value, Picture::kMaxSide));
        else if (name == "--bitrate") settings.bitrate = value;
        else return false;
    }
    // The loop takes name and value pairs; an even argc means a last name without its value, which
    // the loop skipped.
    return argc % 2 == 1;
}

}  // namespace
}  // namespace pelix

int main(int argc, char** argv) {
    using namespace pelix;
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::fprintf(stderr, "usage: %s [--frames N] [--width W] [--height H] [--bitrate BITS_PER_SECOND]\n", argv[0]);
        return 2;
    }
    std::printf("%dx%d, %d frames per sequence at 60 frames/s, target %s Mbit/s\n", settings.width, settings.height,
                settings.frames, fixed(double(settings.bitrate) / 1e6, 1).c_str());
    std::printf("%-8s %9s %9s %9s %9s %11s %10s %9s %9s %9s\n", "sequence", "enc p50", "enc p90", "dec p50",
                "dec p90", "bytes/fr", "key bytes", "Mbit/s", "PSNR avg", "PSNR min");
    bool ok = true;
    for (const Scene& scene : scenes()) {
        Result r;
        if (!runScene(scene, settings, r)) {
            std::printf("%-8s failed: no encoder or picture\n", scene.name);
            ok = false;
            continue;
        }
        // Scales the average frame size to 60 frames a second: 4,000,000 bytes over 120 frames
        // make 16 Mbit/s. Key frames are included, so short runs weigh them more heavily.
        double mbps = double(r.bytes) * 8 * 60 / std::max(1, r.frames) / 1e6;
        // This is the mean of the per-picture dB values, not the PSNR of the mean error. With
        // nothing decoded it stays 0.
        double psnrAvg = 0;
        for (double p : r.psnr) psnrAvg += p;
        psnrAvg /= std::max<size_t>(1, r.psnr.size());
        double psnrMin = r.psnr.empty() ? 0 : *std::min_element(r.psnr.begin(), r.psnr.end());
        std::printf("%-8s %6s ms %6s ms %6s ms %6s ms %11zu %10zu %9s %6s dB %6s dB\n", scene.name,
                    fixed(percentile(r.encodeMs, 0.5), 2).c_str(), fixed(percentile(r.encodeMs, 0.9), 2).c_str(),
                    fixed(percentile(r.decodeMs, 0.5), 2).c_str(), fixed(percentile(r.decodeMs, 0.9), 2).c_str(),
                    r.bytes / std::max(1, r.frames), r.keyBytes, fixed(mbps, 2).c_str(), fixed(psnrAvg, 2).c_str(),
                    fixed(psnrMin, 2).c_str());
        // A shortfall still prints the row above, but makes the exit status 1.
        if (r.decoded != r.frames) {
            std::printf("%-8s %d of %d frames decoded\n", scene.name, r.decoded, r.frames);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
