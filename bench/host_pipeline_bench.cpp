// The host's capture pipeline on a real X server: an Xvfb of its own at 1920×1080 whose picture
// changes every 1/60 s (a bar sweeping across a page of stripes), captured as the host captures it
// (damage reports, the host's schedule of 60 grabs a second, shared-memory grab of the damaged
// rectangles, one threaded libswscale pass to NV12 over the rows that changed, the video encoder
// at the host's starting bit rate). Prints grab, convert, encode and their sum per frame (p50,
// p90), how long each change waited for its grab, the frames per second that leave the encoder,
// the changes lost in between, and the Mbit/s.
#include "core/support/clock.h"
#include "core/support/log.h"
#include "platform/screen_capture.h"
#include "streaming/bitrate_control.h"
#include "streaming/capture_schedule.h"
#include "streaming/screen_scaler.h"
#include "streaming/video_encoder.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelix {
namespace {

struct Settings {
    double seconds = 10;
    int width = 1920;
    int height = 1080;
};

// Xvfb on a free display, told back through -displayfd.
struct Xvfb {
    pid_t pid = -1;
    std::string display;

    bool start(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::string fd = std::to_string(fds[1]);
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const char* args[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                              nullptr};
        if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(args), environ) != 0) return false;
        close(fds[1]);
        char buffer[32] = {};
        ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        if (n <= 0) return false;
        display = ":" + std::to_string(std::atoi(buffer));
        return true;
    }
    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Draws the moving picture every 1/60 s until told to stop; `changes` gets the time each new
// picture started to be sent, read once the thread has ended.
void animate(const std::string& display, int width, int height, std::atomic<bool>& running,
             std::vector<uint64_t>& changes) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t win = xcb_generate_id(c);
    uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    auto fill = [&](uint32_t colour, int x, int y, int w, int h) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                          static_cast<uint16_t>(h)};
        xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    };
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; running; ++frame) {
        // A page of thin stripes, like text, with a bar sweeping across it every two seconds.
        changes.push_back(Clock::nowUs());
        fill(0xFFFFFF, 0, 0, width, height);
        for (int y = 40; y < height; y += 24) fill(0x303030 + (frame % 8), 60, y, width - 120, 3);
        int x = (width - 90) * (frame % 120) / 120;
        fill(0x007AFF, x, 70, 90, height - 110);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
    }
    xcb_disconnect(c);
}

struct Percentiles {
    double p50 = 0;
    double p90 = 0;
};

Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

bool parse(int argc, char** argv, Settings& s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        double value = std::atof(argv[i + 1]);
        if (name == "--seconds" && value > 0) {
            s.seconds = value;
        } else if (name == "--width" && value >= 64) {
            s.width = static_cast<int>(value) & ~1;
        } else if (name == "--height" && value >= 64) {
            s.height = static_cast<int>(value) & ~1;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

int run(const Settings& settings) {
    Xvfb xvfb;
    if (!xvfb.start(settings.width, settings.height)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    std::string error;
    auto capture = ScreenCapture::open(xvfb.display.c_str(), error);
    if (!capture) {
        std::fprintf(stderr, "no capture: %s\n", error.c_str());
        return 1;
    }
    DisplayRect bounds = capture->bounds();
    auto encoder = VideoEncoder::create(bounds.width, bounds.height, BitrateControl::kStart, 60);
    if (!encoder) {
        std::fprintf(stderr, "no encoder\n");
        return 1;
    }
    size_t bytes = 0;
    int encoded = 0;
    encoder->setOnEncoded([&](EncodedFrame frame) {
        bytes += frame.data.size();
        ++encoded;
    });
    ScreenScaler scaler;

    std::atomic<bool> running{true};
    std::vector<uint64_t> changes, grabs;
    std::thread animator(animate, xvfb.display, settings.width, settings.height, std::ref(running),
                         std::ref(changes));

    std::vector<double> grabMs, convertMs, encodeMs, sumMs;
    bool damaged = true;
    GrabSchedule schedule;
    uint64_t warmUpEnd = Clock::nowUs() + 1'000'000;
    uint64_t end = warmUpEnd + static_cast<uint64_t>(settings.seconds * 1e6);
    int measuredFrames = 0;
    size_t measuredBytes = 0;
    while (Clock::nowUs() < end) {
        uint64_t now = Clock::nowUs();
        uint64_t waitUs = damaged ? schedule.dueAt(now) - now : 50'000;
        pollfd p{capture->eventFd(), POLLIN, 0};
        timespec timeout{static_cast<time_t>(waitUs / 1'000'000), static_cast<long>(waitUs % 1'000'000 * 1000)};
        ppoll(&p, 1, &timeout, nullptr);
        auto events = capture->processEvents();
        if (events.lost) break;
        damaged = damaged || events.damaged;
        now = Clock::nowUs();
        if (!damaged || now < schedule.dueAt(now)) continue;
        damaged = false;
        schedule.grabbed(now);
        GrabbedImage image;
        uint64_t t0 = Clock::nowUs();
        if (!capture->grab(image, error)) break;
        uint64_t t1 = Clock::nowUs();
        auto picture = scaler.update(image, bounds.width, bounds.height);
        uint64_t t2 = Clock::nowUs();
        size_t before = bytes;
        if (picture && (image.whole || !image.changed.empty())) {
            encoder->encode(*picture, t0, false, &scaler.updatedRows());
        }
        uint64_t t3 = Clock::nowUs();
        if (t0 < warmUpEnd) continue;
        grabs.push_back(t0);
        grabMs.push_back((t1 - t0) / 1000.0);
        convertMs.push_back((t2 - t1) / 1000.0);
        encodeMs.push_back((t3 - t2) / 1000.0);
        sumMs.push_back((t3 - t0) / 1000.0);
        ++measuredFrames;
        measuredBytes += bytes - before;
    }
    running = false;
    animator.join();

    // Each measured change waits for the first grab that starts after it; a grab that takes two
    // changes has lost the first.
    std::vector<double> waitMs;
    int lost = 0;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i] < warmUpEnd) continue;
        auto grab = std::lower_bound(grabs.begin(), grabs.end(), changes[i]);
        if (grab == grabs.end()) break;
        waitMs.push_back((*grab - changes[i]) / 1000.0);
        if (i + 1 < changes.size() && changes[i + 1] <= *grab) ++lost;
    }

    auto line = [](const char* name, Percentiles p) {
        std::printf("%-8s p50 %6.2f ms   p90 %6.2f ms\n", name, p.p50, p.p90);
    };
    std::printf("%dx%d, %d conversion threads, %.0f s measured\n", bounds.width, bounds.height, scaler.threads(),
                settings.seconds);
    line("grab", percentiles(grabMs));
    line("convert", percentiles(convertMs));
    line("encode", percentiles(encodeMs));
    line("sum", percentiles(sumMs));
    line("waited", percentiles(waitMs));
    std::printf("frames   %.1f /s (%d of %zu changes lost)\n", measuredFrames / settings.seconds, lost, waitMs.size());
    std::printf("sent     %.2f Mbit/s\n", measuredBytes * 8.0 / settings.seconds / 1e6);
    return measuredFrames > 0 ? 0 : 1;
}

}  // namespace
}  // namespace pelix

int main(int argc, char** argv) {
    pelix::Settings settings;
    if (!pelix::parse(argc, argv, settings)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--width W] [--height H]\n", argv[0]);
        return 2;
    }
    return pelix::run(settings);
}
