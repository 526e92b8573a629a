// The scaler's update of its kept picture: converting only the rows a grab changed gives the same
// picture as converting the whole grab, at the same size and scaled (where the filter reaches
// beyond the changed rows), also for a process on one CPU, and a picture someone still holds is
// never written.
#include "streaming/screen_scaler.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <random>
#include <vector>

namespace pelix {
namespace {

struct UpdateCase {
    const char* name;
    int sourceWidth;
    int sourceHeight;
    int width;
    int height;
    std::vector<DisplayRect> changed;
    bool held = false;     // the previous picture is still held when the update comes
    bool oneCpu = false;   // the process may run on one CPU only
};

void noise(std::vector<uint8_t>& pixels, int stride, const DisplayRect& r, std::mt19937& random) {
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x * 4; x < (r.x + r.width) * 4; ++x) {
            pixels[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(random());
        }
    }
}

// The first plane and row where two pictures of one size differ, as text; empty when they are equal.
std::string difference(const Picture& a, const Picture& b) {
    for (int plane = 0; plane < a.planeCount(); ++plane) {
        for (int row = 0; row < a.planeRows(plane); ++row) {
            if (std::memcmp(a.plane(plane) + static_cast<size_t>(row) * a.stride(plane),
                            b.plane(plane) + static_cast<size_t>(row) * b.stride(plane), a.rowBytes(plane)) != 0) {
                return "plane " + std::to_string(plane) + " row " + std::to_string(row);
            }
        }
    }
    return "";
}

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ScreenScalerUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(ScreenScalerUpdate, EqualsAWholeConversion) {
    const UpdateCase& c = GetParam();
    std::mt19937 random(11);
    const int stride = c.sourceWidth * 4;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * c.sourceHeight);
    noise(pixels, stride, {0, 0, c.sourceWidth, c.sourceHeight}, random);

    // The scaler counts its threads from the CPUs this process may run on when it is made.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (c.oneCpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &all)) {
                CPU_SET(i, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    }
    ScreenScaler scaler;
    if (c.oneCpu) {
        EXPECT_EQ(scaler.threads(), 1);
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    }
    GrabbedImage image{pixels.data(), stride, c.sourceWidth, c.sourceHeight, true, {}};
    std::shared_ptr<Picture> first = scaler.update(image, c.width, c.height);
    ASSERT_TRUE(first);
    ScreenScaler reference;
    std::shared_ptr<Picture> before = reference.scale(pixels.data(), stride, c.sourceWidth, c.sourceHeight, c.width,
                                                      c.height);
    ASSERT_TRUE(before);
    EXPECT_EQ(difference(*first, *before), "");
    std::shared_ptr<Picture> kept = c.held ? first : nullptr;
    first.reset();

    for (const DisplayRect& r : c.changed) noise(pixels, stride, r, random);
    image.whole = false;
    image.changed = c.changed;
    std::shared_ptr<Picture> updated = scaler.update(image, c.width, c.height);
    ASSERT_TRUE(updated);
    std::shared_ptr<Picture> whole = reference.scale(pixels.data(), stride, c.sourceWidth, c.sourceHeight, c.width,
                                                     c.height);
    ASSERT_TRUE(whole);
    EXPECT_EQ(difference(*updated, *whole), "");
    if (kept) {
        EXPECT_NE(kept, updated);
        EXPECT_EQ(difference(*kept, *before), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenScalerUpdate,
    ::testing::Values(
        UpdateCase{"SameSizeOddRows", 1920, 1080, 1920, 1080, {{100, 101, 50, 3}}},
        UpdateCase{"SameSizeFirstAndLastRow", 1920, 1080, 1920, 1080, {{0, 0, 1920, 1}, {5, 1079, 10, 1}}},
        UpdateCase{"SameSizeApartAndOverlapping",
                   1920,
                   1080,
                   1920,
                   1080,
                   {{0, 10, 5, 5}, {0, 500, 5, 5}, {3, 502, 700, 40}, {1900, 1000, 20, 9}}},
        UpdateCase{"SameSizeWhilePreviousIsHeld", 1920, 1080, 1920, 1080, {{600, 333, 512, 512}}, true},
        UpdateCase{"SameSizeOnOneCpu", 1920, 1080, 1920, 1080, {{100, 101, 50, 3}, {0, 700, 9, 300}}, false, true},
        UpdateCase{"ScaledOnOneCpu", 1920, 1080, 1280, 720, {{300, 333, 10, 7}}, false, true},
        UpdateCase{"ScaledToTwoThirds", 1920, 1080, 1280, 720, {{300, 333, 10, 7}, {0, 0, 1920, 3}, {0, 1075, 100, 5}}},
        UpdateCase{
            "ScaledToTwoThirdsSingleRows", 1920, 1080, 1280, 720, {{0, 1, 1920, 1}, {0, 500, 1, 1}, {9, 717, 1, 1}}},
        UpdateCase{"ScaledByMoreThanTwo", 2880, 1864, 1000, 646, {{1000, 931, 1, 1}, {0, 1, 2880, 2}, {7, 1860, 3, 4}}},
        UpdateCase{"ScaledByMoreThanTwoWhilePreviousIsHeld", 2880, 1864, 1000, 646, {{100, 100, 900, 400}}, true},
        UpdateCase{
            "OddSourceToEvenPicture", 1921, 1081, 1920, 1080, {{1920, 1080, 1, 1}, {0, 540, 1921, 1}, {17, 3, 2, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelix
