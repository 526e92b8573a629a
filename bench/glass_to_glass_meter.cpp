// Glass-to-glass latency of a running session, measured on the screens themselves. A painter on
// the host's X server shows the monotonic time as a row of black and white cells 60 times a
// second (and, with --noise, a moving block of fresh noise beside it); a reader grabs the same
// row from the viewer's X server as fast as it can, and every new time it reads is one update
// whose age is now minus that time. Both servers run on this machine, so both ends share the
// clock. Prints the median, p90 and p99 of the ages and the updates per second. The noise block is
// 256 pixels square unless --block says otherwise.
//
// With --cpu NAME=PID (repeatable), the processor time each process used over the measured span
// (from /proc/PID/stat, all its threads), as a percentage of one core.
//
// With --frame-log, the file the viewer writes under PLXR_FRAME_LOG (one line per picture shown,
// with the host's and the viewer's times), each update is matched with the first frame captured
// after its time was painted, and the median of every stage is printed: from the painting to the
// host's grab, grab and conversion, encoding, network, decoding, conversion and hand-off to the
// window, painting the window, and from there to the reader, at the median and at p99.
//
//   glass_to_glass_meter --host-display :H --viewer-display :V [--seconds S] [--noise] [--block N]
//                        [--frame-log F] [--cpu NAME=PID]...

#include "core/support/clock.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

constexpr int kCell = 16;
// Marker cells (white, black, ...), then 32 bits of time in 0.1 ms and 8 check bits.
constexpr int kMarker = 8;
constexpr int kBits = 40;
constexpr int kCells = kMarker + kBits;
constexpr int kOriginX = 32, kOriginY = 32;

uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

uint8_t check(uint32_t value) { return static_cast<uint8_t>((value ^ (value >> 8) ^ (value >> 16) ^ (value >> 24)) + 0x5A); }

std::vector<bool> cellsOf(uint32_t value) {
    std::vector<bool> cells;
    for (int i = 0; i < kMarker; ++i) cells.push_back(i % 2 == 0);
    for (int i = 31; i >= 0; --i) cells.push_back((value >> i) & 1);
    uint8_t c = check(value);
    for (int i = 7; i >= 0; --i) cells.push_back((c >> i) & 1);
    return cells;
}

Connection open(const std::string& display) {
    Connection c(xcb_connect(display.c_str(), nullptr), xcb_disconnect);
    if (xcb_connection_has_error(c.get())) {
        std::fprintf(stderr, "cannot open display %s\n", display.c_str());
        std::exit(2);
    }
    return c;
}

void paint(const std::string& display, bool noise, int block, std::atomic<bool>& running) {
    Connection c = open(display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    xcb_window_t root = screen->root;
    xcb_gcontext_t white = xcb_generate_id(c.get()), black = xcb_generate_id(c.get()), put = xcb_generate_id(c.get());
    uint32_t w = screen->white_pixel, b = screen->black_pixel;
    xcb_create_gc(c.get(), white, root, XCB_GC_FOREGROUND, &w);
    xcb_create_gc(c.get(), black, root, XCB_GC_FOREGROUND, &b);
    xcb_create_gc(c.get(), put, root, 0, nullptr);
    xcb_poly_fill_rectangle(c.get(), root, black, 1,
                            std::vector<xcb_rectangle_t>{{0, 0, screen->width_in_pixels, screen->height_in_pixels}}.data());
    const int side =
        std::clamp(block, 16, std::min<int>(screen->width_in_pixels - 96, screen->height_in_pixels - 224));
    std::vector<uint32_t> pixels(static_cast<size_t>(side) * side);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t frame = 0; running; ++frame) {
        if (noise) {
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = mix(static_cast<uint32_t>(i) * 2654435761u + frame);
            const int span = std::max(1, screen->width_in_pixels - side - 64);
            int x = 32 + static_cast<int>(frame * 12) % span;
            int y = 160 + static_cast<int>(frame * 5) % std::max(1, screen->height_in_pixels - side - 200);
            xcb_put_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root, put, static_cast<uint16_t>(side),
                          static_cast<uint16_t>(side), static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 24,
                          static_cast<uint32_t>(pixels.size() * 4), reinterpret_cast<const uint8_t*>(pixels.data()));
        }
        // The time is taken last, so that it says when the picture was complete.
        uint32_t value = static_cast<uint32_t>(pelix::Clock::nowUs() / 100);
        std::vector<xcb_rectangle_t> on, off;
        auto cells = cellsOf(value);
        for (int i = 0; i < kCells; ++i) {
            xcb_rectangle_t r{static_cast<int16_t>(kOriginX + i * kCell), kOriginY, kCell, kCell};
            (cells[i] ? on : off).push_back(r);
        }
        xcb_poly_fill_rectangle(c.get(), root, white, on.size(), on.data());
        xcb_poly_fill_rectangle(c.get(), root, black, off.size(), off.data());
        free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
}

