#include "app/test_pattern.h"

#include <QFont>
#include <QPainter>

#include <algorithm>

namespace pelix {

namespace {

using std::chrono::nanoseconds;
constexpr long long kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

long long TestPattern::FrameSchedule::frameAt(Clock::time_point now) const {
    const long long ns = std::chrono::duration_cast<nanoseconds>(now - start_).count();
    if (ns <= 0) return 0;
    // Whole seconds first: the product of a long run's nanoseconds and 60 would not fit.
    return ns / kNanosecondsPerSecond * kFramesPerSecond + ns % kNanosecondsPerSecond * kFramesPerSecond / kNanosecondsPerSecond;
}

std::chrono::milliseconds TestPattern::FrameSchedule::untilNext(Clock::time_point now) const {
    const long long next = frameAt(now) + 1;
    // The first nanosecond at which frameAt reaches `next`.
    const long long dueNs = next / kFramesPerSecond * kNanosecondsPerSecond +
                            (next % kFramesPerSecond * kNanosecondsPerSecond + kFramesPerSecond - 1) / kFramesPerSecond;
    const Clock::time_point due = start_ + std::chrono::duration_cast<Clock::duration>(nanoseconds(dueNs));
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(due - now));
}

PatternView::PatternView(std::function<TestPattern::Clock::time_point()> now)
    : now_(std::move(now)), schedule_(now_()) {
    setWindowTitle(QString::fromUtf8("Pelix Remote — mẫu thử chuyển động"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setFixedSize(760, 440);
    move(80, 160);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_.start(schedule_.untilNext(now_()));
}

void PatternView::tick() {
    // One frame for each firing that reaches a new frame time; the times a stall passed over are
    // skipped, not made up, as a repeating timer skips the firings it missed.
    const long long due = schedule_.frameAt(now_());
    if (due > dueSeen_) {
        dueSeen_ = due;
        ++frameNo_;
        update();
    }
    timer_.start(schedule_.untilNext(now_()));
}

void PatternView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width();
    const int h = height();
    p.fillRect(rect(), Qt::white);
    // Drawn with the origin at the top left: the bar spans y 70 … h − 40 from the top.
    double x = (w - 90) * ((frameNo_ % 120) / 120.0);
    p.fillRect(QRectF(x, 70, 90, h - 110), QColor(0, 122, 255));
    QFont font;
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QPointF(16, 44),
               QString::fromUtf8("Khung ") + QString::number(frameNo_) +
                   QString::fromUtf8(" — chữ mẫu để thử độ nét: Điều khiển máy từ xa Pelix Remote"));
}

void TestPattern::show() {
    // Lives until the process ends, like the window it stands for.
    static PatternView* view = nullptr;
    if (view) return;
    view = new PatternView();
    view->show();
    view->raise();
    view->activateWindow();
}

}  // namespace pelix
