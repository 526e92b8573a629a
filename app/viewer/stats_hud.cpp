/*
 * Draws a translucent rounded plate with a text label on it; both let mouse events through to what
 * lies beneath. New text resizes the widget, which does not place itself.
 */
#include "app/viewer/stats_hud.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace pelix {

StatsHUD::StatsHUD(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    // Reasons and figures come from the peer: never read as markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(false);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label_->setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->addWidget(label_);
}

void StatsHUD::setText(const QString& text) {
    // At most three lines.
    QStringList lines = text.split('\n');
    if (lines.size() > 3) lines = lines.mid(0, 3);
    label_->setText(lines.join('\n'));
    // Resizing keeps the top-left corner, so an owner that anchors the panel by its bottom edge
    // has to place it again after this call.
    adjustSize();
}

void StatsHUD::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), 8, 8);
    // 0.62 * 255 is 158.1, cut to an alpha of 158. The child label paints after this, on top of
    // the plate.
    painter.fillPath(plate, QColor(0, 0, 0, static_cast<int>(0.62 * 255)));
}

}  // namespace pelix
