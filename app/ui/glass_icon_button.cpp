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
    : HoverButton(Shape::round, parent), symbol_(symbol) {
    setFixedSize(30, 30);
    setHelp(help);
    onClick(std::move(action));
}

void GlassIconButton::setSymbol(const QString& symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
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
