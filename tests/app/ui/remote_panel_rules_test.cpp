#include "app/ui/local_time.h"
#include "app/ui/recent_hosts.h"
#include "app/ui/server_pill.h"
#include "app/ui/theme.h"
#include "app/ui/typed_device_id.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>


namespace pelix::ui {
namespace {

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
        EXPECT_EQ(formatTypedDeviceId(shown), shown) << "idempotent for " << c.typed;
    }
}

TEST(FormatTypedDeviceId, FieldStaysGroupedWithTheCursorAfterTheSameDigits) {
    QLineEdit field;
    keepTypedDeviceIdFormatted(&field);
    field.show();
    QTest::keyClicks(&field, "12-34a5678901");
    EXPECT_EQ(field.text(), "123 456 789");
    EXPECT_EQ(field.cursorPosition(), 11);

    // A digit typed in the middle: the cursor stays right after it.
    field.setText("123 456");
    field.setCursorPosition(2);
    QTest::keyClicks(&field, "9");
    EXPECT_EQ(field.text(), "129 345 6");
    EXPECT_EQ(field.cursorPosition(), 3);

    // Deleting the fourth digit also removes the blank before it.
    field.setText("123 4");
    field.setCursorPosition(5);
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.text(), "123");
}

TEST(ServerPill, ColourTitleAndHelpPerStatus) {
    const struct {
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
        EXPECT_TRUE(pill.toolTip().contains(QString::fromUtf8(c.help))) << c.title;
        EXPECT_EQ(pill.sizeHint().height(), 24);
    }
}

KnownHost host(uint32_t id, double lastUsed, std::optional<std::string> name = {},
               std::optional<std::string> password = {}) {
    KnownHost h;
    h.id = id;
    h.lastUsed = lastUsed;
    h.name = std::move(name);
    h.password = std::move(password);
    return h;
}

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
    return double(WallClock::to_time_t(localTime(year, month, day, hour, minute))) - 978307200.0;
}

TEST(RecentHosts, RelativeDatesInLowerCaseWords) {
    const double now = storedTime(2026, 3, 10, 12, 0);
    const struct {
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
    EXPECT_TRUE(section.showsHint());
    EXPECT_TRUE(section.rows().empty());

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
    EXPECT_TRUE(named->toolTip().contains("Bấm để kết nối"));
    EXPECT_EQ(unnamed->titleText(), "987 654 321");
    EXPECT_EQ(unnamed->detailText(), "Lần cuối: 10 phút trước");
    EXPECT_FALSE(unnamed->showsKey());
    EXPECT_TRUE(unnamed->toolTip().contains("Bấm để điền mã máy"));
    for (auto* label : named->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

    // Without the pointer over the row the forget button lets the click through to the row.
    QApplication::processEvents();
    QAbstractButton* forget = named->forgetButton();
    EXPECT_TRUE(forget->testAttribute(Qt::WA_TransparentForMouseEvents));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(named, &enter);
    EXPECT_TRUE(named->hovered());
    EXPECT_FALSE(forget->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTest::mouseClick(forget, Qt::LeftButton);
    EXPECT_EQ(forgotten, std::vector<uint32_t>{123456789});
    EXPECT_TRUE(picked.empty());
    QTest::mouseClick(unnamed, Qt::LeftButton, {}, QPoint(40, 10));
    EXPECT_EQ(picked, std::vector<uint32_t>{987654321});

    // The same hosts again keep their rows (and so the hover state).
    section.setHosts({host(123456789, now - 120, std::string("<b>x</b>"), std::string("pw")),
                      host(987654321, now - 600, std::string(""))});
    EXPECT_EQ(section.rows()[0], named);
}

// A row built on one day and shown, drawn or given again on a later one words its time anew.
TEST(RecentHosts, RelativeTimesFollowTheClockWhenShownOrDrawnAgain) {
    double now = storedTime(2026, 3, 10, 12, 0);
    RecentHostsSection section({}, {});
    section.setClock([&] { return now; });
    section.resize(400, 300);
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