struct Grab {
    std::vector<uint8_t> data;
    int width = 0, height = 0, stride = 0;
    uint8_t luma(int x, int y) const {
        const uint8_t* p = data.data() + y * stride + x * 4;
        return static_cast<uint8_t>((p[0] + 2 * p[1] + p[2]) / 4);
    }
};

std::optional<Grab> grab(xcb_connection_t* c, xcb_window_t root, int x, int y, int w, int h) {
    auto* reply = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, w, h, ~0u), nullptr);
    if (!reply) return std::nullopt;
    Grab g;
    g.width = w;
    g.height = h;
    g.stride = w * 4;
    const uint8_t* bytes = xcb_get_image_data(reply);
    g.data.assign(bytes, bytes + xcb_get_image_data_length(reply));
    free(reply);
    if (g.data.size() < static_cast<size_t>(g.stride * h)) return std::nullopt;
    return g;
}

std::optional<uint32_t> decode(const Grab& g, int x0, int y0) {
    uint64_t bits = 0;
    for (int i = 0; i < kCells; ++i) {
        bool on = g.luma(x0 + i * kCell + kCell / 2, y0 + kCell / 2) > 128;
        if (i < kMarker) {
            if (on != (i % 2 == 0)) return std::nullopt;
            continue;
        }
        bits = (bits << 1) | (on ? 1 : 0);
    }
    uint32_t value = static_cast<uint32_t>(bits >> 8);
    if (static_cast<uint8_t>(bits & 0xFF) != check(value)) return std::nullopt;
    return value;
}

