/*
 * Checks the small parts the windows are built from: elapsed and clock texts, fonts with equally
 * wide digits, button looks and sizes, the input box's border, the brand mark and the drawn
 * symbols. Rules that are plain functions are run over tables of values; widgets are made on their
 * own and asked for their state, or drawn into an image whose pixels are inspected. The tests are
 * independent, apart from the default locale, which one of them changes for the whole process and
 * sets again at its end.
 */
#include "app/ui/brand_mark.h"
#include "app/ui/glass_icon_button.h"
#include "app/ui/input_box.h"
#include "app/ui/local_time.h"
#include "app/ui/styled_button.h"
#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

namespace pelix::ui {
namespace {

using namespace std::chrono_literals;

// Rounded down to whole minutes, so 59 min 59 s is still 59 minutes. The minutes are left out when
// they are zero (60 min gives "1 giờ", 61 min gives "1 giờ 1 phút"), and hours are not turned into
// days. A start that lies in the future, here by 3 minutes, reads as just now.
TEST(ElapsedText, WholeMinutesHoursAndNoDays) {
    const struct {
        std::chrono::seconds since;
        const char* text;
    } cases[] = {
        {0s, "vừa xong"},
        {59s, "vừa xong"},
        {60s, "1 phút"},
        {59min + 59s, "59 phút"},
        {60min, "1 giờ"},
        {61min, "1 giờ 1 phút"},
        {125min, "2 giờ 5 phút"},
        {26h, "26 giờ"},
        {-3min, "vừa xong"},
    };
    const auto now = localTime(2026, 3, 1, 12, 0);
    for (const auto& c : cases) {
        EXPECT_EQ(elapsedText(now - c.since, now).toStdString(), c.text) << c.since.count() << " s";
    }
}

TEST(ClockText, TwentyFourHoursWithLeadingZeros) {
    // If the text followed the locale, 21:05 would come out in the 12-hour form here.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));  // a 12-hour region
    EXPECT_EQ(clockText(localTime(2026, 3, 1, 9, 5)).toStdString(), "09:05");
    EXPECT_EQ(clockText(localTime(2026, 3, 1, 21, 5)).toStdString(), "21:05");
    // Sets the C locale rather than whatever was the default before, so tests that run later in
    // this process see that one.
    QLocale::setDefault(QLocale::c());
}

// The distinct widths of the ten digits in a face.
std::set<double> digitWidths(const QFont& face) {
    // The widths are compared as exact doubles, so even a tiny difference adds a second entry; a
    // set of size one means all ten digits are equally wide.
    const QFontMetricsF metrics(face);
    std::set<double> widths;
    for (char digit = '0'; digit <= '9'; ++digit) widths.insert(metrics.horizontalAdvance(QLatin1Char(digit)));
    return widths;
}

// Machine codes must not shift as their digits change: a face whose digits differ in width (the
// GNOME desktop's Cantarell) gives way to the fixed-pitch face at the same size; the faces the
// panel and the connect field get have equal digits.
TEST(Theme, MachineCodeDigitsAreEquallyWide) {
    QFont proportional(QStringLiteral("Cantarell"));
    proportional.setPointSizeF(24);
    proportional.setWeight(QFont::DemiBold);
    // Qt silently replaces a face it cannot find, so the family actually used has to be asked for.
    // The skip leaves the test, so the checks below run only where Cantarell is installed.
    if (QFontInfo(proportional).family() != QStringLiteral("Cantarell")) GTEST_SKIP() << "Cantarell is not installed";
    // Makes sure the input has the problem at all; with equal digits to begin with, the check on
    // the replacement would prove nothing.
    ASSERT_GT(digitWidths(proportional).size(), 1u);
    const QFont fixed = Theme::withFixedDigits(proportional);
    EXPECT_EQ(digitWidths(fixed).size(), 1u);
    // Only the face may change: a different size or weight would make the code stand out from the
    // text around it.
    EXPECT_DOUBLE_EQ(fixed.pointSizeF(), proportional.pointSizeF());
    EXPECT_EQ(fixed.weight(), proportional.weight());
    for (const QFont& face : {Theme::digitsFont(32, QFont::DemiBold), Theme::digitsFont(17, QFont::Medium)}) {
        EXPECT_EQ(digitWidths(face).size(), 1u);
    }
}

// The look is worked out from the style and three flags, without a widget. Pressed wins over
// hovered for the glass fill (0.32, not 0.24), and a disabled button ignores the pointer: the
// primary one loses its brightening and shadow, but keeps the press overlay if it is held down.
TEST(ButtonLook, EachStyleInEachState) {
    const SolidButtonStyle solid{Qt::white, Theme::danger(), 26};
    const struct {
        const char* name;
        ButtonStyle style;
        bool enabled, pressed, hovered;
        // Fields not named in a case keep the defaults of ButtonLook, so each case also checks
        // that nothing else was changed.
        ButtonLook look;
    } cases[] = {
        {"primary at rest", PrimaryButtonStyle{}, true, false, false, {.shadow = 0.35}},
        {"primary hovered", PrimaryButtonStyle{}, true, false, true, {.brighten = 0.04, .shadow = 0.35}},
        {"primary pressed and hovered", PrimaryButtonStyle{}, true, true, true,
         {.pressOverlay = 0.15, .brighten = 0.04, .shadow = 0.35}},
        {"primary disabled under the pointer", PrimaryButtonStyle{}, false, false, true, {.opacity = 0.45}},
        {"primary disabled and pressed", PrimaryButtonStyle{}, false, true, true,
         {.opacity = 0.45, .pressOverlay = 0.15}},
        {"soft", SoftButtonStyle{}, true, false, true, {.fill = 0.07}},
        {"soft pressed", SoftButtonStyle{}, true, true, false, {.fill = 0.14}},
        {"glass", GlassButtonStyle{}, true, false, false, {.fill = 0.15}},
        {"glass hovered", GlassButtonStyle{}, true, false, true, {.fill = 0.24}},
        {"glass pressed", GlassButtonStyle{}, true, true, true, {.fill = 0.32}},
        {"glass disabled under the pointer", GlassButtonStyle{}, false, false, true, {.opacity = 0.6, .fill = 0.15}},
        {"solid", solid, true, false, false, {}},
        {"solid pressed", solid, true, true, false, {.opacity = 0.8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buttonLook(c.style, c.enabled, c.pressed, c.hovered), c.look) << c.name;
    }
}

TEST(StyledButton, HeightsAndLabelsAsDrawn) {
    StyledButton primary(PrimaryButtonStyle{}, "Kết nối");
    StyledButton glass(GlassButtonStyle{}, "Kiểm tra cập nhật");
    StyledButton solid(SolidButtonStyle{Theme::warning(), Qt::black, 24}, "A & B");
    EXPECT_EQ(primary.sizeHint().height(), 38);
    EXPECT_EQ(glass.sizeHint().height(), 28);
    // A solid button takes its height from the last value of its style; the other two have a fixed
    // one.
    EXPECT_EQ(solid.sizeHint().height(), 24);
    primary.setMinimumContentWidth(96);
    // The minimum counts for the label alone, and 18 pixels of padding come on at each side, so at
    // least 132. It is a lower bound, as the label itself may be wider.
    EXPECT_GE(primary.sizeHint().width(), 96 + 2 * 18);
    // The ampersand stays a character of the label, not a mnemonic marker.
    EXPECT_EQ(solid.text(), "A & B");
    // A click must not take the keyboard focus away from the field being typed in.
    EXPECT_EQ(solid.focusPolicy(), Qt::NoFocus);
}

TEST(GlassIconButton, CircleTakesClicksAndHelpIsPlain) {
    int clicks = 0;
    GlassIconButton button("doc.on.doc", "<b>Chép</b> & dán", [&] { ++clicks; });
    button.show();
    // The first click falls inside the circle and counts; the second is inside the widget's
    // rectangle but outside the circle and must not.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(15, 15));
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 1));  // a corner outside the circle
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);
    // Qt draws a tooltip that looks like markup as rich text, so the help has to be escaped to
    // show its characters as they are.
    EXPECT_FALSE(button.toolTip().contains("<b>"));
    EXPECT_TRUE(button.toolTip().contains("&lt;b&gt;Chép&lt;/b&gt; &amp; dán"));
    EXPECT_DOUBLE_EQ(button.fillOpacity(), 0.14);
}

