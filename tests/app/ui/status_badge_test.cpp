#include "app/ui/status_badge.h"
#include "app/ui/theme.h"

#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <cmath>

namespace pelix::ui {
namespace {

TEST(StatusBadge, SizeFollowsTheText) {
    const QFontMetricsF metrics(Theme::font(12, QFont::DemiBold));
    const QString alone = controlledBadgeText("");
    EXPECT_EQ(alone, "Đang bị điều khiển");
    const QImage badge = controlledBadge(alone);
    EXPECT_EQ(badge.width(), int(std::ceil(19 + metrics.horizontalAdvance(alone) + 9)));
    EXPECT_EQ(badge.height(), 18);
    const QImage wider = controlledBadge(controlledBadgeText("Đang nhận 40 %"));
    EXPECT_GT(wider.width(), badge.width());
    EXPECT_EQ(wider.height(), 18);
    // Red capsule, white dot at x 8..14.
    EXPECT_EQ(QColor(badge.pixel(2, 9)).red(), Theme::danger().red());
    EXPECT_EQ(QColor(badge.pixel(11, 9)), QColor(Qt::white));
    EXPECT_EQ(controlledBadge(alone, 2.0).height(), 36);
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
