#pragma once

#include "core/wire/input_event.h"
#include "streaming/picture.h"

#include <QCursor>
#include <QImage>
#include <QRegion>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>

class QPainter;

namespace pelix {

// A decoded frame ready to paint: the picture, the pixel size of the picture the host sent, and
// what differs from the frame shown before it.
struct DisplayFrame {
    PictureRef picture;
    QSize videoSize;
    // In the picture's pixels; only read when `whole` is false.
    QRegion changed;
    // Everything is to be painted: the first frame, a new size, or nothing known about the change.
    bool whole = true;
};

// The picture and the mouse of the viewer window: paints the newest frame fitted into videoRect()
// between black bars, shows the host's cursor while the pointer is over it and its window is
// active (the arrow otherwise), and turns every local mouse movement, click and scroll over it
// into one InputEvent, its position normalised to 0...1 from the picture's top-left corner.
//
// Main thread only. It does not take the keyboard (the window's key monitor does). A new frame
// repaints only where it changed. Painting converts the picture's pixels straight into the
// window's paint buffer when the picture is drawn at its own size; drawn larger or smaller, the
// changed part is converted into a picture-sized RGB copy (`source_`), from which libyuv scales
// just the part asked for into the paint buffer.
class RemoteView : public QWidget {
public:
    static constexpr size_t kKeptFrames = 3;

    explicit RemoteView(QWidget* parent = nullptr);

    // The area in which the picture is drawn: the largest rectangle of the picture's shape centred
    // in the view; the whole view when either has no extent.
    QRectF videoRect() const;
    // Shows one frame; the shape follows its videoSize.
    void show(DisplayFrame frame);
    QSizeF videoSize() const { return videoSize_; }
    const std::deque<DisplayFrame>& recent() const { return recent_; }

    std::function<void(const InputEvent&)> onInput;

    // The host's cursor; none means the arrow.
    void setRemoteCursor(std::optional<QCursor> cursor);
    const std::optional<QCursor>& remoteCursor() const { return remoteCursor_; }
    bool mouseInside() const { return mouseInside_; }

    // A point of the view as the host's picture position, each axis clamped into 0...1.
    std::pair<float, float> normalized(QPointF point) const;
    // Button numbers on the wire: 0 left, 1 right, 2 middle, then the others, at most 31.
    static uint8_t buttonNumber(Qt::MouseButton button);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // Where the newest picture lies in the view, in device pixels, and whether it is drawn at its
    // own size (give or take the rounding of a pixel) or scaled.
    struct Placement {
        QRect device;
        bool scaled = false;
    };
    Placement placement() const;
    // The view's part in which a change of the picture's part `changed` shows.
    QRect changedArea(const Placement& placement, QRect changed) const;
    void paintPicture(QPainter& painter, const QRegion& region);
    void updateSource();
    void press(QMouseEvent* event);
    void emitEvent(InputEvent event, QPointF position, Qt::KeyboardModifiers modifiers);
    void applyCursor();

    QSizeF videoSize_{16, 10};
    std::optional<QCursor> remoteCursor_;
    bool mouseInside_ = false;
    std::deque<DisplayFrame> recent_;
    // The newest picture in RGB, for scaling; where it still shows older pictures.
    QImage source_;
    QRegion sourceStale_;

    // Click counting with the platform's double-click interval and distance: X11 reports only
    // single and double clicks.
    struct LastPress {
        Qt::MouseButton button = Qt::NoButton;
        quint64 timestamp = 0;
        QPointF position;
        int count = 0;
    } lastPress_;
};

// The modifier flags of the wire (Caps Lock 0x10000, Shift 0x20000, Control 0x40000, Option
// 0x80000, Command 0x100000, numeric pad 0x200000) for Qt's modifiers: Ctrl is Control, Alt is
// Option, Super (Qt's Meta on X11) is Command.
uint32_t macFlags(Qt::KeyboardModifiers modifiers);

}  // namespace pelix
