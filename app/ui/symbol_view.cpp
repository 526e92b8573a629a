/*
 * Shows a pictogram as a widget by handing name, rectangle and colour to paintSymbol on every
 * repaint, and builds plain-text labels whose colour is set through the palette.
 */
#include "app/ui/symbol_view.h"

#include "app/ui/symbols.h"

#include <QPainter>

namespace pelix::ui {

SymbolView::SymbolView(const QString& name, int side, const QColor& color, QWidget* parent)
    : QWidget(parent), name_(name), color_(color) {
    setFixedSize(side, side);
    // Mouse events pass through to the widget beneath, so a symbol laid on a button does not
    // swallow its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setSymbol(const QString& name, const QColor& color) {
    name_ = name;
    color_ = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintSymbol(p, name_, QRectF(rect()), color_);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette pal = widget->palette();
    // WindowText and Text are both set because different widget classes take their text colour
    // from different roles.
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    widget->setPalette(pal);
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setText(text);
    setTextColor(label, color);
    return label;
}

}  // namespace pelix::ui
