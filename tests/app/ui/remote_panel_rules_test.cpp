/*
 * Checks how a typed machine code is grouped, what the server pill shows, and how recent hosts are
 * ordered, dated, drawn and clicked. The plain functions run over tables of input and expected
 * text, while the widgets are driven by Qt test events and read back through their accessors.
 * Hosts go into a section through setHosts and come out as rows, and a click hands a host to one
 * of the two callbacks given at construction. Where the calendar day matters, storedTime gives a
 * fixed local time, and setClock makes a section use it.
 */
#include "app/ui/local_time.h"
#include "app/ui/main_window.h"
#include "app/ui/recent_hosts.h"
#include "app/ui/remote_panel.h"
#include "app/ui/server_pill.h"
#include "app/ui/theme.h"
#include "app/ui/typed_device_id.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>


namespace pelix::ui {
namespace {

// ASCII digits are kept up to the ninth, everything else is dropped, and a blank goes after the
// third and the sixth. "12-34a5678901" holds eleven digits, so its last 0 and 1 go and "123 456
// 789" is left. A blank is written only when a digit follows it, which is why "123 " gives "123".
TEST(FormatTypedDeviceId, KeepsNineAsciiDigitsInGroups) {
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"", ""},
        {"abc", ""},
        {"1", "1"},
        {"123", "123"},
        {"1234", "123 4"},
        {"123 ", "123"},
        {"1234567890", "123 456 789"},
        {"12-34a5678901", "123 456 789"},
        {"123-456-789", "123 456 789"},
        {" 1 2 3 4 5 6 7 8 9 ", "123 456 789"},
        {"１２３456", "456"},          // full-width digits
        {"٣٤٥12", "12"},              // Arabic-Indic digits
        {"1\u03012345", "234 5"},    // a digit with a combining accent is not a digit
        {"123 456 789", "123 456 789"},
    };
    for (const auto& c : cases) {
        const QString shown = formatTypedDeviceId(QString::fromUtf8(c.typed));
        EXPECT_EQ(shown.toStdString(), c.shown) << c.typed;
        // The field's own text is formatted again on later edits, so formatting a text that is
        // already grouped must change nothing.
        EXPECT_EQ(formatTypedDeviceId(shown), shown) << "idempotent for " << c.typed;
    }
}

TEST(FormatTypedDeviceId, FieldStaysGroupedWithTheCursorAfterTheSameDigits) {
    QLineEdit field;
    keepTypedDeviceIdFormatted(&field);
    field.show();
    QTest::keyClicks(&field, "12-34a5678901");
    EXPECT_EQ(field.text(), "123 456 789");
    // Nine digits and two blanks make 11; the last 0 and 1 were typed but did not get in.
    EXPECT_EQ(field.cursorPosition(), 11);

    // A digit typed in the middle: the cursor stays right after it.
    field.setText("123 456");
    // The 9 lands after "12", giving the digits 1293456, which regroup as "129 345 6". The cursor
    // is placed by the digits before it, here three, so it ends at 3, ahead of the new blank.
    field.setCursorPosition(2);
    QTest::keyClicks(&field, "9");
    EXPECT_EQ(field.text(), "129 345 6");
    EXPECT_EQ(field.cursorPosition(), 3);

    // Deleting the fourth digit also removes the blank before it.
    field.setText("123 4");
    // Backspace takes the 4 and leaves "123 ", whose blank no longer has a digit after it.
    field.setCursorPosition(5);
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.text(), "123");
}

// One pill goes through the four states in turn, so a colour, title or help text left over from
// the state before would fail here.
TEST(ServerPill, ColourTitleAndHelpPerStatus) {
    const struct {
        // A default-made status is the one that is still connecting. The flag given to online()
        // tells whether UDP gets through: with false the pill keeps the success colour, but its
        // title and help name HTTPS.
        ServerLink::Status status;
        QColor color;
        const char* title;
        const char* help;
    } cases[] = {
        {ServerLink::Status{}, Theme::warning(), "Đang nối máy chủ…", "Đang kết nối tới máy chủ Pelix Remote"},
        {ServerLink::Status{ServerLink::Status::State::offline}, Theme::danger(), "Không tới được máy chủ",
         "Kiểm tra mạng internet của máy này"},
        {ServerLink::Status::online(true), Theme::success(), "Sẵn sàng", "Sẵn sàng nhận kết nối"},
        {ServerLink::Status::online(false), Theme::success(), "Sẵn sàng · qua HTTPS",
         "Sẵn sàng nhận kết nối (mạng chưa thông UDP, đi qua HTTPS)"},
    };
    ServerPill pill;
    for (const auto& c : cases) {
        pill.setStatus(c.status);
        EXPECT_EQ(pill.look().color, c.color) << c.title;
        EXPECT_EQ(pill.title().toStdString(), c.title);
        // The help is looked for inside the tooltip rather than compared with the whole of it, so
        // other text may stand around it.
        EXPECT_TRUE(pill.toolTip().contains(QString::fromUtf8(c.help))) << c.title;
        // The same height in all four states keeps the layout around the pill still when the
        // status changes.
        EXPECT_EQ(pill.sizeHint().height(), 24);
    }
}

