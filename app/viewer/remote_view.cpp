#include "app/viewer/remote_view.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <bit>
#include <cmath>

namespace pelix {

uint32_t macFlags(Qt::KeyboardModifiers modifiers) {
    uint32_t flags = 0;
    if (modifiers & Qt::ShiftModifier) flags |= 0x20000;
    if (modifiers & Qt::ControlModifier) flags |= 0x40000;
    if (modifiers & Qt::AltModifier) flags |= 0x80000;
    if (modifiers & Qt::MetaModifier) flags |= 0x100000;
    if (modifiers & Qt::KeypadModifier) flags |= 0x200000;
    return flags;
}

RemoteView::RemoteView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::ArrowCursor);
}

QRectF RemoteView::videoRect() const {
    const QRectF bounds(QPointF(0, 0), QSizeF(size()));
    double w = videoSize_.width();
    double h = videoSize_.height();
    if (w <= 0 || h <= 0 || bounds.width() <= 0 || bounds.height() <= 0) return bounds;
    double s = std::min(bounds.height() / h, bounds.width() / w);
    return QRectF((bounds.width() - w * s) * 0.5, (bounds.height() - h * s) * 0.5, w * s, h * s);
}

void RemoteView::show(DisplayFrame frame) {
    if (frame.image.isNull()) return;
    if (QSizeF(frame.videoSize) != videoSize_ && !frame.videoSize.isEmpty()) videoSize_ = QSizeF(frame.videoSize);
    recent_.push_back(std::move(frame));
    while (recent_.size() > kKeptFrames) recent_.pop_front();
    // Painted now rather than at the next idle moment: the frame is on screen when this returns.
    repaint();
}

void RemoteView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF target = videoRect();
    const QImage* image = recent_.empty() ? nullptr : &recent_.back().image;
    // The bars, and the whole view before the first frame.
    QRegion bars(rect());
    if (image) bars -= target.toAlignedRect();
    for (const QRect& r : bars) painter.fillRect(r, Qt::black);
    if (!image) return;
    // Converted at the size it is drawn at, give or take the rounding of a pixel: copied as it is.
    const qreal dpr = devicePixelRatioF();
    const QSizeF device = target.size() * dpr;
    if (std::abs(image->width() - device.width()) <= 1 && std::abs(image->height() - device.height()) <= 1) {
        const QPointF corner(std::round(target.left() * dpr) / dpr, std::round(target.top() * dpr) / dpr);
        painter.drawImage(QRectF(corner, QSizeF(image->size()) / dpr), *image);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, *image);
}

std::pair<float, float> RemoteView::normalized(QPointF p) const {
    const QRectF r = videoRect();
    auto clamp = [](double v) { return static_cast<float>(v <= 0 ? 0.0 : v > 1 ? 1.0 : v); };
    return {clamp((p.x() - r.left()) / std::max(1.0, r.width())), clamp((p.y() - r.top()) / std::max(1.0, r.height()))};
}

uint8_t RemoteView::buttonNumber(Qt::MouseButton button) {
    auto bits = static_cast<uint32_t>(button);
    if (bits == 0) return 0;
    return static_cast<uint8_t>(std::min(31, std::countr_zero(bits)));
}

void RemoteView::emitEvent(InputEvent event, QPointF position, Qt::KeyboardModifiers modifiers) {
    if (!onInput) return;
    event.seq = 0;
    event.flags = macFlags(modifiers);
    std::tie(event.x, event.y) = normalized(position);
    onInput(event);
}

void RemoteView::press(QMouseEvent* e) {
    const auto* hints = QGuiApplication::styleHints();
    const QPointF pos = e->position();
    const bool again = e->button() == lastPress_.button && lastPress_.count > 0 &&
                       e->timestamp() >= lastPress_.timestamp &&
                       e->timestamp() - lastPress_.timestamp <= static_cast<quint64>(hints->mouseDoubleClickInterval()) &&
                       (pos - lastPress_.position).manhattanLength() <= hints->mouseDoubleClickDistance();
    lastPress_ = {e->button(), e->timestamp(), pos, again ? std::min(255, lastPress_.count + 1) : 1};
    if (e->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    InputEvent event;
    event.kind = InputEvent::Kind::mouseButton;
    event.button = buttonNumber(e->button());
    event.down = true;
    event.clickCount = static_cast<uint8_t>(lastPress_.count);
    emitEvent(event, pos, e->modifiers());
}

void RemoteView::mousePressEvent(QMouseEvent* e) { press(e); }

void RemoteView::mouseDoubleClickEvent(QMouseEvent* e) {
    // Qt follows the second press with a double-click event of the same moment; only a
    // double-click that stands in for a press is one.
    if (e->button() == lastPress_.button && e->timestamp() == lastPress_.timestamp) return;
    press(e);
}

void RemoteView::mouseReleaseEvent(QMouseEvent* e) {
    InputEvent event;
    event.kind = InputEvent::Kind::mouseButton;
    event.button = buttonNumber(e->button());
    event.down = false;
    event.clickCount = e->button() == lastPress_.button ? static_cast<uint8_t>(std::max(1, lastPress_.count)) : 1;
    emitEvent(event, e->position(), e->modifiers());
}

void RemoteView::mouseMoveEvent(QMouseEvent* e) {
    // Plain moves count only while the window is active; drags as they come.
    if (e->buttons() == Qt::NoButton && !isActiveWindow()) return;
    InputEvent event;
    event.kind = InputEvent::Kind::mouseMove;
    emitEvent(event, e->position(), e->modifiers());
}

void RemoteView::wheelEvent(QWheelEvent* e) {
    InputEvent event;
    event.kind = InputEvent::Kind::scroll;
    const QPoint pixels = e->pixelDelta();
    if (!pixels.isNull()) {
        event.precise = true;
        event.dx = static_cast<float>(pixels.x());
        event.dy = static_cast<float>(pixels.y());
    } else {
        // One notch of a wheel is 120 eighths of a degree, and one line.
        event.dx = static_cast<float>(e->angleDelta().x() / 120.0);
        event.dy = static_cast<float>(e->angleDelta().y() / 120.0);
    }
    switch (e->phase()) {
    case Qt::ScrollBegin: event.phase = 1; break;
    case Qt::ScrollUpdate: event.phase = 4; break;
    case Qt::ScrollEnd: event.phase = 8; break;
    case Qt::ScrollMomentum: event.momentum = 4; break;
    case Qt::NoScrollPhase: break;
    }
    emitEvent(event, e->position(), e->modifiers());
    e->accept();
}

void RemoteView::enterEvent(QEnterEvent* e) {
    mouseInside_ = true;
    applyCursor();
    QWidget::enterEvent(e);
}

void RemoteView::leaveEvent(QEvent* e) {
    mouseInside_ = false;
    QWidget::leaveEvent(e);
}

void RemoteView::setRemoteCursor(std::optional<QCursor> cursor) {
    remoteCursor_ = std::move(cursor);
    if (mouseInside_) applyCursor();
}

// The widget's own cursor is what X shows over it, so outside the view the window's arrow stands
// whatever the host's cursor is.
void RemoteView::applyCursor() { setCursor(remoteCursor_ ? *remoteCursor_ : QCursor(Qt::ArrowCursor)); }

}  // namespace pelix
