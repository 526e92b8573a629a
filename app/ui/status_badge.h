#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

namespace pelix::ui {

// The tray item's picture while this machine is controlled: a red capsule 18 high with a white dot
// and the text, ceil(19 + text width + 9) wide, at the given device pixel ratio.
QImage controlledBadge(const QString& text, qreal devicePixelRatio = 1.0);

// The tray item's idle picture: the display symbol.
QIcon idleTrayIcon();

// The texts of the tray item while controlled by `by`, with an optional transfer summary.
QString controlledBadgeText(const QString& detail);
QString controlledToolTip(const QString& by, const QString& detail);

// A menu or button text that shows "&" as itself rather than as a mnemonic marker.
QString menuText(QString text);

}  // namespace pelix::ui
