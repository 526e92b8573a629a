/*
 * Checks the progress bar, the card's buttons and the drop hint, partly through plain calculations
 * and partly with simulated clicks in a real window. The bar's geometry is a static function of
 * width, fraction and time, so it is tested without painting or waiting. The widget tests build
 * children under a window on the stack, which deletes them at the end, and count clicks in local
 * variables.
 */
#include "app/ui/drop_overlay.h"
#include "app/ui/hud_card.h"
#include "app/ui/theme.h"

#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace pelix::ui {
namespace {

TEST(ProgressBar, FilledSpanDeterminateAndMoving) {
    const struct {
        double width, fraction;
        double x, w;
    } determinate[] = {
        {200, 0, 0, 6},      // never narrower than its height
        {200, 0.01, 0, 6},
        {200, 0.5, 0, 100},
        {200, 1, 0, 200},
        {200, 1.7, 0, 200},  // never beyond the track
    };
    // The width is the fraction of the track, held between 6 and 200: 0.01 gives 2 and is raised
    // to 6, while 1.7 gives 340 and is cut to 200.
    for (const auto& c : determinate) {
        const auto [x, w] = ProgressBar::filledSpan(c.width, c.fraction, false, 0);
        EXPECT_DOUBLE_EQ(x, c.x) << c.fraction;
        EXPECT_DOUBLE_EQ(w, c.w) << c.fraction;
    }
    // The moving segment: 30 % wide, entering at the leading end, gone past the trailing end after 1.4 s.
    const struct {
        double seconds, x;
    } moving[] = {{0, -60}, {0.7, 70}, {1.4, -60}, {14.0 + 0.35, 5}};
    // The start travels 260 in 1.4 s, from -60 to 200, then wraps: 0.7 s gives -60 + 130 = 70, and
    // 14.35 s is ten full passes plus 0.35 s, so -60 + 65 = 5. The wrap leaves rounding errors,
    // hence the tolerance.
    for (const auto& c : moving) {
        const auto [x, w] = ProgressBar::filledSpan(200, 0, true, c.seconds);
        EXPECT_NEAR(x, c.x, 1e-9) << c.seconds;
        EXPECT_DOUBLE_EQ(w, 60);
    }
}

TEST(ProgressBar, MovesOnlyWhileShown) {
    QWidget window;
    auto* bar = new ProgressBar(&window);
    bar->setProgress(0, true);
    EXPECT_FALSE(bar->animating());
    window.show();
    // Showing the window starts the movement that was requested while it was hidden.
    EXPECT_TRUE(bar->animating());
    bar->setProgress(0.3, false);
    EXPECT_FALSE(bar->animating());
    // Set moving again first, so that hiding is what stops it.
    bar->setProgress(0, true);
    window.hide();
    EXPECT_FALSE(bar->animating());
}

TEST(CardControls, NeverTakeFocusAndShowHelpAsPlainText) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QPushButton("remote picture", &window);
    field->setFocusPolicy(Qt::StrongFocus);
    int closed = 0, pressed = 0;
    auto* close = new CloseButton("<i>Ẩn</i>", [&] { ++closed; });
    // Created without a parent; adding it to the card's layout, and the card to the window's,
    // hands it over to the window.
    auto* pull = new HUDButton(true, "Tải về máy này", "arrow.down.circle.fill");
    QObject::connect(pull, &QAbstractButton::clicked, [&] { ++pressed; });
    auto* card = new HUDCard;
    card->body()->addWidget(close);
    card->body()->addWidget(pull);
    layout->addWidget(field);
    layout->addWidget(card);
    window.show();
    // A widget has the focus only in the active window, so without this the hasFocus check below
    // could not hold.
    QApplication::setActiveWindow(&window);
    field->setFocus();
    QTest::mouseClick(close, Qt::LeftButton, {}, QPoint(11, 11));
    QTest::mouseClick(pull, Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(pressed, 1);
    EXPECT_TRUE(field->hasFocus());
    for (QWidget* w : card->findChildren<QWidget*>()) EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(close->toolTip().contains("<i>"));
    // The corner outside the round close button does not click it.
    QTest::mouseClick(close, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(closed, 1);
}

TEST(DropOverlay, HintBothWaysAndLetsClicksThrough) {
    QWidget window;
    window.resize(500, 400);
    auto* below = new QPushButton("picture", &window);
    below->setGeometry(0, 0, 500, 400);
    int clicks = 0;
    QObject::connect(below, &QPushButton::clicked, [&] { ++clicks; });
    // Created after the button, so it lies on top of it and would take the click unless it lets
    // the mouse through.
    auto* overlay = new DropOverlay(&window);
    overlay->setGeometry(0, 0, 500, 400);
    window.show();

    overlay->setHint("máy kia", false);
    // The name is passed in lower case and comes back capitalised, because here it opens the
    // sentence.
    EXPECT_EQ(overlay->title(), "Máy kia chưa nhận được tệp");
    EXPECT_EQ(overlay->line(), "Máy kia đang chạy bản Pelix Remote cũ — hãy cập nhật máy đó.");
    overlay->setHint("«Văn phòng»", true);
    EXPECT_EQ(overlay->title(), "Thả để gửi sang «Văn phòng»");
    EXPECT_EQ(overlay->line(), "Lưu vào Tải về › Pelix Remote ở máy kia · mỗi tệp tối đa 4 GB");

    // A click on the centre of the hint reaches what lies beneath.
    QWidget* hit = window.childAt(250, 200);
    EXPECT_EQ(hit, below);
    QTest::mouseClick(hit, Qt::LeftButton, {}, QPoint(250, 200));
    EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace pelix::ui
