#pragma once

#include "core/wire/input_event.h"

#include <QCursor>
#include <QImage>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>

namespace pelix {

// A decoded frame ready to paint: its RGB image, already converted (and possibly scaled) off the
// main thread, and the pixel size of the picture the host sent.
struct DisplayFrame {
    QImage image;
    QSize videoSize;
};

// The picture and the mouse of the viewer window: paints the newest frame fitted into videoRect()
// between black bars, shows the host's cursor while the pointer is over it, and turns every local
// mouse movement, click and scroll over it into one InputEvent, its position normalised to 0...1
// from the picture's top-left corner.
//
// Main thread only. It does not take the keyboard (the window's key monitor does) and never copies
// or converts pixels: frames arrive as RGB images, and painting scales them only while their size
// lags behind a resize.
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
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void press(QMouseEvent* event);
    void emitEvent(InputEvent event, QPointF position, Qt::KeyboardModifiers modifiers);
    void applyCursor();

    QSizeF videoSize_{16, 10};
    std::optional<QCursor> remoteCursor_;
    bool mouseInside_ = false;
    std::deque<DisplayFrame> recent_;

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
