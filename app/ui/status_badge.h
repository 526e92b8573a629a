#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

namespace pelix::ui {

// The tray item's picture while this machine is controlled: a red square with rounded corners
// and the white radio-waves mark, `side` logical pixels at the given device pixel ratio, with
// `text` as its description. An X11 tray slot is square (16 to 24 pixels in most panels) and
// scales whatever it is given into it, so a wide capsule with the text would shrink to a thin red
// strip; the text goes to the tool tip instead.
QImage controlledBadge(const QString& text, int side, qreal devicePixelRatio = 1.0);
// The same picture at the sizes trays ask for.
QIcon controlledTrayIcon(const QString& text);

// The tray item's idle picture: the display symbol, light with a dark outline, `side` logical
// pixels at the given device pixel ratio. An X tray draws the picture as it is on the panel's own
// colour, which may be light or dark, and recolours nothing; the light glyph reads on a dark panel
// and its outline on a light one.
QImage idleSymbol(int side, qreal devicePixelRatio = 1.0);
// The same picture at the sizes trays ask for.
QIcon idleTrayIcon();

// The texts of the tray item while controlled by `by`, with an optional transfer summary.
QString controlledBadgeText(const QString& detail);
QString controlledToolTip(const QString& by, const QString& detail);

// A menu or button text that shows "&" as itself rather than as a mnemonic marker.
QString menuText(QString text);

}  // namespace pelix::ui
