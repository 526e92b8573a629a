/*
 * Checks the cards that report file transfers and clipboard offers, first as single widgets, then
 * as the column a TransferPanel builds from a TransferPanelModel. Single cards take a
 * FileTransferInfo, their texts and their callbacks straight from the test. In the column, a
 * change made with upsert, setClipboard, setNotice or remove reaches the cards through the model,
 * and clicks come back through its cancel, dismiss, pull and reveal functions. Sizes and deletions
 * take effect only when Qt events are delivered, so tests that measure text or expect a widget to
 * be gone first run settle(), wait for the animation or flush deferred deletes.
 */
#include "app/ui/host_cards.h"
#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"
#include "app/ui/transfer_cards.h"
#include "app/ui/transfer_panel.h"
#include "transfer/file_entry.h"

#include <QLabel>
#include <QPointer>
#include <QFontMetricsF>
#include <QTest>

#include <gtest/gtest.h>

namespace pelix::ui {
namespace {

using Kind = FileTransferInfo::Phase::Kind;
using Direction = FileTransferInfo::Direction;

// Does not limit `done` to `total`, so a test can pass 1500 of 1000 to reach the clamping in
// TransferCard::fraction. savedURLs stays empty; a test that needs the reveal button fills it in
// afterwards.
FileTransferInfo transfer(uint32_t id, Kind phase, Direction direction = Direction::send, uint64_t done = 0,
                          uint64_t total = 1000) {
    FileTransferInfo info;
    info.id = id;
    info.phase.kind = phase;
    info.direction = direction;
    info.doneBytes = done;
    info.totalBytes = total;
    info.title = "a.pdf";
    return info;
}

TEST(TransferCard, BadgeRowsAndHelpPerPhase) {
    const struct {
        Kind phase;
        Direction direction;
        const char* symbol;
        QColor fill;
        const char* help;
        bool progress, percent, indeterminate;
    } cases[] = {
        {Kind::preparing, Direction::send, "arrow.up", Theme::brand(), "Huỷ gửi", true, false, true},
        {Kind::queued, Direction::send, "arrow.up", Theme::brand(), "Huỷ gửi", true, false, false},
        {Kind::waiting, Direction::receive, "arrow.down", Theme::brand(), "Dừng nhận", true, false, true},
        {Kind::transferring, Direction::receive, "arrow.down", Theme::brand(), "Dừng nhận", true, true, false},
        {Kind::verifying, Direction::send, "arrow.up", Theme::brand(), "Huỷ gửi", true, false, true},
        {Kind::done, Direction::send, "checkmark", Theme::success(), "Ẩn", false, false, false},
        {Kind::failed, Direction::receive, "exclamationmark", Theme::danger(), "Ẩn", false, false, false},
        {Kind::cancelled, Direction::send, "xmark", Theme::withAlpha(Qt::white, 0.25), "Ẩn", false, false, false},
    };
    for (const auto& c : cases) {
        // The same 400 of 1000 bytes goes into each phase, so the differences between rows come
        // from phase and direction alone. A queued card, for example, shows a bar but no
        // percentage even though bytes are counted.
        const FileTransferInfo info = transfer(1, c.phase, c.direction, 400);
        int cancelled = 0, dismissed = 0;
        TransferCard card(info, {"Đang gửi «a.pdf»", "400 B / 1 kB", "40%"}, [&] { ++cancelled; }, [&] { ++dismissed; },
                          [](const std::vector<std::string>&) {});
        const auto badge = TransferCard::badge(info);
        EXPECT_EQ(badge.symbol.toStdString(), c.symbol);
        EXPECT_EQ(badge.fill, c.fill);
        EXPECT_EQ(card.closeHelp().toStdString(), c.help);
        EXPECT_EQ(card.showsProgress(), c.progress) << c.symbol;
        EXPECT_EQ(card.showsPercent(), c.percent) << c.symbol;
        // The card may have no progress bar; the `indeterminate` column is then not compared.
        if (card.progressBar()) {
            EXPECT_EQ(card.progressBar()->indeterminate(), c.indeterminate);
        }
        for (auto* w : card.findChildren<QWidget*>()) EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
        // A QLabel left on its automatic format would render a file name that contains tags as
        // rich text. Plain text shows such a name literally.
        for (auto* l : card.findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
        card.show();
        for (auto* b : card.findChildren<CloseButton*>()) QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(11, 11));
        // The sum catches both a click that reaches no callback and one that reaches two. The next
        // check tells which one ran: dismiss for done, failed and cancelled, cancel for the phases
        // still under way.
        EXPECT_EQ(cancelled + dismissed, 1);
        EXPECT_EQ(dismissed, c.phase == Kind::done || c.phase == Kind::failed || c.phase == Kind::cancelled ? 1 : 0);
    }
}

TEST(TransferCard, ProgressAndReveal) {
    // An unknown total of 0 must give 0 and not a division by zero, and 1500 of 1000 bytes is held
    // at 1 so that the bar cannot overrun. In between it is the plain ratio: 250 / 1000 = 0.25.
    EXPECT_DOUBLE_EQ(TransferCard::fraction(transfer(1, Kind::transferring, Direction::send, 0, 0)), 0);
    EXPECT_DOUBLE_EQ(TransferCard::fraction(transfer(1, Kind::transferring, Direction::send, 1500, 1000)), 1);
    EXPECT_DOUBLE_EQ(TransferCard::fraction(transfer(1, Kind::transferring, Direction::send, 250, 1000)), 0.25);

    FileTransferInfo received = transfer(2, Kind::done, Direction::receive);
    received.savedURLs = {"/tmp/a.pdf"};
    std::vector<std::string> revealed;
    TransferCard card(received, {}, [] {}, [] {}, [&](const std::vector<std::string>& urls) { revealed = urls; });
    // Reveal is offered for a finished transfer that was received and has saved files. The two
    // cards built further down each drop one condition: the first has no saved files, the second
    // was sent although it carries a path.
    ASSERT_TRUE(card.showsReveal());
    card.show();
    for (auto* b : card.findChildren<HUDButton*>()) QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(revealed, received.savedURLs);
    received.savedURLs.clear();
    EXPECT_FALSE(TransferCard(received, {}, [] {}, [] {}, [](const auto&) {}).showsReveal());
    FileTransferInfo pushed = transfer(3, Kind::done, Direction::send);
    pushed.savedURLs = {"/tmp/a.pdf"};
    EXPECT_FALSE(TransferCard(pushed, {}, [] {}, [] {}, [](const auto&) {}).showsReveal());
}

TEST(ClipboardCard, TitleAndNames) {
    const std::vector<std::string> five = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    // The count is 7 but five names are given, so the remainder is 7 - 5 = 2 further items. The
    // last argument decides whether the size follows: false appends it, true leaves it out. A size
    // of 0 is left out even with false, as the single "x.png" shows.
    EXPECT_EQ(ClipboardCard::names(7, five, 12000, false).toStdString(),
              "a.txt, b.txt, c.txt, d.txt, e.txt và 2 mục khác · " + pelix::formatBytes(12000));
    EXPECT_EQ(ClipboardCard::names(7, five, 12000, true).toStdString(), "a.txt, b.txt, c.txt, d.txt, e.txt và 2 mục khác");
    EXPECT_EQ(ClipboardCard::names(1, {"x.png"}, 0, false), "x.png");
    // The title raises the first letter of the machine's name, as it opens the sentence; a name
    // that begins with a quotation mark stays as it is. The last argument switches the noun from
    // "tệp" to "mục".
    EXPECT_EQ(ClipboardCard::title("máy kia", 1, false), "Máy kia vừa chép 1 tệp");
    EXPECT_EQ(ClipboardCard::title("«Văn phòng»", 3, true), "«Văn phòng» vừa chép 3 mục");
}

// The label of `root` whose shown text begins as `fullText` does.
QLabel* labelShowing(const QWidget& root, const QString& fullText) {
    for (auto* label : root.findChildren<QLabel*>()) {
        // Only the first 12 characters are compared, because a label may hold a wrapped or
        // shortened form with line breaks and an ellipsis that the full text lacks. "12,4 MB /
        // 48,2 MB" is thus found by "12,4 MB / 48". Empty labels are skipped since every string
        // starts with an empty one. Texts that share their first 12 characters cannot be told
        // apart; the first label found wins.
        if (!label->text().isEmpty() && fullText.startsWith(label->text().left(12))) return label;
    }
    return nullptr;
}

// The lines `label` shows, after checking that each one fits its width and that the label, inside
// its card, is tall enough for all of them: no line is cut across.
QStringList wholeLines(const QLabel& label, const QWidget& card) {
    // The line breaks are characters in the label's own text, so splitting on them gives the lines
    // as drawn, and each can be measured on its own.
    const QStringList lines = label.text().split(u'\n');
    const QFontMetricsF metrics(label.font());
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), label.width()) << line.toStdString();
    EXPECT_GE(label.height(), int(lines.size()) * metrics.lineSpacing());
    const QRect inCard(label.mapTo(&card, QPoint(0, 0)), label.size());
    // A child widget is clipped to its parent, so a label tall enough in itself could still lose a
    // line at the card's edge.
    EXPECT_TRUE(card.rect().contains(inCard));
    return lines;
}