// Processor time of a process so far, user and system, all threads, in seconds; none once it is gone.
std::optional<double> cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; the fields after it are plain numbers.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 13) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    if (fields.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

struct Watched {
    std::string name;
    int pid = 0;
    std::optional<double> start;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

// An update the reader saw: when its time was painted and when it was read, in µs.
struct Update {
    uint64_t paintedUs = 0, readUs = 0;
};

// The medians of each stage, over the updates that a logged frame explains.
void printStages(const std::string& path, const std::vector<Update>& updates) {
    // capture, submit, send, arrival, decoded, present, shown
    std::vector<std::array<uint64_t, 7>> frames;
    std::ifstream in(path);
    std::array<uint64_t, 7> f{};
    while (in >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6]) frames.push_back(f);
    std::sort(frames.begin(), frames.end());
    static constexpr const char* kStages[] = {"painted to grab", "grab and conversion", "encode",
                                              "network",         "decode",              "conversion and hand-off",
                                              "paint",           "screen to reader"};
    std::vector<double> stages[std::size(kStages)];
    for (const Update& u : updates) {
        auto it = std::lower_bound(frames.begin(), frames.end(), u.paintedUs,
                                   [](const std::array<uint64_t, 7>& a, uint64_t t) { return a[0] < t; });
        if (it == frames.end() || (*it)[6] > u.readUs) continue;
        uint64_t points[] = {u.paintedUs, (*it)[0], (*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6], u.readUs};
        for (size_t i = 0; i < std::size(kStages); ++i) {
            stages[i].push_back((static_cast<double>(points[i + 1]) - static_cast<double>(points[i])) / 1000);
        }
    }
    if (stages[0].empty()) {
        std::printf("  no logged frame matches an update\n");
        return;
    }
    std::printf("  where the time went (median ms of %zu updates):", stages[0].size());
    for (size_t i = 0; i < std::size(kStages); ++i) {
        std::printf("%s %s %.1f", i ? "," : "", kStages[i], percentile(stages[i], 0.5));
    }
    // The tails do not add up to the total's, but they say which stage the slow updates lose in.
    std::printf("\n  the same stages at p99 (ms):");
    for (size_t i = 0; i < std::size(kStages); ++i) std::printf("%s %.1f", i ? "," : "", percentile(stages[i], 0.99));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string hostDisplay, viewerDisplay, frameLog;
    double seconds = 10;
    bool noise = false;
    int block = 256;
    std::vector<Watched> watched;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--noise") noise = true;
        else if (i + 1 < argc && a == "--host-display") hostDisplay = argv[++i];
        else if (i + 1 < argc && a == "--viewer-display") viewerDisplay = argv[++i];
        else if (i + 1 < argc && a == "--seconds") seconds = std::atof(argv[++i]);
        else if (i + 1 < argc && a == "--frame-log") frameLog = argv[++i];
        else if (i + 1 < argc && a == "--block") block = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--cpu") {
            std::string named = argv[++i];
            size_t eq = named.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            watched.push_back({named.substr(0, eq), std::atoi(named.c_str() + eq + 1), std::nullopt});
        }
    }
    if (hostDisplay.empty() || viewerDisplay.empty()) {
        std::fprintf(stderr, "usage: glass_to_glass_meter --host-display :H --viewer-display :V [--seconds S] [--noise] "
                             "[--block N] [--frame-log F] [--cpu NAME=PID]...\n");
        return 2;
    }
    std::atomic<bool> running{true};
    std::thread painter(paint, hostDisplay, noise, block, std::ref(running));

    Connection c = open(viewerDisplay);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    // Find the row on the viewer's screen: a full grab, searched for a readable time.
    std::optional<std::pair<int, int>> at;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!at && std::chrono::steady_clock::now() < giveUp) {
        auto full = grab(c.get(), screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels);
        for (int y = 0; full && !at && y + kCell <= full->height; y += 2) {
            for (int x = 0; !at && x + kCells * kCell <= full->width; x += 2) {
                if (decode(*full, x, y)) at = {x, y};
            }
        }
        if (!at) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!at) {
        running = false;
        painter.join();
        std::fprintf(stderr, "the time row never showed on the viewer's screen\n");
        return 1;
    }
    std::vector<double> ages;
    std::vector<Update> updates;
    uint32_t last = 0;
    for (Watched& w : watched) w.start = cpuSeconds(w.pid);
    const uint64_t start = pelix::Clock::nowUs();
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e6);
    while (pelix::Clock::nowUs() < end) {
        // Half a millisecond between looks: fine enough, and leaves the machine to the session.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        auto strip = grab(c.get(), screen->root, at->first, at->second, kCells * kCell, kCell);
        const uint64_t now = pelix::Clock::nowUs();
        if (!strip) continue;
        auto value = decode(*strip, 0, 0);
        if (!value || *value == last) continue;
        last = *value;
        const uint32_t nowTenths = static_cast<uint32_t>(now / 100);
        const uint32_t ageTenths = nowTenths - *value;
        ages.push_back(ageTenths / 10.0);
        updates.push_back({(now / 100 - ageTenths) * 100, now});
    }
    const double span = static_cast<double>(pelix::Clock::nowUs() - start) / 1e6;
    std::string cpu;
    for (const Watched& w : watched) {
        auto now = cpuSeconds(w.pid);
        char percent[32] = "?";
        if (w.start && now) std::snprintf(percent, sizeof percent, "%.1f", (*now - *w.start) / span * 100);
        cpu += (cpu.empty() ? "" : ", ") + w.name + " " + percent + " %";
    }
    running = false;
    painter.join();
    const std::string scene = noise ? "moving " + std::to_string(block) + " px noise" : "quiet screen";
    std::printf("glass to glass (%s): median %.1f ms, p90 %.1f ms, p99 %.1f ms, %.1f updates/s\n",
                scene.c_str(), percentile(ages, 0.5), percentile(ages, 0.9),
                percentile(ages, 0.99), ages.size() / seconds);
    if (!cpu.empty()) std::printf("  processor time over the measured span (of one core): %s\n", cpu.c_str());
    if (!frameLog.empty()) printStages(frameLog, updates);
    return 0;
}
