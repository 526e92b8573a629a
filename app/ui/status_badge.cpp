#include "app/ui/status_badge.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QPainter>

namespace pelix::ui {

QImage controlledBadge(const QString& text, int side, qreal devicePixelRatio) {
    QImage image(QSize(side, side) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::danger());
    p.drawRoundedRect(QRectF(0, 0, side, side), side * 0.22, side * 0.22);
    // The mark keeps a margin of a sixth, so that it stays clear of the corners at 16 pixels.
    const double margin = side / 6.0;
    paintSymbol(p, QStringLiteral("dot.radiowaves.left.and.right"),
                QRectF(margin, margin, side - 2 * margin, side - 2 * margin), Qt::white);
    p.end();
    image.setText(QStringLiteral("Description"), text);
    return image;
}

QIcon controlledTrayIcon(const QString& text) {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48}) {
        icon.addPixmap(QPixmap::fromImage(controlledBadge(text, side)));
    }
    return icon;
}

QIcon idleTrayIcon() {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48}) icon.addPixmap(symbolPixmap(QStringLiteral("display"), side, QColor(0xf2, 0xf2, 0xf2)));
    return icon;
}

QString controlledBadgeText(const QString& detail) {
    QString text = QStringLiteral("Đang bị điều khiển");
    if (!detail.isEmpty()) text += " · " + detail;
    return text;
}

QString controlledToolTip(const QString& by, const QString& detail) {
    QString text = "Máy " + by + " đang điều khiển máy này";
    if (!detail.isEmpty()) text += " (" + detail + ")";
    return text + " — bấm để xem hoặc ngắt";
}

QString menuText(QString text) { return text.replace(u'&', QStringLiteral("&&")); }

}  // namespace pelix::ui