// Makes a host from the fields these tests care about. A name left out is std::nullopt, which is a
// different input from the empty string some tests pass, though both end up showing the machine
// code as the title.
KnownHost host(uint32_t id, double lastUsed, std::optional<std::string> name = {},
               std::optional<std::string> password = {}) {
    KnownHost h;
    h.id = id;
    h.lastUsed = lastUsed;
    h.name = std::move(name);
    h.password = std::move(password);
    return h;
}

// Sorted by lastUsed, newest first, then cut to five. The two hosts with 70 keep their stored
// order, 100000002 before 100000004; then come 60, 50 and 30, while 20 and 10 fall off the end.
TEST(RecentHosts, FiveNewestWithStableTies) {
    std::vector<KnownHost> stored = {host(100000001, 10), host(100000002, 70), host(100000003, 30),
                                     host(100000004, 70), host(100000005, 50), host(100000006, 20),
                                     host(100000007, 60)};
    std::vector<uint32_t> ids;
    for (const auto& h : recentHostsShown(stored)) ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{100000002, 100000004, 100000007, 100000005, 100000003}));
}

// Seconds in the form of KnownHost::lastUsed for a local time.
double storedTime(int year, int month, int day, int hour, int minute) {
    // The time is read in the machine's own time zone, so the day boundaries in the tests fall
    // where the user's do. The subtraction moves the zero point from the Unix epoch to the one
    // lastUsed counts from.
    return double(WallClock::to_time_t(localTime(year, month, day, hour, minute))) - 978307200.0;
}

// Within the same day the elapsed time is worded in minutes or hours; before that the calendar day
// decides. 23:30 on 9 March is only twelve and a half hours before noon on the 10th, yet it reads
// as yesterday, while 01:00 on the 10th reads as 11 hours ago. Further back, whole units count: 17
// February is 21 days earlier, so 3 weeks, and 1 October is five full months and some days, so 5
// months.
TEST(RecentHosts, RelativeDatesInLowerCaseWords) {
    const double now = storedTime(2026, 3, 10, 12, 0);
    const struct {
        // May lie after now, as when a clock was set back: 30 seconds ahead still reads as just
        // now.
        double then;
        const char* text;
    } cases[] = {
        {now + 30, "bây giờ"},
        {now - 10, "bây giờ"},
        {now - 5 * 60, "5 phút trước"},
        {storedTime(2026, 3, 10, 1, 0), "11 giờ trước"},
        {storedTime(2026, 3, 9, 23, 30), "hôm qua"},
        {storedTime(2026, 3, 7, 12, 0), "3 ngày trước"},
        {storedTime(2026, 3, 2, 12, 0), "tuần trước"},
        {storedTime(2026, 2, 17, 12, 0), "3 tuần trước"},
        {storedTime(2026, 1, 20, 12, 0), "tháng trước"},
        {storedTime(2025, 10, 1, 12, 0), "5 tháng trước"},
        {storedTime(2025, 1, 1, 12, 0), "năm ngoái"},
        {storedTime(2023, 2, 1, 12, 0), "3 năm trước"},
    };
    for (const auto& c : cases) EXPECT_EQ(relativeDateText(c.then, now).toStdString(), c.text) << c.text;
}

