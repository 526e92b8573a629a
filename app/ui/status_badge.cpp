#include "app/ui/status_badge.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace pelix::ui {

QImage controlledBadge(const QString& text, qreal devicePixelRatio) {
    const QFont font = Theme::font(12, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const double w = metrics.horizontalAdvance(text);
    const double h = metrics.height();
    const QSizeF size(std::ceil(19 + w + 9), 18);
    QImage image((size * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::danger());
    p.drawRoundedRect(QRectF(QPointF(0, 0), size), 9, 9);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(8, 6, 6, 6));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(19, (18 - h) / 2, w + 1, h), Qt::AlignLeft | Qt::AlignVCenter, text);
    image.setText(QStringLiteral("Description"), text);
    return image;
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
