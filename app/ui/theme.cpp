/*
 * Supplies the fixed colours, the font faces, the shadow effect and the short time texts for the
 * user interface. Fonts start from the platform's system faces and are sized through points;
 * digitsFont builds on font and then lets withFixedDigits measure the result and replace it if
 * needed. The functions keep no state of their own, and castShadow is the one that changes an
 * object passed to it.
 */
#include "app/ui/theme.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace pelix::ui {

namespace {
QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }
}  // namespace

QColor Theme::brand() { return rgb(0.082, 0.439, 0.937); }
QColor Theme::brandLight() { return rgb(0.18, 0.565, 0.98); }
QColor Theme::panelTop() { return rgb(0.118, 0.502, 0.965); }
QColor Theme::panelMid() { return rgb(0.051, 0.322, 0.776); }
QColor Theme::panelBottom() { return rgb(0.039, 0.149, 0.369); }
QColor Theme::danger() { return rgb(0.898, 0.231, 0.231); }
QColor Theme::warning() { return rgb(1, 0.776, 0.267); }
QColor Theme::success() { return rgb(0.204, 0.827, 0.459); }

QColor Theme::primaryLabel() { return QColor(0x1d, 0x1d, 0x1f); }
QColor Theme::secondaryLabel() { return QColor(0x6e, 0x6e, 0x73); }
QColor Theme::separator() { return QColor(0, 0, 0, 40); }
QColor Theme::textBackground() { return QColor(Qt::white); }
QColor Theme::windowBackground() { return QColor(0xf2, 0xf2, 0xf5); }

QColor Theme::withAlpha(QColor c, double alpha) {
    // The colour arrives by value, so the caller's copy is untouched. Opacities outside 0...1 are
    // clamped, as QColor rejects them.
    c.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
    return c;
}

QColor Theme::brightened(QColor c, double amount) {
    // Components stop at 1.0: raising the brand blue by 0.1 takes its 0.937 to 1.0, while its red
    // goes from 0.082 to 0.182. Opacity is kept.
    auto up = [&](float v) { return std::min(1.0f, v + float(amount)); };
    return QColor::fromRgbF(up(c.redF()), up(c.greenF()), up(c.blueF()), c.alphaF());
}

void Theme::castShadow(QWidget* widget, double opacity, double radius, double dy, QColor color) {
    auto* shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setColor(withAlpha(color, opacity));
    shadow->setBlurRadius(radius * 2);
    shadow->setOffset(0, dy);
    // The widget takes ownership of the effect and deletes the one it had, so a second call
    // replaces the shadow.
    widget->setGraphicsEffect(shadow);
}

QFont Theme::font(double pixels, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Logical pixels at the 96-per-inch reference: 0.75 point each.
    f.setPointSizeF(pixels * 0.75);
    f.setWeight(weight);
    return f;
}

QFont Theme::font(double pixels, QFont::Weight weight, double letterSpacing) {
    QFont f = font(pixels, weight);
    if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

QFont Theme::monoFont(double pixels, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(pixels * 0.75);
    f.setWeight(weight);
    return f;
}

QFont Theme::digitsFont(double pixels, QFont::Weight weight) { return withFixedDigits(font(pixels, weight)); }

QFont Theme::withFixedDigits(const QFont& face) {
    const QFontMetricsF metrics(face);
    const double zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        // Every digit is compared with '0', and a difference above 0.01 pixel is enough to change
        // the face. The tolerance absorbs rounding in the metrics.
        if (std::abs(metrics.horizontalAdvance(QLatin1Char(digit)) - zero) > 0.01) {
            QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            // Only size, weight and letter spacing carry over. The face must have its size in
            // points, since pointSizeF() is -1 for one sized in pixels.
            fixed.setPointSizeF(face.pointSizeF());
            fixed.setWeight(face.weight());
            fixed.setLetterSpacing(face.letterSpacingType(), face.letterSpacing());
            return fixed;
        }
    }
    return face;
}

QString clockText(WallClock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // An explicit pattern: QLocale's short time would follow the region (and add AM/PM).
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm"));
}

QString elapsedText(WallClock::time_point since, WallClock::time_point now) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    const long long minutes = seconds / 60;  // truncated towards zero
    // Negative minutes end here too, which covers a start in the future. Further on, 3900 seconds
    // are 65 minutes and give 1 hour 5 minutes, while 7200 give 2 hours without a minutes part.
    if (minutes < 1) return QStringLiteral("vừa xong");
    if (minutes < 60) return QStringLiteral("%1 phút").arg(minutes);
    const long long hours = minutes / 60, rest = minutes % 60;
    if (rest == 0) return QStringLiteral("%1 giờ").arg(hours);
    return QStringLiteral("%1 giờ %2 phút").arg(hours).arg(rest);
}

}  // namespace pelix::ui
