/*
 * Paints the tray pictures for the controlled and idle states and words the texts that go with
 * them. Each icon function calls its image function once per size at a pixel ratio of 1 and
 * collects the results in one QIcon, so a tray can take the size closest to its slot.
 */
#include "app/ui/status_badge.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QPainter>

#include <algorithm>

namespace pelix::ui {

QImage controlledBadge(const QString& text, int side, qreal devicePixelRatio) {
    // The buffer is in device pixels while the painting below is in logical ones: side 16 at ratio
    // 2 gives 32 by 32 pixels, still addressed as 0 to 16. The ratio therefore has to be set
    // before the painter is opened.
    QImage image(QSize(side, side) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage holds undefined pixels; without this the area outside the rounded corners would
    // show garbage.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::danger());
    p.drawRoundedRect(QRectF(0, 0, side, side), side * 0.22, side * 0.22);
    // The mark keeps a margin of a sixth, so that it stays clear of the corners at 16 pixels.
    const double margin = side / 6.0;
    // At side 48 the margin is 8, which leaves 32 for the mark.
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

QImage idleSymbol(int side, qreal devicePixelRatio) {
    QImage image(QSize(side, side) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    const QString name = QStringLiteral("display");
    const QPixmap outline = symbolPixmap(name, side, QColor(0x1c, 0x1c, 0x1e), devicePixelRatio);
    // The outline: the symbol in the dark colour, shifted about a pixel each of eight ways, under
    // the light symbol.
    const double reach = std::max(1.0, side / 16.0);
    QPainter p(&image);
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            // The centre is skipped because the light symbol covers it. The shift is 1 pixel at
            // side 16 and 3 at side 48, so the outline thickens with the picture.
            if (dx != 0 || dy != 0) p.drawPixmap(QPointF(dx * reach, dy * reach), outline);
        }
    }
    p.drawPixmap(QPointF(0, 0), symbolPixmap(name, side, QColor(0xf2, 0xf2, 0xf2), devicePixelRatio));
    p.end();
    image.setText(QStringLiteral("Description"), QStringLiteral("Pelix Remote"));
    return image;
}

QIcon idleTrayIcon() {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48}) icon.addPixmap(QPixmap::fromImage(idleSymbol(side)));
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

// "A & B" becomes "A && B". Apply it once per text: a second pass would double the signs again and
// show two.
QString menuText(QString text) { return text.replace(u'&', QStringLiteral("&&")); }

}  // namespace pelix::ui
