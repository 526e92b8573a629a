#include "app/viewer/remote_view.h"

#include "app/viewer/display_converter.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace pelix {

namespace {

// A rectangle of device pixels in the view's own coordinates, and the device pixels a rectangle
// of the view's coordinates touches.
QRectF logicalOf(QRect device, qreal dpr) {
    return QRectF(QPointF(device.topLeft()) / dpr, QSizeF(device.size()) / dpr);
}
QRect deviceOf(QRect logical, qreal dpr) {
    return QRectF(QPointF(logical.topLeft()) * dpr, QSizeF(logical.size()) * dpr).toAlignedRect();
}

uint8_t* pixelAt(QImage& image, QPoint at) {
    return image.bits() + static_cast<ptrdiff_t>(at.y()) * image.bytesPerLine() + at.x() * 4;
}

}  // namespace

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
    const QRect all(0, 0, frame.picture->width(), frame.picture->height());
    sourceStale_ = whole ? QRegion(all) : sourceStale_ + changed;
    // While nothing paints (a hidden window), the parts pile up; past a few, their outline will do.
    if (sourceStale_.rectCount() > 64) sourceStale_ = sourceStale_.boundingRect();
    recent_.push_back(std::move(frame));
    while (recent_.size() > kKeptFrames) recent_.pop_front();
    const Placement where = placement();
    // Drawn at its own size, the picture needs no copy: the one there was is let go, and made anew
    // should the picture be scaled again.
    if (!where.scaled) {
        source_ = QImage();
        sourceStale_ = QRegion(all);
    }
    // Painted now rather than at the next idle moment: the frame is on screen when this returns.
    if (whole) {
        repaint();
        return;
    }
    QRegion dirty;
    for (const QRect& r : changed) dirty += changedArea(where, r);
    if (!dirty.isEmpty()) repaint(dirty);
}

RemoteView::Placement RemoteView::placement() const {
    Placement where;
    if (recent_.empty()) return where;
    const Picture& picture = *recent_.back().picture;
    const QRectF target = videoRect();
    const qreal dpr = devicePixelRatioF();
    const QPoint corner(static_cast<int>(std::lround(target.left() * dpr)),
                        static_cast<int>(std::lround(target.top() * dpr)));
    const QSize device(static_cast<int>(std::lround(target.width() * dpr)),
                       static_cast<int>(std::lround(target.height() * dpr)));
    where.scaled = std::abs(picture.width() - device.width()) > 1 || std::abs(picture.height() - device.height()) > 1;
    where.device = QRect(corner, where.scaled ? device : QSize(picture.width(), picture.height()));
    return where;
}

QRect RemoteView::changedArea(const Placement& where, QRect changed) const {
    QRect device = changed.translated(where.device.topLeft());
    if (where.scaled && !recent_.empty()) {
        // A scaled pixel blends its source pixel's neighbours, two on each side when libyuv
        // shrinks by a whole factor: so the change reaches that far, and a pixel further.
        const double sx = double(where.device.width()) / recent_.back().picture->width();
        const double sy = double(where.device.height()) / recent_.back().picture->height();
        device = QRect(QPoint(static_cast<int>(std::floor((changed.left() - 2) * sx)) - 1,
                              static_cast<int>(std::floor((changed.top() - 2) * sy)) - 1),
                       QPoint(static_cast<int>(std::ceil((changed.right() + 3) * sx)) + 1,
                              static_cast<int>(std::ceil((changed.bottom() + 3) * sy)) + 1))
                     .translated(where.device.topLeft()) &
                 where.device;
    }
    return logicalOf(device, devicePixelRatioF()).toAlignedRect();
}

void RemoteView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRegion asked = event->region();
    // The bars, and the whole view before the first frame. Where the picture's edge falls inside
    // a point (a fraction of one at higher densities), the bar paints that point and the picture
    // then paints over its part.
    QRegion bars = asked;
    if (!recent_.empty()) {
        const QRectF place = logicalOf(placement().device, devicePixelRatioF());
        bars -= QRect(QPoint(static_cast<int>(std::ceil(place.left())), static_cast<int>(std::ceil(place.top()))),
                      QPoint(static_cast<int>(std::floor(place.right())) - 1,
                             static_cast<int>(std::floor(place.bottom())) - 1));
    }
    for (const QRect& r : bars) painter.fillRect(r, Qt::black);
    if (!recent_.empty()) paintPicture(painter, asked);
}

