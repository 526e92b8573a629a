#pragma once

#include "app/ui/hover_button.h"
#include <QColor>
#include <QString>

#include <variant>

class QGraphicsDropShadowEffect;

namespace pelix::ui {

// The four looks of the application's buttons. Each is a value; a StyledButton draws one of them.
struct PrimaryButtonStyle {};  // the main call to action: blue gradient, white label, shadow
struct SoftButtonStyle {};     // a secondary action beside a primary one
struct GlassButtonStyle {};    // small pills on the blue panels
struct SolidButtonStyle {      // compact coloured capsules of the cards and call-outs
    QColor fill;
    QColor text;
    double height = 26;
};
using ButtonStyle = std::variant<PrimaryButtonStyle, SoftButtonStyle, GlassButtonStyle, SolidButtonStyle>;

// What a style draws in one state of its button, as opacities (0...1).
struct ButtonLook {
    double opacity = 1;       // the whole button
    double pressOverlay = 0;  // black laid over the background
    double brighten = 0;      // added to every colour component
    double shadow = 0;        // the drop shadow's opacity
    double fill = 0;          // the background's opacity where the style has a translucent one

    bool operator==(const ButtonLook&) const = default;
};
ButtonLook buttonLook(const ButtonStyle& style, bool enabled, bool pressed, bool hovered);

// A push button drawn in one of the styles above: its label is the text, with an optional symbol
// before it (or after it, for "Kết nối →"). The text is drawn as it stands: "&" is no mnemonic and
// nothing in it is markup. It takes no keyboard focus unless asked to.
class StyledButton : public HoverButton {
    Q_OBJECT
public:
    StyledButton(ButtonStyle style, const QString& text, QWidget* parent = nullptr);

    void setSymbol(const QString& name, bool trailing = false);
    void setMinimumContentWidth(int pixels);
    const ButtonStyle& style() const { return style_; }
    ButtonLook look() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    QFont labelFont() const;
    QColor labelColor() const;
    double height() const;
    double margin() const;
    void updateShadow();

    ButtonStyle style_;
    QString symbol_;
    bool symbolTrailing_ = false;
    int minimumContentWidth_ = 0;
    QGraphicsDropShadowEffect* shadow_ = nullptr;
};

}  // namespace pelix::ui
