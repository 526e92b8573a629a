#include "app/viewer/remote_view.h"

#include "app/viewer/display_converter.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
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
    if (!frame.picture) return;
    const QSizeF shape = frame.videoSize.isEmpty() ? videoSize_ : QSizeF(frame.videoSize);
    const bool sameSize = !recent_.empty() && recent_.back().picture->width() == frame.picture->width() &&
                          recent_.back().picture->height() == frame.picture->height();
    const bool whole = frame.whole || !sameSize || shape != videoSize_;
    videoSize_ = shape;
    const QRegion changed = whole ? QRegion() : frame.changed;
    recent_.push_back(std::move(frame));
    while (recent_.size() > kKeptFrames) recent_.pop_front();
    scaledSourceOf_.reset();
    // Painted now rather than at the next idle moment: the frame is on screen when this returns.
    const auto placement = devicePlacement();
    if (whole || !placement) {
        repaint();
        return;
    }
    QRegion dirty;
    const qreal dpr = devicePixelRatioF();
    for (const QRect& r : changed) {
        const QRect device = r.translated(placement->topLeft());
        dirty += QRectF(QPointF(device.topLeft()) / dpr, QSizeF(device.size()) / dpr).toAlignedRect();
    }
    if (!dirty.isEmpty()) repaint(dirty);
}

std::optional<QRect> RemoteView::devicePlacement() const {
    if (recent_.empty()) return std::nullopt;
    const Picture& picture = *recent_.back().picture;
    const QRectF target = videoRect();
    const qreal dpr = devicePixelRatioF();
    const QSizeF device = target.size() * dpr;
    if (std::abs(picture.width() - device.width()) > 1 || std::abs(picture.height() - device.height()) > 1) {
        return std::nullopt;
    }
    const QPoint corner(static_cast<int>(std::lround(target.left() * dpr)),
                        static_cast<int>(std::lround(target.top() * dpr)));
    return QRect(corner, QSize(picture.width(), picture.height()));
}

void RemoteView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRegion asked = event->region();
    const DisplayFrame* frame = recent_.empty() ? nullptr : &recent_.back();
    // The bars, and the whole view before the first frame.
    QRegion bars = asked;
    if (frame) {
        const auto placement = devicePlacement();
        const qreal dpr = devicePixelRatioF();
        bars -= placement ? QRectF(QPointF(placement->topLeft()) / dpr, QSizeF(placement->size()) / dpr).toRect()
                          : videoRect().toAlignedRect();
    }
    for (const QRect& r : bars) painter.fillRect(r, Qt::black);
    if (frame) paintPicture(painter, asked);
}

void RemoteView::paintPicture(QPainter& painter, const QRegion& region) {
    const Picture& picture = *recent_.back().picture;
    const auto placement = devicePlacement();
    if (!placement) {
        // Its size lags behind a resize: scaled here until the next frame comes at the new size.
        if (scaledSourceOf_ != recent_.back().picture) {
            scaledSource_ = DisplayConverter::toImage(picture);
            scaledSourceOf_ = recent_.back().picture;
        }
        if (scaledSource_.isNull()) return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(videoRect(), scaledSource_);
        return;
    }
    const qreal dpr = devicePixelRatioF();
    // The paint buffer itself when it is an image of 32-bit opaque-compatible pixels that the
    // painter reaches by a plain offset (the window's backing store on X11 and offscreen).
    QImage* buffer = nullptr;
    QPoint offset;
    QPaintEngine* engine = painter.paintEngine();
    const QTransform toDevice = painter.deviceTransform();
    if (engine && engine->type() == QPaintEngine::Raster && engine->paintDevice() &&
        engine->paintDevice()->devType() == QInternal::Image && toDevice.type() <= QTransform::TxScale &&
        qFuzzyCompare(toDevice.m11(), dpr) && qFuzzyCompare(toDevice.m22(), dpr) &&
        toDevice.dx() == std::round(toDevice.dx()) && toDevice.dy() == std::round(toDevice.dy())) {
        auto* image = static_cast<QImage*>(engine->paintDevice());
        const auto format = image->format();
        if (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
            format == QImage::Format_ARGB32_Premultiplied) {
            buffer = image;
            offset = QPoint(static_cast<int>(toDevice.dx()), static_cast<int>(toDevice.dy()));
        }
    }
    for (const QRect& asked : region) {
        // The asked part of the picture, in its own pixels.
        const QRect device =
            QRectF(QPointF(asked.topLeft()) * dpr, QSizeF(asked.size()) * dpr).toAlignedRect() & *placement;
        if (device.isEmpty()) continue;
        const QRect source = device.translated(-placement->topLeft());
        const QRect into = device.translated(offset);
        if (buffer && buffer->rect().contains(into)) {
            uint8_t* out = buffer->bits() + static_cast<ptrdiff_t>(into.y()) * buffer->bytesPerLine() + into.x() * 4;
            DisplayConverter::convert(picture, source, out, buffer->bytesPerLine());
            continue;
        }
        QImage part(source.size(), QImage::Format_RGB32);
        if (part.isNull() || !DisplayConverter::convert(picture, source, part.bits(), part.bytesPerLine())) continue;
        part.setDevicePixelRatio(dpr);
        painter.drawImage(QPointF(device.topLeft()) / dpr, part);
    }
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
