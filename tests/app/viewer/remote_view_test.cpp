/*
 * Checks the widget that shows the host's picture, in three parts: geometry, painting, and input
 * with the cursor. A frame given to show sets the picture's shape, from which videoRect places it
 * between bars and normalized turns widget points into 0 to 1. The painting tests compare pixels
 * with images computed apart from the view, and partial repaints with whole ones. The input tests
 * send Qt events straight to the view and read what arrives at onInput. Tests that read the window
 * or depend on activation must let Qt's events run first.
 */
#include "app/viewer/remote_view.h"

#include "qt_pump.h"
#include "test_frames.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace pelix {
namespace {

// The picture has an eighth of the stated size, at least one pixel, which keeps the noise cheap:
// 1920x1080 comes with 240x135 pixels. This serves tests of geometry and input, which go by
// videoSize; the painting tests build frames whose two sizes agree.
DisplayFrame frameOf(int w, int h) {
    DisplayFrame frame;
    frame.picture = test::noisePicture(PixelFormat::nv12, std::max(1, w / 8), std::max(1, h / 8), 0, 1);
    frame.videoSize = QSize(w, h);
    return frame;
}

struct RectCase {
    QSize view;
    QSize video;  // empty: before the first frame
    QRectF expected;
};

TEST(RemoteView, VideoRectFitsThePictureBetweenBars) {
    // The smaller of the two scales wins and the rest is split evenly. For 1920x1080 in 1280x800
    // the scales are 0.667 and 0.741, so the picture is 1280x720 with (800 - 720) / 2 = 40 above
    // and below. Before any frame, 16:10 in 1000x1000 gives a height of 625 and bars of 187.5, so
    // the result must not be rounded to whole pixels.
    const std::vector<RectCase> cases = {
        {{1280, 800}, {}, {0, 0, 1280, 800}},                  // 16:10 before any frame
        {{1000, 1000}, {}, {0, 187.5, 1000, 625}},
        {{1280, 800}, {1920, 1080}, {0, 40, 1280, 720}},
        {{800, 1000}, {1920, 1080}, {0, 275, 800, 450}},
        {{2000, 1080}, {1920, 1080}, {40, 0, 1920, 1080}},
        {{0, 800}, {1920, 1080}, {0, 0, 0, 800}},              // no extent: the bounds
        {{1280, 0}, {}, {0, 0, 1280, 0}},
    };
    for (const auto& c : cases) {
        RemoteView view;
        view.resize(c.view);
        if (!c.video.isEmpty()) view.show(frameOf(c.video.width(), c.video.height()));
        EXPECT_EQ(view.videoRect(), c.expected) << c.view.width() << "x" << c.view.height();
    }
}

TEST(RemoteView, PositionsAreNormalisedAgainstThePicture) {
    RemoteView view;
    view.resize(1280, 800);
    view.show(frameOf(1920, 1080));
    struct Case {
        QPointF point;
        float x, y;
    };
    // The picture lies at (0, 40) and measures 1280x720. Point (320, 220) gives 320 / 1280 and
    // (220 - 40) / 720, both 0.25. Outside the picture each axis is clamped on its own, so (1400,
    // 790) becomes (1, 1).
    const std::vector<Case> cases = {
        {{640, 40}, 0.5f, 0.0f},     // top edge of the picture
        {{640, 400}, 0.5f, 0.5f},
        {{0, 760}, 0.0f, 1.0f},
        {{-30, 20}, 0.0f, 0.0f},     // over the bar above and left: the nearest edge
        {{1400, 790}, 1.0f, 1.0f},   // below the picture
        {{320, 220}, 0.25f, 0.25f},
    };
    for (const auto& c : cases) {
        auto [x, y] = view.normalized(c.point);
        EXPECT_FLOAT_EQ(x, c.x) << c.point.x() << "," << c.point.y();
        EXPECT_FLOAT_EQ(y, c.y) << c.point.x() << "," << c.point.y();
    }
    // A view of no extent divides by 1 instead.
    RemoteView empty;
    empty.resize(0, 0);
    auto [x, y] = empty.normalized({0.5, 0.25});
    EXPECT_FLOAT_EQ(x, 0.5f);
    EXPECT_FLOAT_EQ(y, 0.25f);
}

TEST(RemoteView, KeepsTheNewestThreeFramesAndTakesTheirShape) {
    RemoteView view;
    view.resize(1000, 1000);
    // The sizes are 100x50, 200x100, 300x150 and 400x250. The last one changes the shape from 2:1
    // to 16:10, so a rectangle still computed from an older frame would be 500 high instead of
    // 625.
    for (int i = 1; i <= 4; ++i) view.show(frameOf(100 * i, 50 * i + (i == 4 ? 50 : 0)));
    ASSERT_EQ(view.recent().size(), 3u);
    EXPECT_EQ(view.recent().front().videoSize, QSize(200, 100));
    EXPECT_EQ(view.videoSize(), QSizeF(400, 250));
    EXPECT_EQ(view.videoRect(), QRectF(0, 187.5, 1000, 625));
}

struct PaintedPartCase {
    const char* label;
    PixelFormat format;
    int width, height, pad;
    QImage::Format device;  // what the view paints into
    QRect asked;            // the part painted; empty: everything
};

// Painted from scratch into images of several formats (straight into them, or through a
// converted part where the format is not one of 32-bit pixels), the picture comes out as it is.
TEST(RemoteViewPaint, PaintsThePictureAsItIsForOddSizesAndStrides) {
    const std::vector<PaintedPartCase> cases = {
        {"odd size, padded rows", PixelFormat::nv12, 17, 9, 13, QImage::Format_RGB32, {}},
        {"into premultiplied ARGB", PixelFormat::nv12, 33, 35, 3, QImage::Format_ARGB32_Premultiplied, {}},
        {"into 24-bit RGB", PixelFormat::nv12, 33, 35, 3, QImage::Format_RGB888, {}},
        {"a part at an odd corner", PixelFormat::nv12, 33, 35, 3, QImage::Format_RGB32, {3, 5, 11, 7}},
        {"a part at an odd corner, 24-bit", PixelFormat::nv12, 33, 35, 3, QImage::Format_RGB888, {1, 1, 4, 4}},
        {"bgra", PixelFormat::bgra, 19, 7, 4, QImage::Format_RGB32, {}},
        {"one pixel", PixelFormat::nv12, 1, 1, 0, QImage::Format_RGB32, {}},
    };
    for (const auto& c : cases) {
        RemoteView view;
        // The view has the size of the picture, so nothing is scaled and pixels can be compared
        // one to one.
        view.resize(c.width, c.height);
        DisplayFrame frame;
        frame.picture = test::noisePicture(c.format, c.width, c.height, c.pad, 11);
        frame.videoSize = QSize(c.width, c.height);
        view.show(frame);
        QImage painted(c.width, c.height, c.device);
        // A colour that marks what the view left alone; the loop below looks for it outside the
        // part asked for.
        painted.fill(Qt::magenta);
        const QRect asked = c.asked.isEmpty() ? QRect(0, 0, c.width, c.height) : c.asked;
        // render places the top left of the region at the given offset. Passing the part's own
        // corner keeps image and picture coordinates the same, so both comparisons can use them
        // directly.
        view.render(&painted, asked.topLeft(), QRegion(asked), QWidget::DrawWindowBackground);
        const QImage expected = test::expectedImage(*frame.picture);
        auto wrong = test::firstDifference(painted, expected, asked);
        // The message reads the position through wrong, which is empty on success; that works
        // because gtest evaluates what is streamed only when the expectation fails.
        EXPECT_FALSE(wrong) << c.label << " at " << wrong->x() << "," << wrong->y();
        // Nothing outside the part asked for.
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                if (asked.contains(x, y)) continue;
                ASSERT_EQ(painted.pixel(x, y), QColor(Qt::magenta).rgb()) << c.label << " at " << x << "," << y;
            }
        }
    }
}

