/*
 * Sizes and paints a push button in one of four styles held in a variant. buttonLook turns style
 * and state into plain numbers, and look() feeds it the button's live state for paintEvent and
 * updateShadow. sizeHint and paintEvent measure the label with the same font, symbol size and gap,
 * so a change to one needs the same change in the other. The primary style's shadow is drawn by a
 * graphics effect rather than by paintEvent, so it is updated separately when the button is
 * enabled or disabled.
 */
#include "app/ui/styled_button.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace pelix::ui {

namespace {
// Merges several lambdas into one object with all their call operators, so that std::visit picks
// the one matching the style held. A style added to the variant without its own lambda then fails
// to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
}  // namespace

// Fields a branch does not name keep the defaults of ButtonLook. The soft style looks only at
// `pressed`, so it is drawn the same whether enabled or not.
ButtonLook buttonLook(const ButtonStyle& style, bool enabled, bool pressed, bool hovered) {
    return std::visit(
        Overloaded{
            [&](const PrimaryButtonStyle&) {
                return ButtonLook{.opacity = enabled ? 1.0 : 0.45,
                                  .pressOverlay = pressed ? 0.15 : 0.0,
                                  .brighten = hovered && enabled ? 0.04 : 0.0,
                                  .shadow = enabled ? 0.35 : 0.0};
            },
            [&](const SoftButtonStyle&) { return ButtonLook{.fill = pressed ? 0.14 : 0.07}; },
            [&](const GlassButtonStyle&) {
                // Pressed wins over hovered: 0.32 while down, 0.24 under the pointer, 0.15
                // otherwise. A disabled button does not react to the pointer.
                return ButtonLook{.opacity = enabled ? 1.0 : 0.6,
                                  .fill = pressed ? 0.32 : (hovered && enabled ? 0.24 : 0.15)};
            },
            [&](const SolidButtonStyle&) { return ButtonLook{.opacity = pressed ? 0.8 : 1.0}; },
        },
        style);
}

// The base class is initialised first, so `style` is still intact when the shape is chosen from
// it; only afterwards is it moved into style_.
StyledButton::StyledButton(ButtonStyle style, const QString& text, QWidget* parent)
    : HoverButton(std::holds_alternative<GlassButtonStyle>(style) || std::holds_alternative<SolidButtonStyle>(style)
                      ? Shape::round
                      : Shape::rectangle,
                  parent),
      style_(std::move(style)) {
    setText(text);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (std::holds_alternative<PrimaryButtonStyle>(style_)) {
        shadow_ = new QGraphicsDropShadowEffect(this);
        shadow_->setBlurRadius(12);
        shadow_->setOffset(0, 2);
        // The button takes ownership of the effect. Other styles get none, which is why
        // updateShadow tests the pointer.
        setGraphicsEffect(shadow_);
    }
    // changeEvent reports only later changes, so the first colour and strength are set here.
    updateShadow();
}

void StyledButton::setSymbol(const QString& name, bool trailing) {
    symbol_ = name;
    symbolTrailing_ = trailing;
    updateGeometry();
    update();
}

void StyledButton::setMinimumContentWidth(int pixels) {
    minimumContentWidth_ = pixels;
    // The minimum covers symbol and text only; sizeHint adds the margins on top of it.
    updateGeometry();
}

ButtonLook StyledButton::look() const { return buttonLook(style_, isEnabled(), isDown(), hovered()); }

QFont StyledButton::labelFont() const {
    return std::visit(Overloaded{
                          [](const PrimaryButtonStyle&) { return Theme::font(14, QFont::DemiBold); },
                          [](const SoftButtonStyle&) { return Theme::font(13, QFont::Medium); },
                          [](const GlassButtonStyle&) { return Theme::font(11.5, QFont::DemiBold); },
                          [](const SolidButtonStyle&) { return Theme::font(11.5, QFont::DemiBold); },
                      },
                      style_);
}

QColor StyledButton::labelColor() const {
    if (auto* solid = std::get_if<SolidButtonStyle>(&style_)) return solid->text;
    if (std::holds_alternative<SoftButtonStyle>(style_)) return palette().color(QPalette::WindowText);
    return Qt::white;
}

// Hides QWidget::height() inside this class: it gives the height the style asks for, not the
// current one. Painting uses rect() for the actual size.
double StyledButton::height() const {
    if (auto* solid = std::get_if<SolidButtonStyle>(&style_)) return solid->height;
    return std::holds_alternative<GlassButtonStyle>(style_) ? 28 : 38;
}