// Lets a text just set reach the label's width and height, and the card's.
void settle() {
    // One pass is not enough: handling a layout request can resize a widget and post further
    // requests to its parents. Ten rounds is a fixed bound, and nothing here checks that the
    // layout has come to rest.
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
    }
}

// A viewer-sized window with the column of cards in it.
struct PanelWindow {
    // The order of the members matters: the panel's initializer uses both the window and the
    // model, so they must be declared before it. The window is the panel's parent and deletes it.
    QWidget window;
    TransferPanelModel model;
    TransferPanel* panel = new TransferPanel(model, &window);

    PanelWindow() {
        window.resize(900, 700);
        window.show();
    }
    // Runs the event loop while it waits, which lets the animation advance. Returns false if the
    // cards are still moving after two seconds.
    bool settled() const { return QTest::qWaitFor([&] { return !panel->animating(); }, 2000); }
};

TEST(TransferCard, ALongFailureReasonEndsItsThirdLineInAnEllipsis) {
    PanelWindow overlay;
    TransferPanelModel& model = overlay.model;
    QString reason = "Máy kia báo lỗi: ";
    while (reason.size() < 300) reason += "không ghi được vào thư mục đích vì ổ đĩa đã đầy hoặc chỉ đọc, ";
    reason.truncate(300);
    model.texts = [&](const FileTransferInfo&, const QString&) {
        return TransferCardTexts{"Không gửi được «a.pdf»", reason, ""};
    };
    model.upsert(transfer(1, Kind::failed));
    ASSERT_TRUE(overlay.settled());
    settle();
    auto* card = overlay.panel->findChild<TransferCard*>();
    ASSERT_TRUE(card);
    QLabel* detail = labelShowing(*card, reason);
    ASSERT_TRUE(detail);
    const QStringList lines = wholeLines(*detail, *card);
    EXPECT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.back().endsWith(u'…')) << lines.back().toStdString();
    // Everything before the ellipsis is the reason's beginning, in order.
    QString shown = lines.join(u' ');
    // Removes the ellipsis, a single character. The lines were joined with spaces because a break
    // stands where the reason had a space; the reason is simplified so that its spacing compares
    // equally.
    shown.chop(1);
    EXPECT_TRUE(reason.simplified().startsWith(shown.trimmed())) << shown.toStdString();

    // A short reason is shown whole on one line.
    model.texts = [](const FileTransferInfo&, const QString&) {
        return TransferCardTexts{"Không gửi được «a.pdf»", "Ổ đĩa đã đầy.", ""};
    };
    // The same id updates the existing card, which asks for its texts again although the phase has
    // not changed. The check below goes on using `detail`, so it depends on the label surviving
    // the update.
    model.upsert(transfer(1, Kind::failed));
    settle();
    EXPECT_EQ(wholeLines(*detail, *card), QStringList{"Ổ đĩa đã đầy."});
}