// A view on screen, fed frames as the decode queue prepares them: after each frame the window's
// contents equal the newest picture, although only what changed was painted.
TEST(RemoteViewPaint, RepaintingWhatChangedLeavesTheNewestPictureOnScreen) {
    RemoteView view;
    // The picture fills the view exactly, at whatever density the screen has.
    const QSize size(66, 40);
    // At a density of 2 the view is 33x20 units, which are 66x40 pixels on the screen.
    view.resize((QSizeF(size) / view.devicePixelRatioF()).toSize());
    // Named through QWidget because RemoteView's show, which takes a frame, hides the one that
    // makes the widget visible.
    view.QWidget::show();
    QApplication::processEvents();
    DisplayConverter converter;
    auto picture = test::noisePicture(PixelFormat::nv12, size.width(), size.height(), 6, 21);
    // Each step alters a copy. The converter compares with the picture it was given before and
    // frames carry pictures uncopied, so a change made in place would alter both sides and go
    // unnoticed.
    auto next = [&](const std::function<void(Picture&)>& change) {
        auto changed = test::copyOf(*picture);
        change(*changed);
        picture = changed;
        return picture;
    };
    // The chroma step hits pair 32, columns 64-65, in rows 38-39, the picture's last corner. The
    // block covers columns 5-25 and rows 9-26, so it crosses the band border at row 16. The last
    // step changes nothing and must leave the window as it was.
    const std::vector<std::pair<const char*, std::function<void(Picture&)>>> steps = {
        {"first frame", [](Picture&) {}},
        {"one luma pixel at odd coordinates", [](Picture& p) { p.plane(0)[17 * p.stride(0) + 33] ^= 0x55; }},
        {"chroma of the last column", [](Picture& p) { p.plane(1)[19 * p.stride(1) + 65] ^= 0x55; }},
        {"a block across two bands", [](Picture& p) {
             for (int y = 9; y < 27; ++y) std::fill_n(p.plane(0) + y * p.stride(0) + 5, 21, uint8_t(200));
         }},
        {"nothing", [](Picture&) {}},
    };
    for (const auto& [label, change] : steps) {
        view.show(converter.prepare(next(change)));
        // Painting has to be finished before the window's contents are read, so queued repaints
        // are run here.
        QApplication::processEvents();
        const QRect place = test::placeOf(view, size);
        // If the picture were not placed at its own size, it would be scaled and the comparison
        // below would mean nothing.
        ASSERT_EQ(place, QRect(QPoint(0, 0), size)) << label;
        auto wrong = test::firstDifference(test::windowContents(view).copy(place), test::expectedImage(*picture),
                                           QRect(QPoint(0, 0), size));
        EXPECT_FALSE(wrong) << label << " at " << wrong->x() << "," << wrong->y();
    }
}

