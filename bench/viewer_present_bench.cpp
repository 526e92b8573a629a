// The viewer's cost per frame from compressed frame to picture on screen: decoding, preparing it
// for the view (finding what changed), and painting it in the remote view (conversion into the
// paint buffer where it changed, and scaling when it is drawn at another size). Frames
// of a desktop-like scene with a moving block of fresh noise are encoded with x264 first; then
// each is decoded, prepared and shown, and the three times (and their sum) are printed as p50 and
// p90.
// On an X display (DISPLAY set) painting includes the copy to the X server; without one it runs on
// Qt's offscreen platform.
//
//   viewer_present_bench [--frames N] [--size WxH]... [--screen WxH]

#include "app/viewer/display_converter.h"
#include "app/viewer/remote_view.h"
#include "core/support/clock.h"
#include "streaming/video_decoder.h"
#include "streaming/video_encoder.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pelix {
namespace {

uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

// Window-like bands and text-like strokes, with a 256×256 block of fresh noise that moves.
void drawScene(Picture& p, int frame) {
    for (int y = 0; y < p.height(); ++y) {
        uint8_t* row = p.plane(0) + y * p.stride(0);
        for (int x = 0; x < p.width(); ++x) {
            uint8_t v = ((y / 24) % 5 == 0) ? 60 : 200;
            if ((x / 7 + y / 13) % 9 == 0 && (y % 24) > 6 && (y % 24) < 18) v = 30;
            row[x] = v;
        }
    }
    for (int y = 0; y < p.planeRows(1); ++y) std::fill_n(p.plane(1) + y * p.stride(1), p.rowBytes(1), 128);
    const int bx = (frame * 16) % std::max(1, p.width() - 256), by = (frame * 9) % std::max(1, p.height() - 256);
    for (int y = by; y < std::min(p.height(), by + 256); ++y) {
        uint8_t* row = p.plane(0) + y * p.stride(0);
        for (int x = bx; x < std::min(p.width(), bx + 256); ++x) row[x] = mix(x * 7919 + y * 104729 + frame) & 0xFF;
    }
}

struct Figures {
    std::vector<double> decode, prepare, paint, total;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

void run(QSize size, QSize screen, int frames) {
    EncoderEnvironment env;
    env.ptsIndex = true;
    static constexpr EncoderAttempt x264[] = {{kCodecH264, EncoderAttempt::Backend::x264}};
    auto encoder = VideoEncoder::create(size.width(), size.height(), 16'000'000, 60, env, x264);
    if (!encoder) {
        std::printf("%dx%d: no encoder\n", size.width(), size.height());
        return;
    }
    std::vector<EncodedFrame> encoded;
    encoder->setOnEncoded([&](EncodedFrame f) { encoded.push_back(std::move(f)); });
    auto picture = Picture::allocate(PixelFormat::nv12, size.width(), size.height());
    for (int i = 0; i < frames; ++i) {
        drawScene(*picture, i);
        encoder->encode(*picture, Clock::nowUs(), false);
    }
    encoder->endSession();

    // Fitted as the window fits itself: at most one picture pixel per screen pixel, within 97 % of
    // the screen's width and its height less 40.
    const double k = std::min({(screen.height() - 40.0) / size.height(), screen.width() * 0.97 / size.width(), 1.0});
    const QSize area(static_cast<int>(size.width() * k), static_cast<int>(size.height() * k));
    RemoteView view;
    view.resize(area);
    view.QWidget::show();
    QApplication::processEvents();
    // As the viewer decodes: the decoder lends its own pictures.
    VideoDecoder decoder{VideoDecoder::outputFormat(), true};
    DisplayConverter converter;
    Figures f;
    for (const EncodedFrame& frame : encoded) {
        uint64_t t0 = Clock::nowUs();
        PictureRef decoded = decoder.decode(frame.data, frame.isKey, frame.paramSets, frame.codec);
        uint64_t t1 = Clock::nowUs();
        if (!decoded) continue;
        DisplayFrame shown = converter.prepare(decoded);
        uint64_t t2 = Clock::nowUs();
        view.show(std::move(shown));
        QApplication::processEvents();
        uint64_t t3 = Clock::nowUs();
        f.decode.push_back((t1 - t0) / 1000.0);
        f.prepare.push_back((t2 - t1) / 1000.0);
        f.paint.push_back((t3 - t2) / 1000.0);
        f.total.push_back((t3 - t0) / 1000.0);
    }
    std::printf("%dx%d shown at %dx%d (%zu frames, %s): decode %.2f/%.2f  prepare %.2f/%.2f  paint %.2f/%.2f  "
                "total %.2f/%.2f ms (p50/p90)\n",
                size.width(), size.height(), area.width(), area.height(), f.total.size(),
                QGuiApplication::platformName().toUtf8().constData(), percentile(f.decode, 0.5),
                percentile(f.decode, 0.9), percentile(f.prepare, 0.5), percentile(f.prepare, 0.9),
                percentile(f.paint, 0.5), percentile(f.paint, 0.9), percentile(f.total, 0.5), percentile(f.total, 0.9));
}

QSize parseSize(const char* text) {
    int w = 0, h = 0;
    if (std::sscanf(text, "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || w > 8192 || h > 8192) {
        std::fprintf(stderr, "bad size: %s\n", text);
        std::exit(2);
    }
    return {w & ~1, h & ~1};
}

}  // namespace
}  // namespace pelix

int main(int argc, char** argv) {
    using namespace pelix;
    int frames = 120;
    std::vector<QSize> sizes;
    QSize screen(2560, 1440);
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--frames") frames = std::max(2, std::atoi(argv[i + 1]));
        else if (option == "--size") sizes.push_back(parseSize(argv[i + 1]));
        else if (option == "--screen") screen = parseSize(argv[i + 1]);
    }
    if (sizes.empty()) sizes = {{1920, 1080}, {2880, 1864}};
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    for (QSize size : sizes) run(size, screen, frames);
    return 0;
}
