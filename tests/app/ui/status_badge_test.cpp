#include "app/ui/status_badge.h"
#include "app/ui/theme.h"

#include <QColor>
#include <QPainter>
#include <QPixmap>

#include <gtest/gtest.h>

#include <algorithm>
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

double luminance(const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// An X tray draws the idle picture as it is on the panel's own colour, light on some desktops and
// dark on others: on both, a good part of the symbol must stand out from the panel by at least the
// 3:1 contrast of a readable graphic.
TEST(StatusBadge, IdleSymbolReadsOnLightAndDarkPanels) {
    const struct {
        const char* panel;
        QColor colour;
    } panels[] = {{"white", QColor(0xff, 0xff, 0xff)}, {"light grey", QColor(0xf2, 0xf2, 0xf2)},
                  {"near-black", QColor(0x1e, 0x1e, 0x1e)}, {"black", QColor(0, 0, 0)}};
    for (int side : {16, 22, 24}) {
        const QPixmap symbol = idleTrayIcon().pixmap(side, side);
        ASSERT_EQ(symbol.size(), QSize(side, side));
        for (const auto& panel : panels) {
            SCOPED_TRACE(std::to_string(side) + " px on " + panel.panel);
            QImage slot(side, side, QImage::Format_RGB32);
            slot.fill(panel.colour);
            QPainter(&slot).drawPixmap(0, 0, symbol);
            int standing = 0;
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) standing += contrast(QColor(slot.pixel(x, y)), panel.colour) >= 3.0;
            }
            EXPECT_GE(standing, side * side / 10);
        }
    }
    EXPECT_EQ(idleSymbol(24, 2.0).size(), QSize(48, 48));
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