// Drawn larger or smaller than it is, between bars: after each frame the window shows what a
// repaint of the whole view shows, and that is the picture scaled as libyuv scales it.
TEST(RemoteViewPaint, AScaledPictureRepaintedWhereItChangedMatchesAWholeRepaint) {
    // At a density of 1 the 66x40 picture is enlarged to the width of 101 with bars above and
    // below, reduced to the width of 40 with bars again above and below, and reduced to the height
    // of 17, where the scale is 17 / 40 and the bars stand at the sides.
    for (QSize viewSize : {QSize(101, 90), QSize(40, 37), QSize(33, 17)}) {
        RemoteView view;
        view.resize(viewSize);
        view.QWidget::show();
        QApplication::processEvents();
        const qreal dpr = view.devicePixelRatioF();
        // Renders the view into a fresh image of the screen's density. No earlier contents can
        // show through, which makes it the measure for the window that was painted piece by piece.
        auto repaintedWhole = [&] {
            QImage full((QSizeF(view.size()) * dpr).toSize(), QImage::Format_RGB32);
            full.setDevicePixelRatio(dpr);
            view.render(&full);
            return full;
        };
        DisplayConverter converter;
        auto picture = test::noisePicture(PixelFormat::nv12, 66, 40, 6, 8);
        const std::vector<QPoint> changes = {{0, 0}, {33, 17}, {65, 39}, {64, 1}, {10, 30}};
        // Round 0 shows the untouched picture, round i adds the change at i - 1. The changes add
        // up, so a spot left stale in one round is still seen in the later ones.
        for (size_t i = 0; i <= changes.size(); ++i) {
            if (i > 0) {
                auto changed = test::copyOf(*picture);
                const QPoint at = changes[i - 1];
                changed->plane(0)[at.y() * changed->stride(0) + at.x()] ^= 0x77;
                picture = changed;
            }
            view.show(converter.prepare(picture));
            QApplication::processEvents();
            const QImage full = repaintedWhole();
            // When scaled, one changed source pixel can affect several pixels of the view, also
            // across the edge of the changed region. A repaint that covers too little leaves old
            // pixels that differ here.
            auto wrong = test::firstDifference(test::windowContents(view), full, full.rect());
            EXPECT_FALSE(wrong) << viewSize.width() << "x" << viewSize.height() << " change " << i << " at "
                                << wrong->x() << "," << wrong->y();
        }
        // The whole repaint: black bars around the picture scaled into its place.
        const QRect place = test::placeOf(view, QSize(66, 40));
        const QImage full = repaintedWhole();
        // The rounds above compare the view only with itself; this compares it with a picture
        // scaled outside the view, so an error common to both ways of painting is found too.
        const QImage expected = test::expectedImage(*picture, place.size());
        auto wrong = test::firstDifference(full.copy(place), expected, expected.rect());
        EXPECT_FALSE(wrong) << viewSize.width() << "x" << viewSize.height() << " at " << wrong->x() << ","
                            << wrong->y();
        QRegion bars(full.rect());
        bars -= place;
        // What remains after taking out the picture's place falls into separate rectangles, and
        // one pixel of each is checked.
        for (const QRect& r : bars) EXPECT_EQ(full.pixel(r.topLeft()), QColor(Qt::black).rgb());
    }
}

