#include "app/ui/drop_overlay.h"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

namespace pelix::ui {
namespace {

// The hint over a plain light backdrop, as pixels, with the panel and symbol where it says.
struct DropHintPicture : ::testing::Test {
    QWidget window;
    DropOverlay* overlay = new DropOverlay(&window);

    void SetUp() override {
        window.resize(900, 600);
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, QColor(0xf0, 0xf0, 0xf0));
        window.setPalette(pal);
        overlay->setGeometry(window.rect());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QImage picture(bool supported) {
        overlay->setHint("«Văn phòng»", supported);
        QApplication::processEvents();
        QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(image.size(), window.size());  // one pixel per point, so the rects below hold
        return image;
    }

    static double brightness(QRgb c) { return (qRed(c) + qGreen(c) + qBlue(c)) / 3.0; }
};

// Black at 0.35 under the panel, blurred over 14 px and 5 px down: how much darker than the
// overlay's own fill the picture is just outside the panel.
TEST_F(DropHintPicture, TheCentrePanelCastsASoftShadowFiveDown) {
    const QImage image = picture(true);
    const QRect panel = overlay->panelGeometry();
    const int x = panel.center().x();
    const double fill = brightness(image.pixel(x, panel.bottom() + 60));
    ASSERT_EQ(brightness(image.pixel(x, panel.top() - 60)), fill);
    auto below = [&](int k) { return 1 - brightness(image.pixel(x, panel.bottom() + k)) / fill; };
    auto above = [&](int k) { return 1 - brightness(image.pixel(x, panel.top() - k)) / fill; };

    // The shadow's edge lies 5 px below the panel's, where the blur leaves about half its strength.
    EXPECT_GT(below(5), 0.35 * 0.3);
    EXPECT_LT(below(5), 0.35 * 0.7);
    EXPECT_LE(below(1), 0.35);
    // A blur, not rings: lighter with every pixel away from the panel, gone well within 30 px.
    for (int k = 1; k < 10; ++k) EXPECT_GT(below(k), below(k + 1)) << k << " px below";
    EXPECT_LT(below(30), 0.01);
    // Moved down: above the panel there is less of it than below.
    for (int k : {1, 3, 6}) EXPECT_LT(above(k), below(k) / 2) << k << " px";
}

// The symbol is the filled page in white with the arrow cut out of it; the warning triangle when
// the other machine takes no files.
TEST_F(DropHintPicture, TheSymbolIsAFilledWhitePage) {
    const struct {
        bool supported;
        double whiteAtLeast, whiteAtMost;
    } cases[] = {{true, 0.35, 1.0}, {false, 0.0, 0.02}};
    for (const auto& c : cases) {
        const QImage image = picture(c.supported);
        const QRect box = overlay->symbolGeometry();
        ASSERT_EQ(box.size(), QSize(38, 38));
        int white = 0;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) white += brightness(image.pixel(x, y)) > 240;
        }
        const double share = double(white) / (box.width() * box.height());
        EXPECT_GE(share, c.whiteAtLeast) << c.supported;
        EXPECT_LE(share, c.whiteAtMost) << c.supported;
        if (c.supported) {
            // Where the arrow's shaft runs, the panel shows through; beside it the page is white.
            const QPoint centre = box.center() + QPoint(0, 5);
            EXPECT_LT(brightness(image.pixel(centre)), 200);
            EXPECT_GT(brightness(image.pixel(box.left() + 10, box.bottom() - 5)), 240);
        }
    }
}

}  // namespace
}  // namespace pelix::ui
