// The X11 capture against a private Xvfb: after damage, the kept image equals the server's pixels
// of the captured area, whether the damaged rectangles touch, overlap, are many, or cross the edge
// of an output smaller than the root window; damage outside that output is no damage; damage
// around a change of the root's or the output's size gives a whole grab at the new bounds.
#include "platform/screen_capture.h"

#include "support/x_output.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace pelix {
namespace {

using namespace std::chrono_literals;

// A client of the test's display that paints rectangles of fresh noise straight onto the root
// window and reads the root's pixels back.
class Painter {
public:
    explicit Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    }
    ~Painter() { xcb_disconnect(c_); }
    xcb_connection_t* connection() { return c_; }

    void noise(const DisplayRect& r) {
        std::vector<uint8_t> pixels(static_cast<size_t>(r.width) * r.height * 4);
        for (auto& p : pixels) p = static_cast<uint8_t>(random_());
        // In bands, to stay within the request size of servers without big requests.
        const int rows = std::max(1, 65536 / r.width);
        for (int y = 0; y < r.height; y += rows) {
            const int h = std::min(rows, r.height - y);
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, static_cast<uint16_t>(r.width),
                          static_cast<uint16_t>(h), static_cast<int16_t>(r.x), static_cast<int16_t>(r.y + y), 0, 24,
                          static_cast<uint32_t>(r.width) * h * 4, pixels.data() + static_cast<size_t>(y) * r.width * 4);
        }
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // The first row of `image` (its pixels as X has them) that differs from the server's, or none.
    std::optional<int> firstDifferentRow(const GrabbedImage& image, const DisplayRect& bounds) {
        for (int y = 0; y < image.height; y += 64) {
            const int h = std::min(64, image.height - y);
            auto reply = xcb_get_image_reply(
                c_,
                xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<int16_t>(bounds.x),
                              static_cast<int16_t>(bounds.y + y), static_cast<uint16_t>(image.width),
                              static_cast<uint16_t>(h), ~0u),
                nullptr);
            if (!reply) return y;
            const uint8_t* server = xcb_get_image_data(reply);
            std::optional<int> differs;
            for (int row = 0; row < h && !differs; ++row) {
                const uint8_t* ours = image.pixels + static_cast<size_t>(y + row) * image.stride;
                const uint8_t* theirs = server + static_cast<size_t>(row) * image.width * 4;
                // The fourth byte of each pixel is unused.
                for (int x = 0; x < image.width; ++x) {
                    if (std::memcmp(ours + x * 4, theirs + x * 4, 3) != 0) {
                        differs = y + row;
                        break;
                    }
                }
            }
            std::free(reply);
            if (differs) return differs;
        }
        return std::nullopt;
    }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_gcontext_t gc_;
    std::mt19937 random_{7};
};

// Reads the capture's events until one says the captured area was damaged, or 20 s pass.
bool waitForDamage(ScreenCapture& capture, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (capture.processEvents().damaged) return true;
        pollfd p{capture.eventFd(), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return false;
}

// Grabs after each damage report until the grabbed image is the server's picture: the reports of
// a change of the display's layout may come in more than one batch, but once all are read the grab
// must match.
// The grabs' images go to `grabs`; false when a grab fails or 20 s pass without a match.
bool grabUntilEqual(ScreenCapture& capture, Painter& painter, std::vector<GrabbedImage>& grabs) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!waitForDamage(capture, attempt == 0 ? 20s : 1s)) return false;
        GrabbedImage image;
        std::string error;
        if (!capture.grab(image, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        grabs.push_back(image);
        if (!painter.firstDifferentRow(image, capture.bounds())) return true;
    }
    return false;
}

struct DamageCase {
    const char* name;
    std::optional<DisplayRect> output;  // the CRTC, when smaller than the root window
    std::vector<DisplayRect> painted;   // root-window pixels
};

