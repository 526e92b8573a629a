/*
 * Drives the main window and its panels with setters, simulated clicks and keys, then reads the
 * result from accessors, child widgets and signal spies. Most tests build one panel or card alone;
 * the last ones build the whole window to check closing, shortcuts and the Return key. The panels
 * announce what the user asks for by signals, and the tests play the part of the model by calling
 * the setters. Visibility and focus checks depend on the widget being shown, and focus also on its
 * window being active, so those steps come first.
 */
#include "app/ui/glass_icon_button.h"
#include "app/ui/host_cards.h"
#include "app/ui/local_time.h"
#include "app/ui/main_window.h"
#include "app/ui/remote_panel.h"
#include "app/ui/styled_button.h"
#include "app/ui/this_machine_panel.h"
#include "app/ui/update_area.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>


namespace pelix::ui {
namespace {

// The date itself does not matter: the texts checked below show just the hour and minute.
WallClock::time_point onTheDay(int hour, int minute) { return localTime(2026, 3, 4, hour, minute); }

// The round copy button whose help is `help`.
GlassIconButton* button(const QWidget& panel, const QString& help) {
    for (auto* b : panel.findChildren<GlassIconButton*>()) {
        // Matched by help rather than by symbol, because the symbol turns into a checkmark after a
        // click.
        if (b->help() == help) return b;
    }
    return nullptr;
}

TEST(ThisMachinePanel, CopiesDigitsWithoutBlanksAndMarksOneButton) {
    ThisMachinePanel panel;
    panel.setCredentials("123 456 789", "ab12cd34");
    panel.show();
    GlassIconButton* copyId = button(panel, "Chép mã máy");
    GlassIconButton* copyPassword = button(panel, "Chép mật khẩu");
    ASSERT_TRUE(copyId && copyPassword);
    QTest::mouseClick(copyId, Qt::LeftButton);
    // The clipboard gets the bare digits, while the panel goes on showing them in groups of three.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456789");
    EXPECT_EQ(panel.deviceIdShown(), "123 456 789");
    EXPECT_EQ(panel.copied(), "id");
    EXPECT_EQ(copyId->symbol(), "checkmark");
    // The password copied within 1.5 s takes the mark; the code's timer does not clear it early.
    QTest::qWait(700);
    QTest::mouseClick(copyPassword, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ab12cd34");
    // Now 1.7 s have passed since the first copy but only 1.0 s since the second. A first timer
    // still running would have cleared the mark by now; the second one is not due yet.
    QTest::qWait(1000);
    EXPECT_EQ(panel.copied(), "pw");
    EXPECT_EQ(copyId->symbol(), "doc.on.doc");
    EXPECT_EQ(copyPassword->symbol(), "checkmark");
    QTRY_COMPARE_WITH_TIMEOUT(panel.copied(), QString(), 3000);
}

TEST(ThisMachinePanel, CalloutsAndCardSlotsFollowTheState) {
    ThisMachinePanel panel;
    panel.show();
    const struct {
        bool screen, accessibility, screenCard, accessibilityCard;
    } cases[] = {{true, true, false, false}, {false, true, true, false}, {true, false, false, true}, {false, false, true, true}};
    // Each callout depends on its own permission alone, so both show when both are missing.
    for (const auto& c : cases) {
        panel.setPermissions(c.screen, c.accessibility);
        EXPECT_EQ(panel.showsScreenCallout(), c.screenCard);
        EXPECT_EQ(panel.showsAccessibilityCallout(), c.accessibilityCard);
    }
    // The loop ended with both callouts showing, and the padding is still 30: it is the controlled
    // card that reduces it to 20.
    EXPECT_EQ(panel.credentialsTopPadding(), 30);
    panel.setControlledShown(true);
    EXPECT_EQ(panel.credentialsTopPadding(), 20);
    EXPECT_TRUE(panel.controlledCard()->isVisible());
    panel.setControlledShown(false);
    EXPECT_FALSE(panel.controlledCard()->isVisible());
    panel.setUpdateReady(QString("1.2.0"));
    EXPECT_TRUE(panel.updateReadyCard()->isVisible());
    EXPECT_EQ(panel.updateReadyCard()->title(), "CÓ BẢN MỚI 1.2.0");
}

// The label of `panel` that shows exactly `text`.
QLabel* labelWithText(const QWidget& panel, const QString& text) {
    for (auto* label : panel.findChildren<QLabel*>()) {
        // The match is exact, so a value that the panel had shortened or regrouped would not be
        // found.
        if (label->text() == text) return label;
    }
    return nullptr;
}

// A machine code or password that fits its line only once shrunk to 0.7 of its size is shown whole
// at 0.7, not cut at 0.75.
TEST(ThisMachinePanel, ValuesShrinkAllTheWayToSevenTenths) {
    ThisMachinePanel panel;
    panel.show();
    const struct {
        const char* what;
        QChar filler;
        bool password;
    } cases[] = {{"machine code", u'8', false}, {"password", u'm', true}};
    for (const auto& c : cases) {
        auto shown = [&](const QString& text) {
            // The value under test goes into one field while the other gets a fixed one, so the
            // search by text cannot hit the wrong label.
            panel.setCredentials(c.password ? "123 456 789" : text, c.password ? text : "ab12cd34");
            return labelWithText(panel, text);
        };
        // A short value keeps its full size.
        QLabel* label = shown("12");
        ASSERT_TRUE(label) << c.what;
        const QFont full = label->font();
        // Measures text in the label's full-size font at a given scale, independently of what the
        // panel chose.
        auto scaled = [&](double scale) {
            QFont f = full;
            f.setPointSizeF(full.pointSizeF() * scale);
            return QFontMetricsF(f);
        };
        QString text;
        // Looks for a length that is too wide at 0.75 but fits at 0.7. For a label 280 wide, the
        // text at full size must measure more than about 373 and at most 400. Growing one
        // character at a time finds such a length if the filler is narrow enough to land in that
        // gap; otherwise the assertion after the loop reports it.
        for (int length = 1; length < 80 && text.isEmpty(); ++length) {
            const QString candidate(length, c.filler);
            if (scaled(0.75).horizontalAdvance(candidate) > label->width() &&
                scaled(0.7).horizontalAdvance(candidate) <= label->width()) {
                text = candidate;
            }
        }
        ASSERT_FALSE(text.isEmpty()) << c.what;
        // The same label must show the long value, or comparing its font with `full` would mean
        // nothing.
        ASSERT_EQ(shown(text), label);
        EXPECT_NEAR(label->font().pointSizeF(), full.pointSizeF() * 0.7, 0.01) << c.what;
        EXPECT_LE(QFontMetricsF(label->font()).horizontalAdvance(text), label->width()) << c.what;
    }
}

TEST(ControlledCard, HeadlineSinceAndTheRunningTransfer) {
    ControlledCard card;
    card.setController("987 654 321");
    EXPECT_EQ(card.headline(), "Máy 987 654 321 đang điều khiển máy này");
    EXPECT_EQ(card.sinceText(), "");
    card.show();
    card.setSince(onTheDay(9, 5));
    EXPECT_EQ(card.sinceText(), "Từ 09:05");

    const struct {
        bool receiving;
        const char* headline;
        const char* help;
    } cases[] = {{true, "Đang nhận tệp", "Dừng nhận tệp (xoá phần đã nhận dở)"},
                 {false, "Máy kia đang lấy tệp", "Dừng gửi tệp"}};
    for (const auto& c : cases) {
        // The 7 is the transfer's id, which the cancel signal has to carry back below. The file
        // name holds markup on purpose: it must appear letter for letter.
        card.setTransfer(HostTransferRow{7, c.receiving, "<b>báo cáo</b>.pdf", "1,2 MB", "40 %", 0.4});
        EXPECT_EQ(card.transferHeadline().toStdString(), c.headline);
        EXPECT_EQ(card.stopHelp().toStdString(), c.help);
        EXPECT_EQ(card.transferDetail(), "«<b>báo cáo</b>.pdf» · 1,2 MB");
    }
    // A QLabel left on its default format would guess from the text and render the file name's
    // tags as bold.
    for (auto* label : card.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    for (auto* child : card.findChildren<QWidget*>()) EXPECT_EQ(child->focusPolicy(), Qt::NoFocus);

    QSignalSpy cancel(&card, &ControlledCard::cancelTransferClicked);
    QSignalSpy disconnect(&card, &ControlledCard::disconnectClicked);
    // Clicks each button once without telling them apart; one cancel and one disconnect in the
    // spies then show that no button triggers the other's signal.
    for (auto* button : card.findChildren<QAbstractButton*>()) QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, 8));
    // An assertion that stops the test, because the next line reads the first recorded signal.
    ASSERT_EQ(cancel.count(), 1);
    EXPECT_EQ(cancel.at(0).at(0).value<uint32_t>(), 7u);
    EXPECT_EQ(disconnect.count(), 1);
    card.setTransfer(std::nullopt);
    EXPECT_EQ(card.transferHeadline(), "");
}

TEST(ControlledCard, BarNeverEmptyNeverOverflowing) {
    const struct {
        uint64_t done, total;
        bool finished;
        double fraction;
    } fractions[] = {{0, 100, false, 0}, {50, 100, false, 0.5}, {150, 100, false, 1}, {0, 0, false, 0}, {0, 0, true, 1}};
    // A total of 0 cannot be divided by, so the finished flag decides: 0 before the end, 1 after
    // it. More done than announced, 150 of 100, is held at 1.
    for (const auto& c : fractions) EXPECT_DOUBLE_EQ(hostTransferFraction(c.done, c.total, c.finished), c.fraction);
    // Even at fraction 0 a stub 4 wide stays visible; 0.5 of 200 gives the plain 100.
    EXPECT_DOUBLE_EQ(ControlledCard::barWidth(200, 0), 4);
    EXPECT_DOUBLE_EQ(ControlledCard::barWidth(200, 0.5), 100);
    EXPECT_DOUBLE_EQ(ControlledCard::barWidth(200, 1), 200);
}

TEST(ReceivedRow, WhenWhatAndFromWhom) {
    ReceivedRow row;
    row.setItem("ảnh & video", "12 MB", "111 222 333", onTheDay(21, 5));
    EXPECT_EQ(row.headText(), "ĐÃ NHẬN · 21:05");
    EXPECT_EQ(row.itemText(), "ảnh & video · 12 MB");
    // Both lines show the sender's tool tip: a widget without one shows its parent's, as Qt
    // passes the tool-tip event up.
    const QString expected = "Từ máy 111 222 333, lưu trong Tải về › Pelix Remote";
    const auto labels = row.findChildren<QLabel*>();
    // Without this, a row with no labels would pass the loop below unchecked.
    ASSERT_GE(labels.size(), 2);
    for (QLabel* label : labels) {
        QWidget* shown = label;
        while (shown && shown->toolTip().isEmpty()) shown = shown->parentWidget();
        // Null here means that the climb passed the topmost widget without finding a tool tip.
        ASSERT_TRUE(shown) << label->text().toStdString();
        EXPECT_EQ(shown->toolTip(), plainToolTip(expected)) << label->text().toStdString();
    }
}

TEST(UpdateArea, ButtonAndLine) {
    UpdateArea area;
    area.show();
    EXPECT_EQ(area.buttonTitle(), "Kiểm tra cập nhật");
    EXPECT_TRUE(area.buttonEnabled());
    EXPECT_FALSE(area.line());
    // The first argument is a busy title: while there is one, it replaces the button's text and
    // disables the button. Passing nullopt, as further down, makes it clickable again, even when
    // the line reports a problem.
    area.setState(QString("Đang tải…"), UpdateLine{UpdateLine::Tone::working, "Đang tải bản 1.2…"});
    EXPECT_EQ(area.buttonTitle(), "Đang tải…");
    EXPECT_FALSE(area.buttonEnabled());
    QSignalSpy check(&area, &UpdateArea::checkClicked);
    for (auto* button : area.findChildren<StyledButton*>()) QTest::mouseClick(button, Qt::LeftButton);
    // The click did reach the button, but a disabled one emits nothing; the same click counts once
    // the busy title is gone.
    EXPECT_EQ(check.count(), 0);
    area.setState(std::nullopt, UpdateLine{UpdateLine::Tone::problem, "Không tải được"});
    for (auto* button : area.findChildren<StyledButton*>()) QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(check.count(), 1);
}

TEST(RemotePanel, CanConnectRule) {
    const struct {
        bool connecting;
        std::optional<QString> gate;
        const char* id;
        const char* password;
        bool can;
    } cases[] = {
        {false, std::nullopt, "123 456 789", "pw", true},
        {false, std::nullopt, "123 456 789", " ", true},
        {false, std::nullopt, "123 456 78", "pw", false},
        {false, std::nullopt, "123 456 789", "", false},
        {true, std::nullopt, "123 456 789", "pw", false},
        {false, QString("Đang tải bản mới…"), "123 456 789", "pw", false},
    };
    // The code needs nine digits, so `123 456 78` with eight fails. The password needs to be
    // non-empty and is not trimmed, so a single blank passes. A running connection or a gate text
    // blocks a form that is otherwise complete.
    for (const auto& c : cases) {
        EXPECT_EQ(RemotePanel::canConnect(c.connecting, c.gate, c.id, c.password), c.can) << c.id << "|" << c.password;
    }
}

TEST(RemotePanel, ReturnMovesOnThenConnectsOnlyWhenAllowed) {
    RemotePanel panel;
    panel.show();
    QApplication::setActiveWindow(&panel);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    // Waits for the focus to arrive in the code field, where the panel is expected to place it on
    // its own.
    QTRY_VERIFY(panel.idField()->hasFocus());
    QSignalSpy connectSpy(&panel, &RemotePanel::connectClicked);
    QSignalSpy idEdits(&panel, &RemotePanel::targetIdEdited);
    // The dash and the letter are dropped, leaving 12345678901; the first nine digits are kept and
    // grouped as `123 456 789`.
    QTest::keyClicks(panel.idField(), "12-34a5678901");
    EXPECT_EQ(panel.idField()->text(), "123 456 789");
    EXPECT_EQ(idEdits.last().at(0).toString(), "123 456 789");
    QTest::keyClick(panel.idField(), Qt::Key_Return);
    EXPECT_TRUE(panel.passwordField()->hasFocus());
    EXPECT_EQ(connectSpy.count(), 0);
    QTest::keyClick(panel.passwordField(), Qt::Key_Return);  // no password yet
    EXPECT_EQ(connectSpy.count(), 0);
    EXPECT_FALSE(panel.connectEnabled());
    QTest::keyClicks(panel.passwordField(), "pw");
    EXPECT_TRUE(panel.connectEnabled());
    QTest::keyClick(panel.passwordField(), Qt::Key_Return);
    EXPECT_EQ(connectSpy.count(), 1);

    panel.setConnecting(true);
    EXPECT_TRUE(panel.cancelButton()->isVisible());
    // The form is still complete, so it is the running connection that keeps Return from sending a
    // second request.
    QTest::keyClick(panel.passwordField(), Qt::Key_Return);
    EXPECT_EQ(connectSpy.count(), 1);
    panel.setConnecting(false);
    // Connecting was switched off first, so that the gate alone accounts for the disabled button.
    panel.setUpdateGate(QString("Đang cài bản mới…"));
    EXPECT_TRUE(panel.showsUpdateNote());
    EXPECT_FALSE(panel.connectEnabled());
}

TEST(RemotePanel, StatusLineAndSwitchesThatWaitForTheModel) {
    RemotePanel panel;
    panel.show();
    EXPECT_FALSE(panel.showsStatus());
    panel.setStatus("Sai mật khẩu", true);
    EXPECT_TRUE(panel.showsStatus());
    EXPECT_EQ(panel.statusSymbol(), "exclamationmark.circle.fill");
    panel.setStatus("Đang tìm máy…", false);
    EXPECT_EQ(panel.statusSymbol(), "info.circle.fill");
    panel.setConnecting(true);
    EXPECT_EQ(panel.statusSymbol(), "");  // the spinner

    QSignalSpy launch(&panel, &RemotePanel::launchAtLoginRequested);
    // Clicks near the left edge at half height, where the check mark sits, rather than in the
    // middle of a box that may be wider than its text.
    QTest::mouseClick(panel.launchAtLoginBox(), Qt::LeftButton, {}, QPoint(6, panel.launchAtLoginBox()->height() / 2));
    ASSERT_EQ(launch.count(), 1);
    // The signal carries the state the user wants, while the box goes on showing the current one
    // until setSwitches confirms it.
    EXPECT_TRUE(launch.at(0).at(0).toBool());
    EXPECT_FALSE(panel.launchAtLoginBox()->isChecked());  // until the model says so
    panel.setSwitches(true, false);
    EXPECT_TRUE(panel.launchAtLoginBox()->isChecked());
}

TEST(MainWindow, FixedWidthHiddenOnCloseShortcutsScopedToIt) {
    MainWindow window;
    window.trayShown = [] { return true; };
    window.showAndRaise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.centralWidget()->width(), 760);
    EXPECT_GE(window.centralWidget()->height(), 540);
    // Closing hides the window and keeps it (the close is refused).
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    window.showAndRaise();
    EXPECT_TRUE(window.isVisible());
    int actions = 0;
    for (QAction* action : window.menuBar()->findChildren<QAction*>()) {
        // Skips entries without a shortcut; the check of the first key below indexes into the
        // sequence and needs it to be non-empty.
        if (action->shortcut().isEmpty()) continue;
        ++actions;
        // With this context a shortcut fires only while its own window is active, not from other
        // windows of the program.
        EXPECT_EQ(action->shortcutContext(), Qt::WindowShortcut) << action->text().toStdString();
        EXPECT_TRUE(action->shortcut()[0].keyboardModifiers() & Qt::ControlModifier);
    }
    // Guards against the loop passing because it found hardly any shortcuts to check.
    EXPECT_GE(actions, 10);
}

// The connect button is the window's default button: Return wherever the focus is connects when the
// form allows it; only the machine-code field keeps Return for moving on to the password.
TEST(MainWindow, ReturnAnywhereConnectsWhenTheFormAllows) {
    MainWindow window;
    RemotePanel* panel = window.remote();
    window.showAndRaise();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QCheckBox* remember = nullptr;
    for (auto* box : panel->findChildren<QCheckBox*>()) {
        // Found by its visible text, so rewording the box means changing this line too.
        if (box->text() == "Nhớ mật khẩu") remember = box;
    }
    ASSERT_TRUE(remember);
    QSignalSpy connects(panel, &RemotePanel::connectClicked);
    const struct {
        const char* where;
        QWidget* focus;
        Qt::Key key;
        const char* password;
        int connects;
    } cases[] = {
        {"remember box", remember, Qt::Key_Return, "pw", 1},
        {"remember box, no password", remember, Qt::Key_Return, "", 0},
        {"footer box", panel->launchAtLoginBox(), Qt::Key_Return, "pw", 1},
        {"footer box, keypad Enter", panel->keepAwakeBox(), Qt::Key_Enter, "pw", 1},
        {"password field", panel->passwordField(), Qt::Key_Return, "pw", 1},
        {"this machine's side", window.thisMachine(), Qt::Key_Return, "pw", 1},
        {"machine-code field", panel->idField(), Qt::Key_Return, "pw", 0},
    };
    // The machine-code row has to stay last: the check after the loop looks at where its Return
    // left the focus.
    for (const auto& c : cases) {
        // Refills the form for each row, since the row before may have left it with an empty
        // password.
        panel->setForm("123 456 789", c.password, false);
        // The spy keeps counting across rows, so it is emptied to make each row's count its own.
        connects.clear();
        c.focus->setFocus();
        // The keypad's Enter is a different key from Return and arrives with the keypad modifier,
        // so it is sent the way a keyboard would send it.
        QTest::keyClick(c.focus, c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_EQ(connects.count(), c.connects) << c.where;
    }
    // Return in the machine-code field moved on to the password instead.
    EXPECT_TRUE(panel->passwordField()->hasFocus());
}

}  // namespace
}  // namespace pelix::ui
