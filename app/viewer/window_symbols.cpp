#include "app/viewer/window_symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace pelix {

namespace {

void drawDocument(QPainter& p, bool up) {
    p.drawRoundedRect(QRectF(3.5, 1.5, 9, 13), 1.5, 1.5);
    const double y0 = up ? 11 : 5, y1 = up ? 5 : 11;
    p.drawLine(QPointF(8, y0), QPointF(8, y1));
    p.drawLine(QPointF(8, y1), QPointF(5.5, y1 + (up ? 2.5 : -2.5)));
    p.drawLine(QPointF(8, y1), QPointF(10.5, y1 + (up ? 2.5 : -2.5)));
}

}  // namespace

QIcon windowSymbol(WindowSymbol symbol, const QColor& ink) {
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    switch (symbol) {
    case WindowSymbol::sendFiles: drawDocument(p, true); break;
    case WindowSymbol::fetchFiles: drawDocument(p, false); break;
    case WindowSymbol::stats:
        p.setBrush(ink);
        p.drawRect(QRectF(2.5, 8.5, 2.5, 5));
        p.drawRect(QRectF(6.8, 3.5, 2.5, 10));
        p.drawRect(QRectF(11, 6, 2.5, 7.5));
        p.drawLine(QPointF(1.5, 14.5), QPointF(14.5, 14.5));
        break;
    case WindowSymbol::fullScreen:
        p.drawLine(QPointF(2.5, 2.5), QPointF(6.5, 6.5));
        p.drawLine(QPointF(2.5, 2.5), QPointF(2.5, 6));
        p.drawLine(QPointF(2.5, 2.5), QPointF(6, 2.5));
        p.drawLine(QPointF(13.5, 13.5), QPointF(9.5, 9.5));
        p.drawLine(QPointF(13.5, 13.5), QPointF(13.5, 10));
        p.drawLine(QPointF(13.5, 13.5), QPointF(10, 13.5));
        break;
    case WindowSymbol::disconnect:
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(229, 59, 59));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
        break;
    }
    return QIcon(pixmap);
}

}  // namespace pelix