TEST(ClipboardCard, ManyLongNamesKeepTheirBeginningAndEndOnTwoLines) {
    PanelWindow overlay;
    const std::vector<std::string> names = {
        "báo cáo tài chính quý ba năm hai nghìn không trăm hai mươi sáu bản cuối.pdf",
        "ảnh chụp màn hình buổi họp nhóm thiết kế chiều thứ năm.png", "biên bản nghiệm thu công trình số 17.docx",
        "danh sách khách mời hội nghị khách hàng thường niên.xlsx", "ghi chú.md"};
    // Twelve items with five names leave 7 unnamed, and that remainder and the size stand at the
    // end of the text. This is why the shortening must happen in the middle.
    overlay.model.setClipboard(ClipboardSummary{1, 12, names, 48200000, false});
    ASSERT_TRUE(overlay.settled());
    settle();
    auto* card = overlay.panel->findChild<ClipboardCard*>();
    ASSERT_TRUE(card);
    const QString full = ClipboardCard::names(12, names, 48200000, false);
    QLabel* line = labelShowing(*card, full);
    ASSERT_TRUE(line);
    const QStringList lines = wholeLines(*line, *card);
    EXPECT_EQ(lines.size(), 2);
    const QString shown = lines.join(u' ');
    // Splits the shown text at the first ellipsis: what precedes it must begin the full text and
    // what follows must end it. A second ellipsis would fail the latter check, as the full text
    // contains none.
    const qsizetype cut = shown.indexOf(u'…');
    ASSERT_GT(cut, 0) << shown.toStdString();
    EXPECT_TRUE(full.startsWith(shown.left(cut).trimmed()));
    EXPECT_TRUE(full.endsWith(shown.mid(cut + 1).trimmed())) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(" · " + QString::fromStdString(pelix::formatBytes(48200000))));
}

