#include "app/ui/glass_icon_button.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QPainter>

namespace pelix::ui {

QString plainToolTip(const QString& text) {
    // Qt shows a tool tip as rich text when it looks like markup; escaped, it never does.
    if (text.isEmpty()) return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

GlassIconButton::GlassIconButton(const QString& symbol, const QString& help, std::function<void()> action,
                                 QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
    setFixedSize(30, 30);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setToolTip(plainToolTip(help));
    setAccessibleName(help);
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void GlassIconButton::setSymbol(const QString& symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

bool GlassIconButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return d.x() * d.x() + d.y() * d.y() <= 15.0 * 15.0;
}

void GlassIconButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void GlassIconButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void GlassIconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, 30, 30);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withAlpha(Qt::white, fillOpacity()));
    p.drawEllipse(r);
    p.setPen(QPen(Theme::withAlpha(Qt::white, 0.18), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
    paintSymbol(p, symbol_, QRectF(8, 8, 14, 14), Qt::white);
}

}  // namespace pelix::ui