// Brings the picture-sized RGB copy up to the newest picture where it lags.
void RemoteView::updateSource() {
    const Picture& picture = *recent_.back().picture;
    if (source_.size() != QSize(picture.width(), picture.height())) {
        source_ = QImage(picture.width(), picture.height(), QImage::Format_RGB32);
        sourceStale_ = QRegion(source_.rect());
    }
    if (source_.isNull()) return;
    for (const QRect& r : sourceStale_) {
        const QRect part = r & source_.rect();
        if (part.isEmpty()) continue;
        DisplayConverter::convert(picture, part, pixelAt(source_, part.topLeft()), source_.bytesPerLine());
    }
    sourceStale_ = QRegion();
}

void RemoteView::paintPicture(QPainter& painter, const QRegion& region) {
    const Picture& picture = *recent_.back().picture;
    const Placement where = placement();
    const qreal dpr = devicePixelRatioF();
    // The paint buffer itself when it is an image of 32-bit pixels that the painter reaches by a
    // plain offset (the window's backing store on X11 and offscreen), and the picture's whole
    // place lies in it.
    QImage* buffer = nullptr;
    QPoint offset;
    QPaintEngine* engine = painter.paintEngine();
    const QTransform transform = painter.deviceTransform();
    if (engine && engine->type() == QPaintEngine::Raster && engine->paintDevice() &&
        engine->paintDevice()->devType() == QInternal::Image && transform.type() <= QTransform::TxScale &&
        qFuzzyCompare(transform.m11(), dpr) && qFuzzyCompare(transform.m22(), dpr) &&
        transform.dx() == std::round(transform.dx()) && transform.dy() == std::round(transform.dy())) {
        auto* image = static_cast<QImage*>(engine->paintDevice());
        const auto format = image->format();
        offset = QPoint(static_cast<int>(transform.dx()), static_cast<int>(transform.dy()));
        if ((format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
             format == QImage::Format_ARGB32_Premultiplied) &&
            image->rect().contains(where.device.translated(offset))) {
            buffer = image;
        }
    }
    if (where.scaled) {
        updateSource();
        if (source_.isNull()) return;
        if (!buffer) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(logicalOf(where.device, dpr), source_);
            return;
        }
    }
    const QRect into = where.device.translated(offset);
    for (const QRect& asked : region) {
        // The asked part of the picture's place, relative to that place.
        const QRect part = (deviceOf(asked, dpr) & where.device).translated(-where.device.topLeft());
        if (part.isEmpty()) continue;
        if (where.scaled) {
            // libyuv scales the clipped part exactly as it would scale the whole.
            libyuv::ARGBScaleClip(source_.constBits(), static_cast<int>(source_.bytesPerLine()), source_.width(),
                                  source_.height(), pixelAt(*buffer, into.topLeft()),
                                  static_cast<int>(buffer->bytesPerLine()), into.width(), into.height(), part.x(),
                                  part.y(), part.width(), part.height(), libyuv::kFilterBilinear);
            continue;
        }
        if (buffer) {
            DisplayConverter::convert(picture, part, pixelAt(*buffer, into.topLeft() + part.topLeft()),
                                      buffer->bytesPerLine());
            continue;
        }
        QImage converted(part.size(), QImage::Format_RGB32);
        if (converted.isNull() ||
            !DisplayConverter::convert(picture, part, converted.bits(), converted.bytesPerLine())) {
            continue;
        }
        converted.setDevicePixelRatio(dpr);
        painter.drawImage(QPointF(part.translated(where.device.topLeft()).topLeft()) / dpr, converted);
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

bool RemoteView::event(QEvent* e) {
    // The window's activation reaches its visible children as these two.
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate) applyCursor();
    return QWidget::event(e);
}

void RemoteView::setRemoteCursor(std::optional<QCursor> cursor) {
    remoteCursor_ = std::move(cursor);
    if (mouseInside_) applyCursor();
}

// The widget's own cursor is what X shows over it, so outside the view the window's arrow stands
// whatever the host's cursor is. The host's cursor belongs to the window the user works in: over
// an inactive window the pointer keeps the arrow, as it does over any other window.
void RemoteView::applyCursor() {
    setCursor(remoteCursor_ && isActiveWindow() ? *remoteCursor_ : QCursor(Qt::ArrowCursor));
}

}  // namespace pelix