TEST(InputBox, FocusTurnsTheBorderBlueAndThicker) {
    QWidget window;
    // A second field, so that the focus has somewhere else to be at the start and at the end.
    auto* other = new QLineEdit(&window);
    auto* field = new QLineEdit;
    auto* box = new InputBox("key", field, &window);
    box->move(0, 40);
    window.show();
    QApplication::setActiveWindow(&window);
    // Qt gives a widget the focus only in the active window, so without this wait the checks below
    // could fail for no fault of the box.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();
    EXPECT_DOUBLE_EQ(box->borderWidth(), 1.0);
    EXPECT_EQ(box->iconColor(), Theme::secondaryLabel());

    field->setFocus();
    EXPECT_TRUE(box->focused());
    EXPECT_EQ(box->iconColor(), Theme::brand());
    // The icon's colour changes at once, but the border grows over time, so its width is polled
    // until it arrives, and its colour is checked after that.
    QTRY_COMPARE(box->borderWidth(), 2.0);
    EXPECT_EQ(box->borderColor(), Theme::brand());

    other->setFocus();
    QTRY_COMPARE(box->borderWidth(), 1.0);
}

TEST(BrandMark, ArtworkShippedElseTheSymbol) {
    EXPECT_FALSE(BrandMark::shippedArtwork().isNull());
    BrandMark shipped(36);
    EXPECT_TRUE(shipped.usesArtwork());
    // An empty image stands for missing artwork and makes the mark fall back to the symbol.
    BrandMark fallback(36, QImage());
    EXPECT_FALSE(fallback.usesArtwork());
    // The fallback draws the symbol at 60 % of the side, centred: its corners stay empty.
    fallback.setStyleSheet("color: #ff0000");
    QImage drawn(36, 36, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before its transparency can mean
    // anything.
    drawn.fill(Qt::transparent);
    // With only DrawChildren the window background is left out; it would otherwise fill the
    // corners. At 60 % of 36 the symbol is 21.6 wide, leaving about 7 pixels free on each side, so
    // (1, 1) must stay transparent.
    fallback.render(&drawn, {}, {}, QWidget::DrawChildren);
    EXPECT_EQ(qAlpha(drawn.pixel(1, 1)), 0);
    bool inked = false;
    // Looks for one clearly red pixel, the colour from the style sheet, and both loops end as soon
    // as it is found.
    for (int y = 0; y < 36 && !inked; ++y)
        for (int x = 0; x < 36 && !inked; ++x) inked = qAlpha(drawn.pixel(x, y)) > 0 && qRed(drawn.pixel(x, y)) > 200;
    EXPECT_TRUE(inked);
}

TEST(Symbols, EveryNameTheViewsUseIsDrawn) {
    const char* names[] = {"checkmark", "doc.on.doc", "arrow.clockwise", "xmark", "xmark.circle.fill", "folder",
                           "tray.and.arrow.down.fill", "arrow.down.circle.fill", "arrow.up.circle.fill",
                           "exclamationmark.triangle.fill", "checkmark.circle.fill", "arrow.triangle.2.circlepath",
                           "arrow.right", "clock.arrow.circlepath", "info.circle.fill", "exclamationmark.circle.fill",
                           "display", "display.2", "desktopcomputer", "key", "key.fill", "macwindow", "doc",
                           "stop.circle", "arrow.down.circle", "arrow.up.circle", "xmark.circle",
                           "dot.radiowaves.left.and.right", "arrow.up.doc", "arrow.down.doc", "arrow.up",
                           "arrow.down", "exclamationmark"};
    // A name added to a view has to be added to this list too, as nothing here collects the names
    // by itself.
    for (const char* name : names) {
        QImage image = symbolPixmap(name, 24, Qt::black).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 100;
        // Counts pixels that are well covered, so a faint smear does not pass as a symbol; more
        // than 20 is low enough for thin ones.
        EXPECT_GT(inked, 20) << name;
    }
    QImage blank(8, 8, QImage::Format_ARGB32);
    QPainter p(&blank);
    // An unknown name is reported by the return value, so a caller can tell that nothing was
    // drawn.
    EXPECT_FALSE(paintSymbol(p, "no.such.symbol", QRectF(0, 0, 8, 8), Qt::black));
}

}  // namespace
}  // namespace pelix::ui
