// The test pattern's frame clock: 60 frames a second on the dot, whatever the timer's
// whole-millisecond waits and lateness make of each single frame.
#include "app/app_test_support.h"
#include "app/test_pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>

namespace pelix {
namespace {

using namespace std::chrono_literals;
const TestPattern::Clock::time_point kPatternStart = TestPattern::Clock::time_point{} + 1h;

TEST(TestPatternSchedule, FramesAreWholeSixtiethsOfASecond) {
    const TestPattern::FrameSchedule schedule(kPatternStart);
    const struct {
        TestPattern::Clock::duration since;
        long long frame;
        std::chrono::milliseconds untilNext;
    } cases[] = {
        {-5ms, 0, 22ms},  // a clock read before the start
        {0ns, 0, 17ms},
        {16'666'666ns, 0, 1ms},
        {16'666'667ns, 1, 17ms},
        {33'333'333ns, 1, 1ms},
        {33'333'334ns, 2, 17ms},
        {50ms, 3, 17ms},
        {999ms, 59, 1ms},
        {1s, 60, 17ms},
        {2s - 1ns, 119, 1ms},
        {2s, 120, 17ms},
        {24h * 365 * 10, 60LL * 3600 * 24 * 365 * 10, 17ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(c.since).count());
        EXPECT_EQ(schedule.frameAt(kPatternStart + c.since), c.frame);
        EXPECT_EQ(schedule.untilNext(kPatternStart + c.since), c.untilNext);
    }
}

// The view needs the application object of the other application tests.
class TestPatternView : public AppTest {};

// The view's timer fired as a busy main thread fires it: each wait as the view asked for it and
// up to a few milliseconds late. Ten seconds hold exactly 600 frames, at most one per firing; a
// stall of a tenth of a second costs the frames it passed over, a firing that comes again before
// the next frame time adds none, and the schedule goes on from the stall.
TEST_F(TestPatternView, AdvancesSixtyTimesASecond) {
    TestPattern::Clock::time_point now = kPatternStart;
    PatternView view([&now] { return now; });
    EXPECT_EQ(view.frameNo(), 0);
    const std::chrono::milliseconds lateness[] = {0ms, 0ms, 1ms, 3ms, 0ms, 2ms, 1ms};
    int firings = 0;
    long long frame = 0;
    auto fire = [&] {
        ++firings;
        view.tick();
        EXPECT_LE(view.frameNo(), frame + 1) << "firing " << firings;
        frame = view.frameNo();
        // Never a wait past the next frame.
        EXPECT_LE(view.nextTickMs(), 17) << "firing " << firings;
    };
    while (true) {
        const auto next =
            now + std::chrono::milliseconds(view.nextTickMs()) + lateness[firings % std::size(lateness)];
        if (next > kPatternStart + 10s) break;
        now = next;
        fire();
    }
    now = kPatternStart + 10s;
    fire();
    EXPECT_EQ(view.frameNo(), 600);

    now += 100ms;
    view.tick();
    EXPECT_EQ(view.frameNo(), 601);
    EXPECT_EQ(view.nextTickMs(), 17);
    now += 5ms;
    view.tick();
    EXPECT_EQ(view.frameNo(), 601);
    now = kPatternStart + 10s + 100ms + 16'666'667ns;
    view.tick();
    EXPECT_EQ(view.frameNo(), 602);
}

}  // namespace
}  // namespace pelix
