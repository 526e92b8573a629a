#include "app/ui/drop_overlay.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace pelix::ui {

QString upperFirst(const QString& text) {
    if (text.isEmpty()) return text;
    return text.left(1).toUpper() + text.mid(1);
}

DropOverlay::DropOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void DropOverlay::setHint(const QString& peer, bool supported) {
    peer_ = peer;
    supported_ = supported;
    update();
}

QString DropOverlay::title() const {
    return supported_ ? "Thả để gửi sang " + peer_ : upperFirst(peer_) + " chưa nhận được tệp";
}

QString DropOverlay::line() const {
    return supported_ ? QStringLiteral("Lưu vào Tải về › Pelix Remote ở máy kia · mỗi tệp tối đa 4 GB")
                      : QStringLiteral("Máy kia đang chạy bản Pelix Remote cũ — hãy cập nhật máy đó.");
}

void DropOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(14, 14, -14, -14);
    QPainterPath frame;
    frame.addRoundedRect(area, 18, 18);
    p.fillPath(frame, supported_ ? Theme::withAlpha(Theme::brand(), 0.22) : Theme::withAlpha(Qt::black, 0.35));
    QPen dash(supported_ ? Theme::brandLight() : Theme::warning(), 3);
    dash.setDashPattern({11.0 / 3, 7.0 / 3});  // in units of the pen's width
    p.setPen(dash);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(area.adjusted(1.5, 1.5, -1.5, -1.5), 16.5, 16.5);

    // The centre panel.
    const QFont titleFont = Theme::font(17, QFont::Bold);
    const QFont lineFont = Theme::font(12);
    const QFontMetricsF tm(titleFont), lm(lineFont);
    const QString t = title(), l = line();
    const double maxText = std::max(60.0, area.width() - 2 * 28 - 40);
    const double textWidth = std::min(maxText, std::max(tm.horizontalAdvance(t), lm.horizontalAdvance(l)));
    const double symbol = 38;
    const double panelW = textWidth + 2 * 28;
    const double panelH = 22 + symbol + 9 + tm.height() + 9 + lm.height() + 22;
    const QRectF panel(area.center().x() - panelW / 2, area.center().y() - panelH / 2, panelW, panelH);
    // A soft shadow below the panel.
    for (int i = 6; i >= 1; --i) {
        QPainterPath s;
        s.addRoundedRect(panel.adjusted(-i, -i + 5, i, i + 5), 16 + i, 16 + i);
        p.fillPath(s, QColor(0, 0, 0, 10));
    }
    QPainterPath panelShape;
    panelShape.addRoundedRect(panel, 16, 16);
    QLinearGradient g(panel.topLeft(), panel.bottomRight());
    g.setColorAt(0, Theme::withAlpha(Theme::panelMid(), 0.95));
    g.setColorAt(1, Theme::withAlpha(Theme::panelBottom(), 0.97));
    p.fillPath(panelShape, g);

    double y = panel.top() + 22;
    paintSymbol(p, supported_ ? "arrow.up.doc" : "exclamationmark.triangle.fill",
                QRectF(panel.center().x() - symbol / 2, y, symbol, symbol), supported_ ? QColor(Qt::white) : Theme::warning());
    y += symbol + 9;
    p.setPen(Qt::white);
    p.setFont(titleFont);
    p.drawText(QRectF(panel.left() + 28, y, textWidth, tm.height()), Qt::AlignCenter,
               tm.elidedText(t, Qt::ElideMiddle, textWidth));
    y += tm.height() + 9;
    p.setPen(Theme::withAlpha(Qt::white, 0.82));
    p.setFont(lineFont);
    p.drawText(QRectF(panel.left() + 28, y, textWidth, lm.height()), Qt::AlignCenter,
               lm.elidedText(l, Qt::ElideMiddle, textWidth));
}

}  // namespace pelix::ui
