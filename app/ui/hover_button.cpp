#include "app/ui/hover_button.h"

#include "app/ui/glass_icon_button.h"

#include <QPainterPath>

namespace pelix::ui {

HoverButton::HoverButton(Shape shape, QWidget* parent) : QAbstractButton(parent), shape_(shape) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void HoverButton::setHelp(const QString& help) {
    help_ = help;
    setToolTip(plainToolTip(help));
    setAccessibleName(help);
}

void HoverButton::onClick(std::function<void()> action) {
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

bool HoverButton::hitButton(const QPoint& pos) const {
    if (shape_ == Shape::rectangle) return rect().contains(pos);
    const QRectF r(rect());
    const double radius = std::min(r.width(), r.height()) / 2;
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    return shape.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void HoverButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void HoverButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace pelix::ui