// Whether every digit takes the same width in `label`'s font, so that changing figures stand still.
bool digitsStandStill(const QLabel& label) {
    const QFontMetricsF metrics(label.font());
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != metrics.horizontalAdvance(QLatin1Char('0'))) return false;
    }
    return true;
}

// Under a system face whose digits differ in width (run so by CTest as well), the progress figures
// still keep their place.
TEST(TransferFigures, PercentAndDetailUseEvenDigits) {
    TransferCard card(transfer(1, Kind::transferring, Direction::send, 400), {"Đang gửi «a.pdf»", "12,4 MB / 48,2 MB", "40%"},
                      [] {}, [] {}, [](const auto&) {});
    card.resize(340, 120);
    card.show();
    settle();
    for (const QString& text : {QString("12,4 MB / 48,2 MB"), QString("40%")}) {
        QLabel* label = labelShowing(card, text);
        ASSERT_TRUE(label) << text.toStdString();
        EXPECT_TRUE(digitsStandStill(*label)) << text.toStdString();
    }
    ControlledCard controlled;
    controlled.setTransfer(HostTransferRow{7, true, "a.pdf", "1,2 MB", "37%", 0.37});
    controlled.show();
    QLabel* percent = labelShowing(controlled, "37%");
    ASSERT_TRUE(percent);
    EXPECT_TRUE(digitsStandStill(*percent));
}

TEST(TransferPanelModel, UpsertKeepsPlacesAndHasActive) {
    TransferPanelModel model;
    EXPECT_FALSE(model.hasActive());
    model.upsert(transfer(1, Kind::queued));
    model.upsert(transfer(2, Kind::transferring));
    // Reusing id 1 replaces that entry where it stands: there are still two items and id 1 keeps
    // index 0. The model stays active because id 2 is still transferring.
    model.upsert(transfer(1, Kind::done));
    ASSERT_EQ(model.items().size(), 2u);
    EXPECT_EQ(model.items()[0].id, 1u);
    EXPECT_EQ(model.items()[0].phase.kind, Kind::done);
    EXPECT_TRUE(model.hasActive());
    model.remove(2, true);  // still running: stays
    EXPECT_EQ(model.items().size(), 2u);
    model.upsert(transfer(2, Kind::failed));
    EXPECT_FALSE(model.hasActive());
    model.remove(2, true);
    EXPECT_EQ(model.items().size(), 1u);
}