class RemoteViewInput : public ::testing::Test {
protected:
    void SetUp() override {
        // With these sizes the picture lies at (0, 40) and measures 1280x720, so the default click
        // position (640, 400) is its centre. The view is never shown, and therefore not active, in
        // these tests.
        view.resize(1280, 800);
        view.show(frameOf(1920, 1080));
        view.onInput = [this](const InputEvent& e) { events.push_back(e); };
    }
    void mouse(QEvent::Type type, Qt::MouseButton button, QPointF at, quint64 time,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Qt reports the buttons held after the event: the pressed one for a press, none for a
        // release.
        Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, at, view.mapToGlobal(at), button, held, modifiers);
        // The timestamps are set by hand so that click counting depends on the numbers in the test
        // and not on how fast it runs.
        event.setTimestamp(time);
        QApplication::sendEvent(&view, &event);
    }
    void click(Qt::MouseButton button, quint64 time, QPointF at = {640, 400}) {
        mouse(QEvent::MouseButtonPress, button, at, time);
        mouse(QEvent::MouseButtonRelease, button, at, time + 5);
    }

    RemoteView view;
    std::vector<InputEvent> events;
};

TEST_F(RemoteViewInput, ButtonsBecomeButtonEventsAtTheirPosition) {
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, {640, 400}, 1000, Qt::ShiftModifier | Qt::ControlModifier);
    ASSERT_EQ(events.size(), 1u);
    const InputEvent& e = events[0];
    EXPECT_EQ(e.kind, InputEvent::Kind::mouseButton);
    EXPECT_EQ(e.seq, 0u);
    EXPECT_EQ(e.button, 0);
    EXPECT_TRUE(e.down);
    EXPECT_EQ(e.clickCount, 1);
    EXPECT_FLOAT_EQ(e.x, 0.5f);
    EXPECT_FLOAT_EQ(e.y, 0.5f);
    EXPECT_EQ(e.flags, 0x20000u | 0x40000u);

    struct Case {
        Qt::MouseButton button;
        uint8_t number;
    };
    // The extra buttons follow the first three: Back is Qt's extra button 1 and gets 3, Forward is
    // 2 and gets 4, and number 24 gets 26.
    for (auto c : std::vector<Case>{{Qt::LeftButton, 0}, {Qt::RightButton, 1}, {Qt::MiddleButton, 2},
                                    {Qt::BackButton, 3}, {Qt::ForwardButton, 4}, {Qt::ExtraButton24, 26}}) {
        EXPECT_EQ(RemoteView::buttonNumber(c.button), c.number);
    }
}

TEST_F(RemoteViewInput, ClicksAreCountedPastTwoWithinTheDoubleClickInterval) {
    // Taken from the platform, so the late click is late whatever the setting. The quick ones are
    // 100 ms apart and count together as long as the interval is not shorter than that.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    click(Qt::LeftButton, 1000);
    // Qt adds a double-click event to the second press; it must not count as a third click.
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, {640, 400}, 1100);
    mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, {640, 400}, 1100);
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {640, 400}, 1105);
    click(Qt::LeftButton, 1200);
    click(Qt::LeftButton, 1200 + interval + 50);   // too late: a new first click
    // This press comes 50 ms after the one before, well inside the interval, so the change of
    // button alone resets the count.
    click(Qt::RightButton, 1200 + interval + 100); // another button starts again
    std::vector<std::pair<bool, int>> seen;
    for (const auto& e : events) seen.push_back({e.down, e.clickCount});
    // Five clicks give ten events, so the double-click event adds none of its own, and each
    // release repeats the count of its press.
    const std::vector<std::pair<bool, int>> expected = {{true, 1}, {false, 1}, {true, 2}, {false, 2}, {true, 3},
                                                        {false, 3}, {true, 1}, {false, 1}, {true, 1}, {false, 1}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(events.back().button, 1);
}

