#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

#include <chrono>

namespace pelix::ui {

// The one palette and the type scale every window of the application shares, plus the two small
// Vietnamese time texts of the menu and the main window. Constant values only; main thread.
namespace Theme {
QColor brand();
QColor brandLight();
QColor panelTop();
QColor panelMid();
QColor panelBottom();
QColor danger();
QColor warning();
QColor success();

// Text colours of the light (right-hand) side, standing in for the system's label colours.
QColor primaryLabel();
QColor secondaryLabel();
QColor separator();
QColor textBackground();
QColor windowBackground();

// `c` at the given opacity.
QColor withAlpha(QColor c, double alpha);
// Every component raised by `amount` (0...1), for the hover brightening of buttons.
QColor brightened(QColor c, double amount);

// Gives `widget` a soft drop shadow of black at `opacity`, blurred over `radius`, `dy` down. The
// platform's shadow radius is about half of Qt's blur radius.
void castShadow(QWidget* widget, double opacity, double radius, double dy, QColor color = Qt::black);

// A system-font face at a size in logical pixels; half pixels are kept through the point size so
// that 11.5 and 12 stay apart.
QFont font(double pixels, QFont::Weight weight = QFont::Normal);
// The same with letter spacing in pixels.
QFont font(double pixels, QFont::Weight weight, double letterSpacing);
// A fixed-pitch face, for machine codes and passwords whose digits must line up.
QFont monoFont(double pixels, QFont::Weight weight = QFont::Normal);
// The system face when all its digits are equally wide, else the fixed-pitch face at the same size
// and weight: machine codes whose digits must not shift as they change. (Qt 6.4 cannot ask a face
// for its tabular figures.)
QFont digitsFont(double pixels, QFont::Weight weight = QFont::Normal);
QFont withFixedDigits(const QFont& face);
}  // namespace Theme

using WallClock = std::chrono::system_clock;

// "HH:mm" on the 24-hour clock in local time, whatever the user's region settings.
QString clockText(WallClock::time_point at);

// The time since `since` in Vietnamese: "vừa xong", "5 phút", "2 giờ", "1 giờ 5 phút". Whole minutes,
// truncated; a start in the future is "vừa xong"; there is no day unit.
QString elapsedText(WallClock::time_point since, WallClock::time_point now);

}  // namespace pelix::ui
