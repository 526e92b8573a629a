#pragma once

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>

namespace pelix {

// The moving test pattern of "--test-pattern": a window whose blue bar sweeps across once every
// 120 frames under a line of sample text with the frame number, redrawn 60 times a second, for
// measuring latency and sharpness through a session. Lives on the main thread until the process
// ends.
namespace TestPattern {

using Clock = std::chrono::steady_clock;

// The pattern's frame clock: frame n is due n/60 s after the start, so the pattern advances
// exactly 60 times a second however early or late the timer that drives it fires (a timer counts
// whole milliseconds, and 1/60 s is not one).
class FrameSchedule {
public:
    static constexpr long long kFramesPerSecond = 60;

    explicit FrameSchedule(Clock::time_point start) : start_(start) {}
    // The number of frames due by `now`: whole sixtieths of a second since the start.
    long long frameAt(Clock::time_point now) const;
    // How long from `now` until the next frame is due, rounded up to the timer's whole
    // milliseconds (so that the timer never fires before it).
    std::chrono::milliseconds untilNext(Clock::time_point now) const;

private:
    Clock::time_point start_;
};

void show();

}  // namespace TestPattern

// The pattern's view. Its timer fires once per frame time of the schedule; each firing that
// reaches a new frame time adds 1 to the frame number, draws again and waits for the next frame
// time. `now` is the clock it reads (tests give their own).
class PatternView : public QWidget {
public:
    explicit PatternView(std::function<TestPattern::Clock::time_point()> now = &TestPattern::Clock::now);

    long long frameNo() const { return frameNo_; }
    // What the timer does when it fires.
    void tick();
    // The wait the timer is set to.
    int nextTickMs() const { return timer_.interval(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<TestPattern::Clock::time_point()> now_;
    TestPattern::FrameSchedule schedule_;
    QTimer timer_;
    long long frameNo_ = 0;
    long long dueSeen_ = 0;  // the schedule's frame at the last firing that drew
};

}  // namespace pelix
