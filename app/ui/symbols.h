#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace pelix::ui {

// The small pictograms the views name ("doc.on.doc", "xmark.circle.fill", ...), drawn with QPainter
// so that they look the same everywhere, icon theme or not (an X server for tests has none). Each is
// drawn into a square box in one colour; a name it does not know draws nothing and returns false.
bool paintSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& color);

// The symbol at `pixels` logical pixels, at the device pixel ratio given.
QPixmap symbolPixmap(const QString& name, int pixels, const QColor& color, qreal devicePixelRatio = 1.0);
// As an icon whose disabled state is the same picture: the colour is chosen by the caller (the red
// of the being-controlled menu item, say), and Qt's greying would take it away.
QIcon symbolIcon(const QString& name, int pixels, const QColor& color);

}  // namespace pelix::ui