double StyledButton::margin() const {
    return std::visit(Overloaded{
                          [](const PrimaryButtonStyle&) { return 18.0; },
                          [](const SoftButtonStyle&) { return 14.0; },
                          [](const GlassButtonStyle&) { return 11.0; },
                          [](const SolidButtonStyle&) { return 10.0; },
                      },
                      style_);
}

QSize StyledButton::sizeHint() const {
    const QFontMetricsF metrics(labelFont());
    double content = metrics.horizontalAdvance(text());
    // The gap of 6 counts only between a symbol and a text. In the primary style, a text 50 wide
    // with a font height of 17 gives 50 + 15.3 + 6 = 71.3, plus margins of 36 makes 107.3, rounded
    // up to 108.
    if (!symbol_.isEmpty()) content += metrics.height() * 0.9 + (text().isEmpty() ? 0 : 6);
    content = std::max<double>(content, minimumContentWidth_);
    return QSize(int(std::ceil(content + 2 * margin())), int(std::ceil(height())));
}

void StyledButton::updateShadow() {
    if (!shadow_) return;
    shadow_->setColor(Theme::withAlpha(Theme::brand(), look().shadow));
    // At zero strength the effect is switched off altogether rather than drawn with a transparent
    // colour.
    shadow_->setEnabled(look().shadow > 0);
}

void StyledButton::changeEvent(QEvent* event) {
    // Of the button's states only `enabled` affects the shadow in buttonLook, so pressing and
    // hovering need no update here.
    if (event->type() == QEvent::EnabledChange) updateShadow();
    HoverButton::changeEvent(event);
}

void StyledButton::paintEvent(QPaintEvent*) {
    const ButtonLook lk = look();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Applies to everything painted below, so a dimmed button fades its label together with its
    // background.
    p.setOpacity(lk.opacity);
    const QRectF r = QRectF(rect());
    const bool capsule = std::holds_alternative<GlassButtonStyle>(style_) || std::holds_alternative<SolidButtonStyle>(style_);
    const double radius = capsule ? r.height() / 2 : 10;
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);

    std::visit(Overloaded{
                   [&](const PrimaryButtonStyle&) {
                       QLinearGradient g(r.topLeft(), r.bottomLeft());
                       g.setColorAt(0, Theme::brightened(Theme::brandLight(), lk.brighten));
                       g.setColorAt(1, Theme::brightened(Theme::brand(), lk.brighten));
                       p.fillPath(shape, g);
                   },
                   [&](const SoftButtonStyle&) { p.fillPath(shape, Theme::withAlpha(labelColor(), lk.fill)); },
                   [&](const GlassButtonStyle&) {
                       p.fillPath(shape, Theme::withAlpha(Qt::white, lk.fill));
                       p.setPen(QPen(Theme::withAlpha(Qt::white, 0.2), 1));
                       p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
                   },
                   [&](const SolidButtonStyle& s) { p.fillPath(shape, s.fill); },
               },
               style_);
    // Drawn after the fill but before the label, so pressing darkens the background and leaves the
    // text at full brightness.
    if (lk.pressOverlay > 0) p.fillPath(shape, Theme::withAlpha(Qt::black, lk.pressOverlay));

    // The label: symbol and text centred together.
    const QFont f = labelFont();
    const QFontMetricsF metrics(f);
    const double symbolSide = symbol_.isEmpty() ? 0 : metrics.height() * 0.9;
    const double gap = symbol_.isEmpty() || text().isEmpty() ? 0 : 6;
    const double textWidth = metrics.horizontalAdvance(text());
    const double total = symbolSide + gap + textWidth;
    // Centring on the label's own width keeps it in the middle when a minimum content width makes
    // the button wider than it needs.
    double x = r.center().x() - total / 2;
    const QColor color = labelColor();
    auto drawSymbol = [&](double at) {
        paintSymbol(p, symbol_, QRectF(at, r.center().y() - symbolSide / 2, symbolSide, symbolSide), color);
    };
    if (!symbol_.isEmpty() && !symbolTrailing_) {
        drawSymbol(x);
        x += symbolSide + gap;
    }
    p.setFont(f);
    p.setPen(color);
    // The extra pixel of width leaves room for rounding in the measured text width.
    p.drawText(QRectF(x, r.top(), textWidth + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               text());
    // x was not moved for a trailing symbol, so it still marks the start of the text.
    if (!symbol_.isEmpty() && symbolTrailing_) drawSymbol(x + textWidth + gap);
}

}  // namespace pelix::ui