std::vector<DisplayRect> glyphs() {
    std::vector<DisplayRect> rects;
    for (int i = 0; i < 60; ++i) rects.push_back({40 + i * 11, 700 + (i % 3), 9, 14});
    return rects;
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class X11ScreenCaptureDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(X11ScreenCaptureDamage, TheNextGrabHoldsTheScreensPixels) {
    const DamageCase& c = GetParam();
    XServer x;
    Painter painter(x.display());
    if (c.output) {
        ASSERT_TRUE(setXOutput(painter.connection(), c.output->x, c.output->y, c.output->width, c.output->height));
    }
    std::string error;
    auto capture = ScreenCapture::open(x.display().c_str(), error);
    ASSERT_TRUE(capture) << error;
    EXPECT_EQ(capture->bounds(), c.output.value_or(DisplayRect{0, 0, 1920, 1080}));
    // The first grab takes everything; the rest of the root gets noise too, which must not show.
    painter.noise({0, 0, 1920, 1080});
    std::vector<GrabbedImage> grabs;
    ASSERT_TRUE(grabUntilEqual(*capture, painter, grabs));
    EXPECT_TRUE(grabs.front().whole);

    // All painted before the grab: the first grab after the first report takes all of it.
    for (const DisplayRect& r : c.painted) painter.noise(r);
    ASSERT_TRUE(waitForDamage(*capture));
    GrabbedImage image;
    ASSERT_TRUE(capture->grab(image, error)) << error;
    EXPECT_EQ(painter.firstDifferentRow(image, capture->bounds()), std::nullopt);
    EXPECT_FALSE(image.whole);
    EXPECT_FALSE(image.changed.empty());
    for (const DisplayRect& r : image.changed) {
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= image.width &&
                    r.y + r.height <= image.height)
            << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, X11ScreenCaptureDamage,
    ::testing::Values(
        DamageCase{"Touching", std::nullopt, {{100, 100, 200, 50}, {300, 100, 120, 50}, {100, 150, 320, 30}}},
        DamageCase{"Overlapping", std::nullopt, {{500, 300, 300, 300}, {650, 450, 300, 300}, {700, 200, 60, 700}}},
        DamageCase{"ManyGlyphs", std::nullopt, glyphs()},
        DamageCase{"AtTheScreensCorners", std::nullopt, {{0, 0, 30, 20}, {1890, 1060, 30, 20}}},
        DamageCase{"CrossingTheOutputsEdges",
                   DisplayRect{100, 50, 800, 600},
                   {{50, 20, 200, 100}, {800, 600, 200, 100}, {0, 300, 1920, 20}, {1000, 800, 100, 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(X11ScreenCapture, AChangeOutsideTheCapturedOutputIsNoDamage) {
    XServer x;
    Painter painter(x.display());
    ASSERT_TRUE(setXOutput(painter.connection(), 100, 50, 800, 600));
    std::string error;
    auto capture = ScreenCapture::open(x.display().c_str(), error);
    ASSERT_TRUE(capture) << error;
    GrabbedImage image;
    ASSERT_TRUE(capture->grab(image, error)) << error;
    // Setting the output damaged the screen; that damage is read and grabbed first.
    capture->refreshBounds();
    capture->processEvents();
    ASSERT_TRUE(capture->grab(image, error)) << error;

    for (DisplayRect r : {DisplayRect{1000, 700, 200, 100}, DisplayRect{0, 0, 100, 1080},
                          DisplayRect{900, 50, 1, 600}}) {
        painter.noise(r);
    }
    // Reading the bounds waits for the server's replies, and with them every event it sent before.
    EXPECT_FALSE(capture->refreshBounds());
    EXPECT_FALSE(capture->processEvents().damaged);

    // One pixel inside is.
    painter.noise({899, 649, 1, 1});
    std::vector<GrabbedImage> grabs;
    ASSERT_TRUE(grabUntilEqual(*capture, painter, grabs));
}

// The root and its output shrink, then grow, with damage before and after each change: the grab
// after the change takes the whole area at the new bounds, also when it runs before the capture
// has read the change (the grab of the old area fails, and is tried again with the bounds read
// again, as the host does).
TEST(X11ScreenCapture, DamageAroundASizeChangeGrabsTheWholeNewArea) {
    XServer x;
    Painter painter(x.display());
    std::string error;
    auto capture = ScreenCapture::open(x.display().c_str(), error);
    ASSERT_TRUE(capture) << error;
    painter.noise({0, 0, 1920, 1080});
    std::vector<GrabbedImage> grabs;
    ASSERT_TRUE(grabUntilEqual(*capture, painter, grabs));

    struct Step {
        DisplayRect output;
        int rootWidth;
        int rootHeight;
        DisplayRect before;  // painted before the change
        bool readFirst;      // the capture reads the change before it grabs, else only the damage before it
    };
    for (const Step& step : {Step{{0, 0, 1280, 720}, 1280, 720, {10, 10, 300, 200}, true},
                             Step{{0, 0, 1600, 900}, 1600, 900, {10, 10, 300, 200}, true},
                             Step{{0, 0, 1024, 600}, 1024, 600, {1100, 650, 300, 200}, false}}) {
        SCOPED_TRACE(std::to_string(step.rootWidth) + "x" + std::to_string(step.rootHeight));
        painter.noise(step.before);
        if (!step.readFirst) {
            ASSERT_TRUE(waitForDamage(*capture));
        }
        const bool shrink = step.rootWidth < capture->bounds().width;
        // The output always fits on the root: it shrinks first, and the root grows first.
        auto setOutput = [&] {
            return setXOutput(painter.connection(), step.output.x, step.output.y, step.output.width,
                              step.output.height);
        };
        if (shrink) {
            ASSERT_TRUE(setOutput());
        }
        ASSERT_TRUE(setXRootSize(painter.connection(), step.rootWidth, step.rootHeight));
        if (!shrink) {
            ASSERT_TRUE(setOutput());
        }
        painter.noise({200, 100, 400, 300});
        if (!step.readFirst) {
            // The damage read before the change lies outside the new root: its grab fails.
            GrabbedImage early;
            EXPECT_FALSE(capture->grab(early, error));
            EXPECT_TRUE(capture->refreshBounds());
            ASSERT_TRUE(capture->grab(early, error)) << error;
            EXPECT_TRUE(early.whole);
            EXPECT_EQ(painter.firstDifferentRow(early, capture->bounds()), std::nullopt);
        }
        // The change's notice, read now or late, makes the next grab whole again.
        grabs.clear();
        ASSERT_TRUE(grabUntilEqual(*capture, painter, grabs));
        EXPECT_TRUE(grabs.front().whole);
        const GrabbedImage& image = grabs.back();
        EXPECT_EQ(capture->bounds(), step.output);
        EXPECT_EQ(image.width, step.output.width);
        EXPECT_EQ(image.height, step.output.height);
    }
}

}  // namespace
}  // namespace pelix