TEST(RecentHosts, RowsTextsKeyAndForgetUnderThePointerOnly) {
    std::vector<uint32_t> picked, forgotten;
    RecentHostsSection section([&](const KnownHost& h) { picked.push_back(h.id); },
                               [&](const KnownHost& h) { forgotten.push_back(h.id); });
    section.resize(400, 300);
    section.show();
    // With no hosts given yet the section shows its hint in place of rows.
    EXPECT_TRUE(section.showsHint());
    EXPECT_TRUE(section.rows().empty());

    // No clock is set on this section, so the hosts' ages are taken from the real time.
    const double now = KnownHost::now();
    section.setHosts({host(123456789, now - 120, std::string("<b>x</b>"), std::string("pw")),
                      host(987654321, now - 600, std::string(""))});
    ASSERT_EQ(section.rows().size(), 2u);
    EXPECT_FALSE(section.showsHint());
    RecentRow* named = section.rows()[0];
    RecentRow* unnamed = section.rows()[1];
    EXPECT_EQ(named->titleText(), "<b>x</b>");
    EXPECT_EQ(named->detailText(), "123 456 789 · 2 phút trước");
    EXPECT_TRUE(named->showsKey());
    // A remembered password means a click can connect; without one, a click can only fill in the
    // machine code, and the tooltip says which of the two will happen.
    EXPECT_TRUE(named->toolTip().contains("Bấm để kết nối"));
    EXPECT_EQ(unnamed->titleText(), "987 654 321");
    EXPECT_EQ(unnamed->detailText(), "Lần cuối: 10 phút trước");
    EXPECT_FALSE(unnamed->showsKey());
    EXPECT_TRUE(unnamed->toolTip().contains("Bấm để điền mã máy"));
    // A host's name comes from outside this program. With Qt's automatic text format "<b>x</b>"
    // would be drawn as a bold x, so the labels must be set to plain text.
    for (auto* label : named->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

    // Without the pointer over the row the forget button lets the click through to the row.
    QApplication::processEvents();
    QAbstractButton* forget = named->forgetButton();
    EXPECT_TRUE(forget->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The event is sent by hand so that the test does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(named, &enter);
    EXPECT_TRUE(named->hovered());
    EXPECT_FALSE(forget->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTest::mouseClick(forget, Qt::LeftButton);
    EXPECT_EQ(forgotten, std::vector<uint32_t>{123456789});
    // The click on the forget button must stop there: if it also reached the row, forgetting a
    // host would start connecting to it.
    EXPECT_TRUE(picked.empty());
    // A point towards the left of the row, away from the forget button at its right end.
    QTest::mouseClick(unnamed, Qt::LeftButton, {}, QPoint(40, 10));
    EXPECT_EQ(picked, std::vector<uint32_t>{987654321});

    // The same hosts again keep their rows (and so the hover state).
    section.setHosts({host(123456789, now - 120, std::string("<b>x</b>"), std::string("pw")),
                      host(987654321, now - 600, std::string(""))});
    EXPECT_EQ(section.rows()[0], named);
}

// A name as long as a peer may send: one line in the main window's column, shortened with "…" at
// a point that fits, the rest of the row (and its forget button) still in the column.
TEST(RecentHosts, ALongNameIsOneLineEndingInAnEllipsis) {
    const QString name = "Máy tính phòng họp tầng ba của văn phòng chi nhánh Đà Nẵng 1";
    // Guards the input itself: QString counts UTF-16 units, so the accented letters count once
    // each here even though they take more bytes in UTF-8.
    ASSERT_EQ(name.size(), 60);
    MainWindow window;
    window.show();
    // The widths measured below exist only once the window has been laid out on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    RecentHostsSection* section = window.remote()->recent();
    section->setHosts({host(123456789, KnownHost::now() - 120, name.toStdString(), std::string("pw"))});
    ASSERT_EQ(section->rows().size(), 1u);
    RecentRow* row = section->rows()[0];
    // Shortening the title can change sizes, which posts new layout requests; several rounds let
    // those settle before anything is measured.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
    }

    // The text as shortened for display, not the host's full name.
    const QString shown = row->titleText();
    EXPECT_FALSE(shown.contains(u'\n'));
    ASSERT_TRUE(shown.endsWith(u'…')) << shown.toStdString();
    // Without the ellipsis, what is left must be an unbroken beginning of the name.
    EXPECT_TRUE(name.startsWith(shown.chopped(1))) << shown.toStdString();
    QLabel* title = nullptr;
    for (auto* label : row->findChildren<QLabel*>()) {
        if (label->text() == shown) title = label;
    }
    ASSERT_NE(title, nullptr);
    // The text must fit as drawn. If it were wider than the label, the label would cut it and the
    // ellipsis could be lost.
    EXPECT_LE(QFontMetrics(title->font()).horizontalAdvance(shown), title->contentsRect().width());
    // Lower than two line spacings, so the title cannot have wrapped onto a second line.
    EXPECT_LT(title->height(), 2 * QFontMetrics(title->font()).lineSpacing());
    // Nothing is pushed past the column's edge.
    const QRect inSection(row->mapTo(section, QPoint(0, 0)), row->size());
    // The row's corner is first mapped into the section's coordinates, since its own geometry is
    // relative to its parent.
    EXPECT_LE(inSection.right(), section->rect().right());
    EXPECT_LE(title->geometry().right(), row->forgetButton()->geometry().left());
    EXPECT_LE(row->forgetButton()->geometry().right(), row->rect().right());
}

// After every connect the host comes back with a new time, maybe a new name or password: the row
// under the pointer stays the same widget, keeps its highlight and its clickable forget button,
// shows the new texts and hands the new host to its buttons.
TEST(RecentHosts, ARowIsUpdatedInPlaceWhenItsHostChanges) {
    std::vector<KnownHost> picked, forgotten;
    RecentHostsSection section([&](const KnownHost& h) { picked.push_back(h); },
                               [&](const KnownHost& h) { forgotten.push_back(h); });
    double now = storedTime(2026, 3, 10, 12, 0);
    // The clock reads the local variable by reference and now stays fixed in this test, so "2 phút
    // trước" cannot drift while it runs.
    section.setClock([&] { return now; });
    section.resize(400, 300);
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    // Used 600 seconds ago against 3000 for the office, so the office starts as the second row.
    const KnownHost other = host(987654321, now - 600, std::string("Nhà"));
    KnownHost office = host(123456789, now - 3000, std::string("Văn phòng"));
    section.setHosts({other, office});
    ASSERT_EQ(section.rows().size(), 2u);
    RecentRow* row = section.rows()[1];
    QAbstractButton* forget = row->forgetButton();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    ASSERT_TRUE(row->hovered());

    // The changes add up: each one is applied to the office host as the case before left it. That
    // is why the third case still shows the new name and time, and why the last one has to clear
    // name and password itself.
    const struct {
        const char* what;
        std::function<void(KnownHost&)> change;
        // Where the row is expected after sorting. 120 seconds ago is newer than the other host's
        // 600, so the row moves to 0; used the day before, it goes back to 1.
        size_t position;
        const char* title;
        const char* detail;
        bool key;
    } cases[] = {
        {"used again", [&](KnownHost& h) { h.lastUsed = now - 120; }, 0, "Văn phòng", "123 456 789 · 2 phút trước", false},
        {"renamed", [](KnownHost& h) { h.name = "Phòng họp"; }, 0, "Phòng họp", "123 456 789 · 2 phút trước", false},
        {"password remembered", [](KnownHost& h) { h.password = "pw"; }, 0, "Phòng họp", "123 456 789 · 2 phút trước",
         true},
        {"name gone, used long ago", [&](KnownHost& h) {
             h.name.reset();
             h.password.reset();
             h.lastUsed = storedTime(2026, 3, 9, 12, 0);
         },
         1, "123 456 789", "Lần cuối: hôm qua", false},
    };
    for (const auto& c : cases) {
        c.change(office);
        // The order given stays the same, so a move of the row comes from the section's own
        // sorting.
        section.setHosts({other, office});
        ASSERT_EQ(section.rows().size(), 2u) << c.what;
        // The widget has to move, not be rebuilt: a new row at this place would have lost the
        // hover state and would make the kept pointers stale.
        EXPECT_EQ(section.rows()[c.position], row) << c.what;
        EXPECT_TRUE(row->hovered()) << c.what;
        EXPECT_EQ(row->forgetButton(), forget) << c.what;
        EXPECT_FALSE(forget->testAttribute(Qt::WA_TransparentForMouseEvents)) << c.what;
        EXPECT_EQ(row->titleText().toStdString(), c.title) << c.what;
        EXPECT_EQ(row->detailText().toStdString(), c.detail) << c.what;
        EXPECT_EQ(row->showsKey(), c.key) << c.what;
        EXPECT_TRUE(row->toolTip().contains(c.key ? "Bấm để kết nối" : "Bấm để điền mã máy")) << c.what;
        // The buttons act on the host as it is now: a remembered password connects at once.
        picked.clear();
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(40, 10));
        ASSERT_EQ(picked.size(), 1u) << c.what;
        // The whole host is compared, not just its id, so a row still holding the earlier name,
        // time or password fails.
        EXPECT_TRUE(picked[0] == office) << c.what;
    }
    // This pointer was taken before all the changes, and the button behind it must now hand over
    // the host in its last form.
    QTest::mouseClick(forget, Qt::LeftButton);
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_TRUE(forgotten[0] == office);
}

// Forgetting replaces the section's list while the forget action still runs (the model changes,
// the section follows): the action keeps the host it was given, whatever becomes of the list.
TEST(RecentHosts, AnActionThatReplacesTheListKeepsItsHost) {
    const double now = KnownHost::now();
    const KnownHost kept = host(100000001, now - 60, std::string("Nhà"));
    const KnownHost forgotten = host(100000002, now - 120, std::string("Văn phòng"), std::string("pw"));
    const struct {
        const char* what;
        std::vector<KnownHost> after;
    } cases[] = {
        // The same length: the list's storage is reused, another host where the forgotten one was.
        {"another host takes its place", {kept, host(100000003, now - 180, std::string("Kho"))}},
        // Longer: the list moves to new storage and the old one is freed.
        {"the list grows",
         {kept, host(100000003, now - 180), host(100000004, now - 240), host(100000005, now - 300),
          host(100000006, now - 360)}},
        {"the list empties", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<KnownHost> seen;
        // The callback needs the section, which does not exist yet while its constructor is taking
        // the callback, so it goes through a pointer filled in right after.
        RecentHostsSection* target = nullptr;
        RecentHostsSection section({}, [&](const KnownHost& h) {
            // The order matters: the list is replaced first and h is read afterwards. If h
            // referred to an element of the section's list, it would by now show another host or
            // freed memory.
            target->setHosts(c.after);
            seen = h;
        });
        target = &section;
        section.resize(400, 300);
        section.show();
        section.setHosts({kept, forgotten});
        ASSERT_EQ(section.rows().size(), 2u);
        RecentRow* row = section.rows()[1];
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(row, &enter);
        // The row is not touched after this click, since the new list may have removed it.
        QTest::mouseClick(row->forgetButton(), Qt::LeftButton);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->id, forgotten.id);
        EXPECT_TRUE(*seen == forgotten) << seen->name.value_or("(no name)");
        // The longest replacement has five hosts, which is also the most a section shows, so the
        // sizes can be compared directly.
        EXPECT_EQ(section.rows().size(), c.after.size());
    }
}

// A row built on one day and shown, drawn or given again on a later one words its time anew.
TEST(RecentHosts, RelativeTimesFollowTheClockWhenShownOrDrawnAgain) {
    double now = storedTime(2026, 3, 10, 12, 0);
    RecentHostsSection section({}, {});
    section.setClock([&] { return now; });
    section.resize(400, 300);
    // The times are worked out once, from the first value of now, and stay as they are while the
    // clock moves on.
    const std::vector<KnownHost> hosts = {host(123456789, now - 30, std::string("Văn phòng")),
                                          host(987654321, now - 600, std::string(""))};
    section.setHosts(hosts);
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    ASSERT_EQ(section.rows().size(), 2u);
    RecentRow* named = section.rows()[0];
    RecentRow* unnamed = section.rows()[1];
    EXPECT_EQ(named->detailText(), "123 456 789 · bây giờ");
    EXPECT_EQ(unnamed->detailText(), "Lần cuối: 10 phút trước");

    // Three ways to come back to an old row, each at a later date than the one before, so words
    // left from the previous case cannot match. From 10 to 24 March is 14 days, hence 2 weeks.
    const struct {
        const char* how;
        double at;
        std::function<void()> again;
        const char* named;
        const char* unnamed;
    } cases[] = {
        {"shown again", storedTime(2026, 3, 11, 12, 0), [&] {
             section.hide();
             section.show();
             ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
         },
         "123 456 789 · hôm qua", "Lần cuối: hôm qua"},
        {"drawn again", storedTime(2026, 3, 13, 12, 0), [&] { section.grab(); },
         "123 456 789 · 3 ngày trước", "Lần cuối: 3 ngày trước"},
        {"given the same hosts", storedTime(2026, 3, 24, 12, 0), [&] { section.setHosts(hosts); },
         "123 456 789 · 2 tuần trước", "Lần cuối: 2 tuần trước"},
    };
    for (const auto& c : cases) {
        // Changing the variable tells the section nothing; the action on the next line has to make
        // it read the clock again.
        now = c.at;
        c.again();
        ASSERT_EQ(section.rows().size(), 2u);
        EXPECT_EQ(section.rows()[0], named) << c.how;  // the same row, worded anew
        EXPECT_EQ(named->detailText().toStdString(), c.named) << c.how;
        EXPECT_EQ(unnamed->detailText().toStdString(), c.unnamed) << c.how;
    }
}

}  // namespace
}  // namespace pelix::ui
