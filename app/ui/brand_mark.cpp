/*
 * Draws the application's mark in a fixed square. The image handed to the constructor settles the
 * look for good: a non-null one fills the square and gets a shadow, a null one leaves a plain
 * symbol.
 */
#include "app/ui/brand_mark.h"

#include "app/ui/symbols.h"

#include "app/ui/theme.h"
#include <QPainter>

namespace pelix::ui {

QImage BrandMark::shippedArtwork() {
    // Loaded at the first call only; the copies returned share its pixels.
    static const QImage artwork(QStringLiteral(":/pelix-remote/pelix-remote-mark.png"));
    return artwork;
}

BrandMark::BrandMark(int size, QWidget* parent) : BrandMark(size, shippedArtwork(), parent) {}

BrandMark::BrandMark(int size, QImage artwork, QWidget* parent)
    : QWidget(parent), size_(size), artwork_(std::move(artwork)) {
    setFixedSize(size, size);
    if (usesArtwork()) {
        Theme::castShadow(this, 0.3, 4, 2);
    }
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    if (usesArtwork()) {
        p.drawImage(QRectF(0, 0, size_, size_), artwork_);
        return;
    }
    // A size of 100 gives a symbol of 60, set in by 20 on each side.
    const double side = size_ * 0.6;
    paintSymbol(p, QStringLiteral("display.2"), QRectF((size_ - side) / 2, (size_ - side) / 2, side, side),
                palette().color(foregroundRole()));
}

}  // namespace pelix::ui