TEST(TransferPanel, ColumnOrderWidthAndPlace) {
    QWidget window;
    window.resize(900, 700);
    TransferPanelModel model;
    auto* panel = new TransferPanel(model, &window);
    window.show();
    model.setClipboard(ClipboardSummary{1, 2, {"a", "b"}, 10, false});
    model.setNotice(QString("Máy kia đang chạy bản cũ"));
    model.upsert(transfer(5, Kind::transferring));
    model.upsert(transfer(6, Kind::queued));
    // Cards replaced by the calls above may be waiting for deletion, and would be counted by
    // findChildren until these events are delivered.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(panel->width(), 340);
    // QRect::right() is the last column inside the rectangle, hence the + 1. With a width of 340
    // and a margin of 12 the panel spans x = 548 up to 888.
    EXPECT_EQ(panel->geometry().right() + 1, 900 - 12);
    EXPECT_EQ(panel->geometry().bottom() + 1, 700 - 12);
    auto cards = panel->findChildren<HUDCard*>(QString(), Qt::FindDirectChildrenOnly);
    // findChildren does not return widgets by position, so the cards are sorted from top to bottom
    // before their order is checked.
    std::sort(cards.begin(), cards.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    ASSERT_EQ(cards.size(), 4);
    EXPECT_TRUE(qobject_cast<ClipboardCard*>(cards[0]));
    EXPECT_FALSE(qobject_cast<TransferCard*>(cards[1]));
    EXPECT_TRUE(qobject_cast<TransferCard*>(cards[2]));
    EXPECT_TRUE(qobject_cast<TransferCard*>(cards[3]));
    for (auto* card : cards) EXPECT_EQ(card->width(), 340);
    // The notice's mark: the information symbol, 15 high, in the light brand colour.
    const auto marks = cards[1]->findChildren<SymbolView*>();
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks[0]->symbol(), "info.circle.fill");
    EXPECT_EQ(marks[0]->width(), 15);
    EXPECT_EQ(marks[0]->height(), 15);
    EXPECT_EQ(marks[0]->color(), Theme::brandLight());
}

// Waits (two seconds at most) until the panel's cards have come in or gone out.
bool settled(const TransferPanel& panel) {
    return QTest::qWaitFor([&] { return !panel.animating(); }, 2000);
}

// A running transfer publishes its progress every 250 ms: one arriving between the press and the
// release of a card's button must not take the click away. Each button of the column is pressed,
// the model changes under it, and it is released.
TEST(TransferPanel, AButtonHeldWhileProgressArrivesStillClicksOnce) {
    QWidget window;
    window.resize(900, 700);
    TransferPanelModel model;
    int cancels = 0, dismissals = 0, pulls = 0, reveals = 0;
    // Adds 1 only for the expected id, so a click reported for the wrong transfer leaves the count
    // at 0. The handlers only count and change nothing in the model, which keeps both cards in
    // place for the later presses.
    model.cancel = [&](uint32_t id) { cancels += id == 5; };
    model.dismiss = [&](uint32_t id) { dismissals += id == 6; };
    model.pull = [&] { ++pulls; };
    model.reveal = [&](const std::vector<std::string>& urls) { reveals += urls.size() == 1; };
    auto* panel = new TransferPanel(model, &window);
    window.show();
    model.setClipboard(ClipboardSummary{1, 2, {"a", "b"}, 10, false});
    FileTransferInfo running = transfer(5, Kind::transferring, Direction::receive, 100);
    FileTransferInfo received = transfer(6, Kind::done, Direction::receive, 1000);
    received.savedURLs = {"/tmp/a.pdf"};
    model.upsert(running);
    model.upsert(received);
    ASSERT_TRUE(settled(*panel));
    TransferCard* runningCard = panel->cardFor(5);
    TransferCard* receivedCard = panel->cardFor(6);
    ASSERT_TRUE(runningCard && receivedCard);

    // Where the button was pressed, the release goes to whatever is there now.
    auto pressChangeRelease = [&](QAbstractButton* button, const QPoint& at) {
        // A failed assertion here leaves only the lambda; the test goes on and the matching
        // counter then stays at 0.
        ASSERT_TRUE(button);
        QPointer<QAbstractButton> pressed = button;
        // Taken before the model changes, because a deleted button could no longer be asked for
        // its place.
        const QPoint inWindow = button->mapTo(&window, at);
        QTest::mousePress(button, Qt::LeftButton, {}, at);
        running.doneBytes += 100;
        model.upsert(running);
        model.setClipboard(ClipboardSummary{1, 2, {"a", "b"}, 10, false});
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (pressed) {
            QTest::mouseRelease(pressed, Qt::LeftButton, {}, at);
        } else if (QWidget* under = window.childAt(inWindow)) {
            QTest::mouseRelease(under, Qt::LeftButton, {}, under->mapFrom(&window, inWindow));
        }
    };
    QPointer<TransferCard> runningKept = runningCard, receivedKept = receivedCard;
    QPointer<ClipboardCard> clipboardCard = panel->findChild<ClipboardCard*>();
    ASSERT_TRUE(clipboardCard);
    pressChangeRelease(runningCard->findChild<CloseButton*>(), QPoint(11, 11));
    pressChangeRelease(panel->cardFor(6)->findChild<CloseButton*>(), QPoint(11, 11));
    pressChangeRelease(panel->cardFor(6)->findChild<HUDButton*>(), QPoint(20, 13));
    pressChangeRelease(panel->findChild<ClipboardCard*>()->findChild<HUDButton*>(), QPoint(20, 13));
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(reveals, 1);
    EXPECT_EQ(pulls, 1);
    // The same widgets all along, showing the newest state.
    ASSERT_TRUE(runningKept && receivedKept && clipboardCard);
    EXPECT_EQ(panel->cardFor(5), runningKept);
    EXPECT_EQ(panel->cardFor(6), receivedKept);
    EXPECT_EQ(panel->findChild<ClipboardCard*>(), clipboardCard);
    // Starts at 100 bytes and gains 100 in each of the four presses: 500 of 1000.
    EXPECT_DOUBLE_EQ(runningKept->progressBar()->fraction(), 0.5);
}

