#include "app/ui/status_badge.h"
#include "app/ui/theme.h"

#include <QColor>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace pelix::ui {
namespace {

// The share of the picture's pixels that are the danger red (opaque, within a small tolerance).
double redShare(const QImage& image) {
    const QColor red = Theme::danger();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            count += c.alpha() == 255 && std::abs(c.red() - red.red()) <= 6 && std::abs(c.green() - red.green()) <= 6 &&
                     std::abs(c.blue() - red.blue()) <= 6;
        }
    }
    return double(count) / (image.width() * image.height());
}

// A tray slot is square and scales the picture into it: the badge must read at 16 to 24 pixels,
// as a red square, not as a strip.
TEST(StatusBadge, IsARedSquareAtEveryTraySize) {
    const QString text = controlledBadgeText("");
    EXPECT_EQ(text, "Đang bị điều khiển");
    for (int side : {16, 22, 24}) {
        SCOPED_TRACE(side);
        const QImage badge = controlledBadge(text, side);
        EXPECT_EQ(badge.size(), QSize(side, side));
        EXPECT_GT(redShare(badge), 0.6);
        // The white mark in the middle.
        EXPECT_EQ(QColor(badge.pixel(side / 2, side / 2)), QColor(Qt::white));
        EXPECT_EQ(badge.text("Description"), text);
    }
    EXPECT_EQ(controlledBadge(text, 24, 2.0).size(), QSize(48, 48));
    // The icon the tray gets, as it draws it into a 24-pixel slot.
    const QImage slot = controlledTrayIcon(text).pixmap(24, 24).toImage();
    EXPECT_GT(redShare(slot), 0.6);
}

TEST(StatusBadge, TextsAndAmpersands) {
    EXPECT_EQ(controlledBadgeText("Đang nhận 40 %"), "Đang bị điều khiển · Đang nhận 40 %");
    EXPECT_EQ(controlledToolTip("123 456 789", ""), "Máy 123 456 789 đang điều khiển máy này — bấm để xem hoặc ngắt");
    EXPECT_EQ(controlledToolTip("123 456 789", "40 %"),
              "Máy 123 456 789 đang điều khiển máy này (40 %) — bấm để xem hoặc ngắt");
    EXPECT_EQ(menuText("a&b && c"), "a&&b &&&& c");
}

}  // namespace
}  // namespace pelix::ui