// A wheel notch is one line along its own axis only; a touchpad's pixels keep their axes too.
TEST_F(RemoteViewInput, ScrollCarriesLinesOrPixelsAlongTheirOwnAxis) {
    struct Case {
        const char* what;
        QPoint pixels, angle;
        Qt::ScrollPhase phase;
        float dx, dy;
        bool precise;
        uint8_t eventPhase;
    };
    // Without pixels the angle is divided by 120, the amount of one notch: -240 gives -2 lines.
    // With pixels the angle is ignored, so (3, 7) is sent as it is despite the angle (24, 56), and
    // the event is marked precise.
    const Case cases[] = {
        {"two notches down", {}, {0, -240}, Qt::NoScrollPhase, 0, -2, false, 0},
        {"a notch up", {}, {0, 120}, Qt::NoScrollPhase, 0, 1, false, 0},
        {"a notch left", {}, {120, 0}, Qt::NoScrollPhase, 1, 0, false, 0},
        {"a notch right", {}, {-120, 0}, Qt::NoScrollPhase, -1, 0, false, 0},
        {"pixels on both axes", {3, 7}, {24, 56}, Qt::ScrollUpdate, 3, 7, true, 4},
        {"pixels sideways", {-5, 0}, {-40, 0}, Qt::ScrollUpdate, -5, 0, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        QWheelEvent wheel({640, 400}, view.mapToGlobal(QPointF(640, 400)), c.pixels, c.angle, Qt::NoButton,
                          Qt::NoModifier, c.phase, false);
        QApplication::sendEvent(&view, &wheel);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, InputEvent::Kind::scroll);
        EXPECT_FLOAT_EQ(events[0].dx, c.dx);
        EXPECT_FLOAT_EQ(events[0].dy, c.dy);
        EXPECT_EQ(events[0].precise, c.precise);
        EXPECT_EQ(events[0].phase, c.eventPhase);
    }
}

TEST_F(RemoteViewInput, MovesCountOnlyInTheActiveWindowButDragsAlways) {
    // The view's window is not active here.
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    EXPECT_TRUE(events.empty());
    // The same position as the move above, but with the left button held: that alone makes it
    // count. A drag that began in the view can thus be followed to its end. Its y of 10 is in the
    // bar above the picture, which starts at 40, so it is sent as 0.
    QMouseEvent drag(QEvent::MouseMove, QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &drag);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, InputEvent::Kind::mouseMove);
    EXPECT_FLOAT_EQ(events[0].y, 0.0f);
}

// The pointer stays over the view throughout; only the window's activation and the host's cursor
// change. A cross and a hand stand in for the host's cursor images.
TEST(RemoteViewCursor, TheHostsCursorShowsOnlyWhileTheWindowIsActive) {
    QWidget window;
    // The view is a child, so activation reaches it through its window and not as a state of its
    // own. The window also owns and deletes it.
    auto* view = new RemoteView(&window);
    window.resize(320, 200);
    view->resize(320, 200);
    QWidget other;
    other.resize(100, 100);
    window.show();
    other.show();
    // activateWindow is only a request to the window system. The events are run until the window
    // reports itself active, for 10 seconds at most.
    auto activate = [](QWidget& w) {
        w.activateWindow();
        return pumpUntil([&w] { return w.isActiveWindow(); }, std::chrono::seconds(10));
    };
    ASSERT_TRUE(activate(other)) << "the other window never became active";

    view->setRemoteCursor(QCursor(Qt::CrossCursor));
    // The enter event is sent by hand, so the test does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(160, 100), QPointF(160, 100), view->mapToGlobal(QPointF(160, 100)));
    QApplication::sendEvent(view, &enter);
    ASSERT_TRUE(view->mouseInside());
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor) << "entering the inactive window";

    ASSERT_TRUE(activate(window)) << "the viewer window never became active";
    EXPECT_EQ(view->cursor().shape(), Qt::CrossCursor) << "once the window is active";

    ASSERT_TRUE(activate(other)) << "the other window never became active again";
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor) << "once another window is active";
    // The new cursor must be kept without being shown: the arrow stays now, and the hand, not the
    // earlier cross, appears on the next activation.
    view->setRemoteCursor(QCursor(Qt::PointingHandCursor));
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor) << "a new host cursor while inactive";

    ASSERT_TRUE(activate(window)) << "the viewer window never became active again";
    EXPECT_EQ(view->cursor().shape(), Qt::PointingHandCursor) << "the newest host cursor once active";
    // The window is still active here, so the arrow now comes from the missing host cursor and not
    // from the activation.
    view->setRemoteCursor(std::nullopt);
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor) << "no host cursor";
}

}  // namespace
}  // namespace pelix