// A card changes with its transfer's phase without being rebuilt; the close button follows: it
// stops a running transfer and hides a finished one, whose card then slides out.
TEST(TransferPanel, CardsFollowTheirTransferInPlaceAndSlideOut) {
    QWidget window;
    window.resize(900, 700);
    TransferPanelModel model;
    std::vector<uint32_t> cancelled, dismissed;
    model.cancel = [&](uint32_t id) { cancelled.push_back(id); };
    model.dismiss = [&](uint32_t id) {
        dismissed.push_back(id);
        // Runs inside the click of the card's own close button, so the card has to outlive this
        // removal; its deletion comes later.
        model.remove(id);
    };
    auto* panel = new TransferPanel(model, &window);
    window.show();
    model.upsert(transfer(1, Kind::transferring));
    EXPECT_TRUE(panel->animating());
    ASSERT_TRUE(settled(*panel));
    TransferCard* card = panel->cardFor(1);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->closeHelp(), "Huỷ gửi");
    EXPECT_TRUE(card->showsPercent());
    QTest::mouseClick(card->findChild<CloseButton*>(), Qt::LeftButton, {}, QPoint(11, 11));
    // The click only reported the wish to cancel. The phase changes when the model is told, and
    // the same card then turns its button from stopping to hiding.
    model.upsert(transfer(1, Kind::cancelled));
    EXPECT_EQ(panel->cardFor(1), card);
    EXPECT_EQ(card->closeHelp(), "Ẩn");
    EXPECT_FALSE(card->showsProgress());
    QTest::mouseClick(card->findChild<CloseButton*>(), Qt::LeftButton, {}, QPoint(11, 11));
    EXPECT_EQ(cancelled, std::vector<uint32_t>{1});
    EXPECT_EQ(dismissed, std::vector<uint32_t>{1});
    // The panel forgets the card at once, though the widget still exists while it slides out. That
    // is why `card` can still be put into a QPointer on the next line.
    EXPECT_EQ(panel->cardFor(1), nullptr);
    QPointer<TransferCard> leaving = card;
    EXPECT_TRUE(panel->animating());
    ASSERT_TRUE(settled(*panel));
    // The card is deleted through the event queue, so the end of the animation alone does not
    // clear the pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(leaving.isNull());
}

}  // namespace
}  // namespace pelix::ui
