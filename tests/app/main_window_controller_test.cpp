/*
 * Drives the main window and the tray menu through an AppModel and checks what they show. A
 * typical test builds a model, gives it to a MainWindowController or StatusItemController, changes
 * the model and reads texts, geometry or drawn pixels; clicks travel the other way, through the
 * model's actions or the tray's callbacks, into local variables. Sizes and pixels are read after
 * Qt has handled its events, since layout and painting come later than the change. One test starts
 * the whole delegate and joins it to a second engine.
 */
#include "app/app_test_support.h"
#include "app/main_window_controller.h"
#include "app/status_item_controller.h"
#include "app/ui/glass_icon_button.h"
#include "app/ui/host_cards.h"
#include "app/ui/input_box.h"
#include "app/ui/local_time.h"
#include "app/ui/main_window.h"
#include "app/ui/recent_hosts.h"
#include "app/ui/remote_panel.h"
#include "app/ui/server_pill.h"
#include "app/ui/symbol_view.h"
#include "app/ui/symbols.h"
#include "app/ui/theme.h"
#include "app/ui/this_machine_panel.h"
#include "app/ui/update_area.h"
#include "core/crypto/crypto_util.h"
#include "core/fakes.h"
#include "core/session/engine.h"
#include "core/wire/device_id.h"
#include "support/time_scale.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Tone = ui::UpdateLine::Tone;

// Window tests share the application object of the delegate tests; only the test of a viewer
// session starts a delegate.
class Windows : public AppTest {};

TEST_F(Windows, UpdateAreaTextsPerState) {
    // The version updated from matters in the idle row, where "1.0" gives the success line; the
    // ready row has it too and expects no line, as a ready update is announced by its own card. A
    // failure's message passes through unchanged, markup included.
    const struct {
        UpdateState state;
        std::optional<std::string> updatedFrom;
        std::optional<QString> busy;
        std::optional<ui::UpdateLine> line;
    } cases[] = {
        {UpdateState::idle(), std::nullopt, std::nullopt, std::nullopt},
        {UpdateState::idle(), std::string("1.0"), std::nullopt,
         ui::UpdateLine{Tone::success, "Vừa tự cập nhật lên bản này (trước là 1.0)."}},
        {UpdateState::checking(), std::nullopt, QString("Đang kiểm tra…"), ui::UpdateLine{Tone::working, "Đang kiểm tra bản mới…"}},
        {UpdateState::upToDate(), std::nullopt, std::nullopt, ui::UpdateLine{Tone::success, "Đang dùng bản mới nhất."}},
        {UpdateState::downloading("1.2"), std::nullopt, QString("Đang tải…"), ui::UpdateLine{Tone::working, "Đang tải bản 1.2…"}},
        {UpdateState::ready("1.2"), std::string("1.0"), std::nullopt, std::nullopt},
        {UpdateState::installing("1.2"), std::nullopt, QString("Đang cài…"),
         ui::UpdateLine{Tone::working, "Đang cài bản 1.2, app sẽ tự mở lại…"}},
        {UpdateState::failed("Không tải được <b>bản</b>"), std::nullopt, std::nullopt,
         ui::UpdateLine{Tone::problem, "Không tải được <b>bản</b>"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updateBusyTitle(c.state), c.busy) << int(c.state.kind);
        EXPECT_EQ(updateStatusLine(c.state, c.updatedFrom), c.line) << int(c.state.kind);
    }
}

// The update card's "Cài ngay" acts through the model; a long failure wraps onto as many lines as
// it needs within the column, gets all the height they take, and can be selected and copied.
TEST_F(Windows, UpdateCardInstallsThroughTheModelAndALongFailureWraps) {
    AppModel model;
    int installs = 0;
    model.actions.installUpdateNow = [&] { ++installs; };
    MainWindowController controller(model);
    controller.show();
    ui::ThisMachinePanel* left = controller.window()->thisMachine();

    model.setUpdate(UpdateState::ready("2.0"));
    ASSERT_TRUE(left->updateReadyCard()->isVisible());
    // The button is found by its title. If it were missing, nothing would be clicked and the count
    // below would stay 0.
    for (auto* b : left->updateReadyCard()->findChildren<QAbstractButton*>()) {
        if (b->text() == "Cài ngay") QTest::mouseClick(b, Qt::LeftButton);
    }
    EXPECT_EQ(installs, 1);

    // Long enough to need at least two lines in the column, which the height check below depends
    // on.
    const QString message = "Tài khoản này không được thay app trong /opt/Ứng dụng dùng chung/Pelix Remote; cần tài "
                            "khoản quản trị cài bản 2.0.";
    model.setUpdate(UpdateState::failed(message.toStdString()));
    EXPECT_FALSE(left->updateReadyCard()->isVisible());
    QLabel* line = nullptr;
    // Matching the whole text also proves that the message is neither shortened nor altered on its
    // way to the label.
    for (auto* label : left->updateArea()->findChildren<QLabel*>()) {
        if (label->text() == message) line = label;
    }
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->wordWrap());
    EXPECT_TRUE(line->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The label gets its final height when the layout runs in the event loop, so this waits
    // instead of checking at once.
    EXPECT_TRUE(waitFor([&] { return line->isVisible() && line->height() >= line->heightForWidth(line->width()); }));
    // A label on one line could satisfy the wait above; two line spacings prove that the text
    // really wrapped.
    EXPECT_GE(line->height(), 2 * line->fontMetrics().lineSpacing());
    // The label's right edge, in the panel's coordinates, must not pass the panel's own width, or
    // the text would be cut at the side.
    EXPECT_LE(line->mapTo(left, QPoint(line->width(), 0)).x(), left->width());
}

TEST_F(Windows, MainWindowFollowsTheModelAndActsThroughIt) {
    AppModel model;
    std::vector<std::string> calls;
    model.actions.connect = [&] { calls.push_back("connect"); };
    model.actions.disconnectIncoming = [&] { calls.push_back("disconnect"); };
    model.actions.regenerate = [&] { calls.push_back("regenerate"); };
    model.actions.setLaunchAtLogin = [&](bool on) { calls.push_back(on ? "login on" : "login off"); };
    // The second argument reports a tray item as present, so the close at the end of this test
    // hides the window and does not minimise it.
    MainWindowController controller(model, [] { return true; });
    controller.show();
    ui::MainWindow* window = controller.window();
    ASSERT_TRUE(window);
    ui::ThisMachinePanel* left = window->thisMachine();
    ui::RemotePanel* right = window->remote();

    model.setDeviceId("123 456 789");
    model.setPassword("ab12cd34");
    EXPECT_EQ(left->deviceIdShown(), "123 456 789");
    EXPECT_EQ(left->passwordShown(), "ab12cd34");
    model.setServerState(ServerLink::Status::online(false));
    EXPECT_EQ(left->serverPill()->title(), "Sẵn sàng · qua HTTPS");

    model.setControlledSince(std::chrono::system_clock::now());
    model.setControlledBy(std::string("987 654 321"));
    EXPECT_TRUE(left->controlledCard()->isVisible());
    EXPECT_EQ(left->controlledCard()->headline(), "Máy 987 654 321 đang điều khiển máy này");
    for (auto* b : left->controlledCard()->findChildren<QAbstractButton*>()) {
        if (b->text() == "Ngắt kết nối") QTest::mouseClick(b, Qt::LeftButton);
    }
    // The action just records the call. The card therefore stays up until the model itself
    // changes, which is the next step.
    EXPECT_EQ(calls, std::vector<std::string>{"disconnect"});
    // controlledSince is left set on purpose of the check: a leftover start time must not keep the
    // card on the screen.
    model.setControlledBy(std::nullopt);
    EXPECT_FALSE(left->controlledCard()->isVisible());

    model.setUpdate(UpdateState::ready("2.0"));
    EXPECT_TRUE(left->updateReadyCard()->isVisible());
    EXPECT_EQ(left->updateArea()->buttonTitle(), "Kiểm tra cập nhật");
    EXPECT_TRUE(right->showsUpdateNote());
    // Both steps are needed to lift the gate, because an idle updater still gates while the launch
    // check is on.
    model.setUpdate(UpdateState::idle());
    model.setLaunchCheck(false);
    EXPECT_FALSE(right->showsUpdateNote());

    // Typing goes into the model, and Return connects through the actions.
    QTest::keyClicks(right->idField(), "12-34a5678901");
    // The typed text holds eleven digits, 12345678901. The dash and the letter are dropped, the
    // digits are cut after the ninth, and the rest is grouped by threes.
    EXPECT_EQ(model.targetId(), "123 456 789");
    QTest::keyClicks(right->passwordField(), "pw");
    EXPECT_EQ(model.targetPassword(), "pw");
    QTest::keyClick(right->passwordField(), Qt::Key_Return);
    EXPECT_EQ(calls.back(), "connect");
    model.setStatusText("Không tìm thấy máy");
    model.setStatusIsError(true);
    EXPECT_EQ(right->statusText(), "Không tìm thấy máy");

    // The login switch shows only what the model holds after the action.
    QTest::mouseClick(right->launchAtLoginBox(), Qt::LeftButton, {}, QPoint(6, right->launchAtLoginBox()->height() / 2));
    EXPECT_EQ(calls.back(), "login on");
    // The action recorded the wish without touching the model, which still says off, so the click
    // itself must leave no tick behind.
    EXPECT_FALSE(right->launchAtLoginBox()->isChecked());
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(right->launchAtLoginBox()->isChecked());

    KnownHost host;
    host.id = 111222333;
    // Names come from other machines, so markup in them has to appear literally and not as bold
    // text.
    host.name = "<b>x</b>";
    model.setRecent({host});
    ASSERT_EQ(right->recent()->rows().size(), 1u);
    EXPECT_EQ(right->recent()->rows()[0]->titleText(), "<b>x</b>");

    ReceivedFiles item;
    // Qt can take "&" as the mark of a shortcut key; the title must keep it.
    item.title = "a&b.txt";
    item.bytes = 1200;
    item.from = "987 654 321";
    item.at = std::chrono::system_clock::now();
    model.setReceived({item});
    EXPECT_TRUE(left->receivedRow()->isVisible());
    EXPECT_TRUE(left->receivedRow()->itemText().startsWith("a&b.txt · "));

    // Closing only hides; showing again brings back the same window.
    window->close();
    EXPECT_FALSE(window->isVisible());
    controller.show();
    EXPECT_EQ(controller.window(), window);
    EXPECT_TRUE(window->isVisible());
}

// The round button of the blue panel whose help is `help`.
ui::GlassIconButton* glassButton(const QWidget& panel, const QString& help) {
    // A missing button gives null, which callers catch with an ASSERT before they click.
    for (auto* b : panel.findChildren<ui::GlassIconButton*>()) {
        if (b->help() == help) return b;
    }
    return nullptr;
}

// The "Mở cài đặt" button of the permission card titled `title`.
QAbstractButton* settingsButton(const QWidget& panel, const QString& title) {
    // The permission cards share the same button text, so the card is picked first, by a label
    // equal to the title, and the button is then looked for inside that card alone.
    for (auto* card : panel.findChildren<ui::PermissionCallout*>()) {
        const auto labels = card->findChildren<QLabel*>();
        if (std::none_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == title; })) continue;
        for (auto* b : card->findChildren<QAbstractButton*>()) {
            if (b->text() == "Mở cài đặt") return b;
        }
    }
    return nullptr;
}

// Each button of this machine's side reaches its own action, once: the new password and the
// settings button of each permission card.
TEST_F(Windows, ThisMachineButtonsActThroughTheModel) {
    AppModel model;
    std::vector<std::string> calls;
    model.actions.regenerate = [&] { calls.push_back("regenerate"); };
    model.actions.requestScreen = [&] { calls.push_back("screen"); };
    model.actions.requestAccessibility = [&] { calls.push_back("accessibility"); };
    // Set before the controller is built, so the window has to take up the model's present state
    // and not just later changes. With both permissions absent, both cards show.
    model.setHasScreen(false);
    model.setHasAccessibility(false);
    MainWindowController controller(model);
    controller.show();
    const ui::ThisMachinePanel& left = *controller.window()->thisMachine();
    // The buttons are looked up once, before the first click. This works because the recorded
    // actions leave the model alone, so no click changes which cards are showing.
    const struct {
        const char* what;
        QAbstractButton* button;
        const char* action;
    } cases[] = {
        {"new password", glassButton(left, "Đổi mật khẩu mới — máy đã nhớ mật khẩu cũ sẽ phải nhập lại"), "regenerate"},
        {"screen card", settingsButton(left, "Chưa cho phép ghi màn hình"), "screen"},
        {"accessibility card", settingsButton(left, "Chưa cho phép trợ năng"), "accessibility"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.button);
        ASSERT_TRUE(c.button->isVisible());
        // Cleared for each row, so comparing with a one-element list catches a second call as well
        // as a call to the wrong action.
        calls.clear();
        QTest::mouseClick(c.button, Qt::LeftButton, {}, c.button->rect().center());
        EXPECT_EQ(calls, std::vector<std::string>{c.action});
    }
}

// Builds an entry with one saved path. Size and sender are fixed and the time is that of the call,
// so tests tell entries apart by title and path.
ReceivedFiles receivedItem(const std::string& title, const std::filesystem::path& saved) {
    ReceivedFiles item;
    item.title = title;
    item.urls = {saved};
    item.bytes = 1200;
    item.from = "987 654 321";
    item.at = std::chrono::system_clock::now();
    return item;
}

// The folder button of the received row reveals the item the row shows, the newest; the red card
// says since when this machine is controlled, and follows a later start.
TEST_F(Windows, ReceivedRowRevealsTheNewestAndTheRedCardSaysSinceWhen) {
    AppModel model;
    std::vector<std::vector<std::filesystem::path>> revealed;
    model.actions.revealReceived = [&](const std::vector<std::filesystem::path>& items) { revealed.push_back(items); };
    MainWindowController controller(model);
    controller.show();
    ui::ThisMachinePanel* left = controller.window()->thisMachine();

    // The list runs from newest to oldest. Braced elements are built from left to right, so the
    // second entry normally has a time no earlier than the first: the row has to go by position,
    // not by comparing times.
    model.setReceived({receivedItem("mới.pdf", "/tmp/nhận/mới.pdf"), receivedItem("cũ.pdf", "/tmp/nhận/cũ.pdf")});
    ASSERT_TRUE(left->receivedRow()->isVisible());
    EXPECT_TRUE(left->receivedRow()->itemText().startsWith("mới.pdf · "));
    ui::GlassIconButton* folder = glassButton(*left->receivedRow(), "Xem trong trình quản lý tệp (Tải về › Pelix Remote)");
    ASSERT_TRUE(folder);
    QTest::mouseClick(folder, Qt::LeftButton, {}, folder->rect().center());
    // One click gives one call, holding the path of the entry shown and not that of the older one.
    EXPECT_EQ(revealed, (std::vector<std::vector<std::filesystem::path>>{{"/tmp/nhận/mới.pdf"}}));

    // As the application reports a session: who first, then since when.
    model.setControlledBy(std::string("987 654 321"));
    // Built from local time, so the expected text does not depend on the machine's time zone. Hour
    // 9 and minute 5 are each padded to two digits, giving 09:05.
    model.setControlledSince(ui::localTime(2026, 3, 4, 9, 5));
    EXPECT_EQ(left->controlledCard()->sinceText().toStdString(), "Từ 09:05");
    // The card is already up with a start time, so this checks that a later one replaces the text;
    // 21:40 also shows the 24-hour clock.
    model.setControlledSince(ui::localTime(2026, 3, 4, 21, 40));
    EXPECT_EQ(left->controlledCard()->sinceText().toStdString(), "Từ 21:40");
}

// The window takes the height its content asks for: it grows for the red card and, once the card
// has gone, shrinks back to what its content asks for.
TEST_F(Windows, WindowHeightFollowsTheRedCard) {
    AppModel model;
    // A full column, so that the card cannot fit into the least height.
    model.setHasScreen(false);
    model.setHasAccessibility(false);
    model.setReceived({receivedItem("a.txt", "/tmp/a.txt")});
    MainWindowController controller(model);
    controller.show();
    ui::MainWindow* window = controller.window();
    // Heights mean little before the window system has shown the window, so everything below waits
    // for that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // As tall as it asks to be: its menu bar and content, nothing cut and no gap.
    auto fitsItsContent = [&] {
        // The first comparison rejects a height left over from earlier content; the second rejects
        // a gap or an overlap between menu bar, content and window edge.
        return window->height() == window->sizeHint().height() &&
               window->height() == window->menuBar()->height() + window->centralWidget()->height();
    };
    // Waiting here makes `before` a settled height. Measured too early, it could be a passing size
    // and spoil the comparison below.
    ASSERT_TRUE(waitFor(fitsItsContent, scaled(5s))) << "the window never took its content's height";
    const int before = window->height();

    model.setControlledBy(std::string("987 654 321"));
    model.setControlledSince(std::chrono::system_clock::now());
    // Both conditions stand in one wait, since a window on its way to the new height may already
    // be taller without yet fitting its content.
    ASSERT_TRUE(waitFor([&] { return window->height() > before && fitsItsContent(); }, scaled(5s)))
        << "the window is " << window->height() << " px tall with the red card, was " << before;
    const int withCard = window->height();
    model.setControlledBy(std::nullopt);
    model.setControlledSince(std::nullopt);
    // Being lower than with the card is not enough by itself: the window must also fit its content
    // again, which rules out stopping halfway.
    EXPECT_TRUE(waitFor([&] { return window->height() < withCard && fitsItsContent(); }, scaled(5s)))
        << "the window is " << window->height() << " px tall after the red card went, asks for "
        << window->sizeHint().height();
}

// The pixels of `widget` as its window shows them.
QImage shownPixels(QWidget* widget) {
    // The whole window is drawn and the widget's rectangle cut out of it, so a transparent widget
    // is seen against its real background. Widget coordinates are used as image pixels, which
    // matches a device pixel ratio of 1.
    QWidget* window = widget->window();
    const QImage all = window->grab().toImage();
    return all.copy(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
}

// How many pixels of `image` pass `test`, row by row.
std::vector<int> rowCounts(const QImage& image, const std::function<bool(const QColor&)>& test) {
    // Index 0 is the top row, which the comparison of top and bottom thirds relies on. A passing
    // pixel adds 1, so a row with three of them counts 3.
    std::vector<int> rows(size_t(image.height()), 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) rows[size_t(y)] += test(QColor(image.pixel(x, y)));
    }
    return rows;
}

// Red 240, green 180, blue 40 passes. A strong red fails for too little green, a bright yellow for
// too much, and white for its blue.
bool amber(const QColor& c) { return c.red() > 200 && c.green() > 150 && c.green() < 225 && c.blue() < 130; }
// Goes by the lead of red over the stronger of the other two, not by brightness: 220, 40, 50 leads
// by 170 and passes, a grey leads by 0, and an amber of 240, 180, 40 leads by 60 and fails.
bool red(const QColor& c) { return c.red() - std::max(c.green(), c.blue()) > 80; }

// A failed update shows its message behind an amber triangle: the mark is amber and, as a
// triangle standing on its base does, holds far more of its colour low than high.
TEST_F(Windows, AFailedUpdateShowsTheAmberTriangle) {
    AppModel model;
    MainWindowController controller(model);
    controller.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
    ui::UpdateArea* area = controller.window()->thisMachine()->updateArea();
    model.setUpdate(UpdateState::failed("Không tải được bản mới."));
    // Lets the changed widgets be laid out and shown before the mark is looked up and its pixels
    // are read.
    QApplication::processEvents();
    ui::SymbolView* mark = nullptr;
    // The area may hold symbol views that are hidden in this state, so visibility decides which
    // one is the mark.
    for (auto* symbol : area->findChildren<ui::SymbolView*>()) {
        if (symbol->isVisible()) mark = symbol;
    }
    ASSERT_TRUE(mark);
    const std::vector<int> rows = rowCounts(shownPixels(mark), amber);
    // Integer division, so leftover rows fall into the middle part, which is not counted. A mark
    // 16 rows high gives 5: rows 0 to 4 are the top, rows 11 to 15 the bottom.
    const size_t third = rows.size() / 3;
    const int top = std::accumulate(rows.begin(), rows.begin() + long(third), 0);
    const int bottom = std::accumulate(rows.end() - long(third), rows.end(), 0);
    // Without this guard a mark with no amber at all would pass the next check, as 0 is at least
    // twice 0.
    ASSERT_GT(bottom, 0) << "no amber mark";
    EXPECT_GE(bottom, 2 * top) << "the amber mark is not a triangle standing on its base: " << top
                               << " pixels in its top third, " << bottom << " in its bottom third";

    // Nothing amber once the update area has nothing to say.
    model.setUpdate(UpdateState::idle());
    QApplication::processEvents();
    // Takes the whole update area and not just the mark, which may be hidden by now.
    const std::vector<int> none = rowCounts(shownPixels(area), amber);
    EXPECT_EQ(std::accumulate(none.begin(), none.end(), 0), 0);
}

// The remote panel's status text is red for an error and grey otherwise: the text itself, not
// only its mark.
TEST_F(Windows, AnErrorInTheRemotePanelIsRed) {
    AppModel model;
    MainWindowController controller(model);
    controller.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
    ui::RemotePanel* right = controller.window()->remote();
    // The text is the same in both rounds and just the flag changes, so a difference in colour can
    // come from nothing else. Running the error first also shows that the red goes away again.
    for (bool error : {true, false}) {
        SCOPED_TRACE(error ? "error" : "progress");
        model.setStatusText("Không tìm thấy máy 111 222 333 — máy đó đang tắt hoặc chưa mở Pelix Remote.");
        model.setStatusIsError(error);
        QApplication::processEvents();
        QLabel* text = nullptr;
        // Finding the label by its text keeps the symbol beside it out of the pixels, so a red
        // symbol cannot stand in for red text.
        for (auto* label : right->findChildren<QLabel*>()) {
            if (label->text() == right->statusText() && label->isVisible()) text = label;
        }
        ASSERT_TRUE(text);
        const std::vector<int> rows = rowCounts(shownPixels(text), red);
        const int redPixels = std::accumulate(rows.begin(), rows.end(), 0);
        if (error) {
            // Smoothed glyph edges mix with the background and may miss the red margin, so the
            // bound asks for a fair number of pixels, not an exact one. Grey has nearly equal
            // channels, hence the strict 0 in the other case.
            EXPECT_GT(redPixels, 50);
        } else {
            EXPECT_EQ(redPixels, 0);
        }
    }
}

// A viewer's session that ends puts its reason in the main window's status line, as an error.
// Two engines of this process meet over loop-back: the application's, and a host with no media side.
TEST_F(Windows, AViewerSessionThatEndsShowsItsReasonAsAnError) {
    startApp();
    ui::MainWindow* window = nullptr;
    // The delegate makes its own main window, so the test finds it among Qt's top-level widgets by
    // type.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* w = qobject_cast<ui::MainWindow*>(widget)) window = w;
    }
    ASSERT_TRUE(window);
    // Puts a text in place first; otherwise the later check for an empty status would pass without
    // anything having been cleared.
    model().setStatusText("Đang xác thực…");

    // The host gets its own folder and credential store, so its device id and password stay apart
    // from those of the application under test.
    ConfigStore hostStore(home / "host", std::make_unique<FakeCredentialStore>());
    Options hostOptions;
    // The same reserved port as the application's, where no service answers. The two ends meet
    // without one because each setup below carries the other's key, address and token.
    hostOptions.server = "127.0.0.1:" + std::to_string(noService->port());
    hostOptions.allowWS = false;
    auto hostEngine = Engine::create(hostOptions, hostStore, loop);
    hostEngine->start();
    const uint32_t hostId = hostStore.config([](AppConfig& c) { return c.deviceId; });
    Engine& engine = *app->engine();
    // One token for both ends: the lambda below copies it into each setup, so the two sessions
    // belong together.
    SessionToken token{};
    const Bytes random = CryptoUtil::random(token.size());
    std::copy(random.begin(), random.end(), token.begin());
    // Opens one end of the connection. `on` is the engine that owns the session, while `peer`
    // supplies the public key and port to reach. Opening and starting run together inside onQueue,
    // the same way the session is closed further down.
    auto open = [&](Engine& on, Engine& peer, uint32_t peerId, PeerSession::Role role, std::optional<std::string> password) {
        PeerSession::Setup setup;
        setup.role = role;
        setup.token = token;
        setup.peerId = peerId;
        setup.peerPublicKey = peer.identity().publicKey();
        setup.candidates = {{kLoopback, peer.socket().port()}};
        setup.password = std::move(password);
        return onQueue([&] {
            auto session = on.openSession(std::move(setup));
            session->start();
            return session;
        });
    };
    const uint32_t viewerId = store().config([](AppConfig& c) { return c.deviceId; });
    // The host's end comes first and carries no password of its own; the viewer's end then brings
    // the one kept in the host's store.
    auto hostSession = open(*hostEngine, engine, viewerId, PeerSession::Role::host, std::nullopt);
    auto viewerSession = open(engine, *hostEngine, hostId, PeerSession::Role::viewer,
                              hostStore.config([](AppConfig& c) { return c.password; }));

    // The viewer's window opens once the session is established, and the status is cleared.
    const QString title = QString::fromStdString("Máy " + formatDeviceId(hostId));
    // Searches anew at each call, because the window does not exist until waitFor has let the
    // events run. The host's id in the title tells it from the main window.
    auto viewerWindow = [&]() -> QWidget* {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->windowTitle() == title) return widget;
        }
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return viewerWindow() != nullptr; }, scaled(20s))) << "no viewer window opened";
    EXPECT_EQ(model().statusText(), "");

    onQueue([&] { hostSession->close("Máy chủ tắt máy", true); });
    // The closing end sends just its reason. The viewer's side puts the host's grouped id in
    // front, so the line says which machine ended the session.
    const std::string reason = "Máy " + formatDeviceId(hostId) + " báo: Máy chủ tắt máy";
    ASSERT_TRUE(waitFor([&] { return model().statusText() == reason; }, scaled(10s)))
        << "the status reads \"" << model().statusText() << "\"";
    EXPECT_TRUE(model().statusIsError());
    // The model and the window are checked separately, so a failure shows whether the reason was
    // lost before the model or between the model and the panel.
    EXPECT_EQ(window->remote()->statusText().toStdString(), reason);
    EXPECT_EQ(window->remote()->statusSymbol().toStdString(), "exclamationmark.circle.fill");

    // The host's session is released before its engine, and the engine before the store it was
    // created with, which leaves at the end of the scope. The viewer's session likewise goes
    // before TearDown drops the application.
    hostSession.reset();
    viewerSession.reset();
    hostEngine.reset();
}

// The title carries markup and an "&", so tests that show it also check that it is taken as plain
// text. The id at its end tells transfers apart in the expected strings.
FileTransferInfo transfer(uint32_t id, FileTransferInfo::Direction direction, FileTransferInfo::Phase::Kind phase,
                          uint64_t done, uint64_t total) {
    FileTransferInfo t;
    t.id = id;
    t.direction = direction;
    t.title = "<b>bản</b> & " + std::to_string(id);
    t.phase.kind = phase;
    t.doneBytes = done;
    t.totalBytes = total;
    return t;
}

TEST_F(Windows, RedCardShowsTheFirstRunningTransfer) {
    using D = FileTransferInfo::Direction;
    using P = FileTransferInfo::Phase;
    // Done, failed and cancelled transfers are passed over; preparing, transferring and verifying
    // ones count as running, and the first in list order wins, so id 2 is shown and not 3. The
    // fraction is done over total: 5 of 20 is 0.25, 30 of 20 is held at 1, and 0 of 0 gives 0
    // where a plain division would not.
    const struct {
        const char* what;
        std::vector<FileTransferInfo> transfers;
        std::optional<uint32_t> shown;
        double fraction;
    } cases[] = {
        {"none", {}, std::nullopt, 0},
        {"only finished", {transfer(1, D::receive, P::done, 10, 10), transfer(2, D::send, P::failed, 1, 10),
                           transfer(3, D::receive, P::cancelled, 0, 10)}, std::nullopt, 0},
        {"done then running", {transfer(1, D::receive, P::done, 10, 10), transfer(2, D::send, P::transferring, 5, 20),
                               transfer(3, D::receive, P::transferring, 1, 2)}, 2u, 0.25},
        {"no bytes yet", {transfer(4, D::receive, P::preparing, 0, 0)}, 4u, 0},
        {"past the end", {transfer(5, D::receive, P::verifying, 30, 20)}, 5u, 1},
    };
    for (const auto& c : cases) {
        auto row = hostTransferRow(c.transfers);
        // Stops the test when just one side has a value, so the expected id is not read from an
        // empty optional.
        ASSERT_EQ(row.has_value(), c.shown.has_value()) << c.what;
        if (!row) continue;
        EXPECT_EQ(row->id, *c.shown) << c.what;
        EXPECT_DOUBLE_EQ(row->fraction, c.fraction) << c.what;
    }

    AppModel model;
    std::vector<uint32_t> cancelled;
    model.actions.cancelTransfer = [&](uint32_t id) { cancelled.push_back(id); };
    MainWindowController controller(model);
    controller.show();
    ui::ControlledCard* card = controller.window()->thisMachine()->controlledCard();
    model.setControlledBy(std::string("987 654 321"));
    // The finished transfer stands first, so the card has to skip it and take number 7, in the
    // texts as well as in the stop button.
    model.setHostTransfers({transfer(1, D::receive, P::done, 10, 10), transfer(7, D::send, P::transferring, 512, 2048)});
    ASSERT_TRUE(card->transfer());
    // Directions are seen from this machine: it sends, so the headline says that the other side is
    // fetching, while the stop button's help speaks of sending.
    EXPECT_EQ(card->transferHeadline(), "Máy kia đang lấy tệp");
    EXPECT_EQ(card->stopHelp(), "Dừng gửi tệp");
    EXPECT_TRUE(card->transferDetail().startsWith("«<b>bản</b> & 7» · "));
    // A QLabel left to guess the format could draw the title's <b> as bold type.
    for (auto* label : card->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    for (auto* b : card->findChildren<QAbstractButton*>()) {
        // The stop button has no text, which sets it apart from the disconnect button on the same
        // card. Clicking that one would not add to `cancelled`.
        if (b->text().isEmpty() && b->isVisible()) QTest::mouseClick(b, Qt::LeftButton);
    }
    EXPECT_EQ(cancelled, std::vector<uint32_t>{7});
    // controlledBy is still set, so this checks that the transfer row goes when the last running
    // transfer ends, without the session ending.
    model.setHostTransfers({transfer(7, D::send, P::done, 2048, 2048)});
    EXPECT_FALSE(card->transfer());
}

TEST_F(Windows, MainWindowOpensCentredAndRecentRowsLineUpWithTheForm) {
    AppModel model;
    KnownHost host;
    host.id = 555666777;
    host.name = "Máy văn phòng";
    host.lastUsed = KnownHost::now();
    // One known host gives the list a row whose edges can be measured against the form.
    model.setRecent({host});
    MainWindowController controller(model);
    controller.show();
    ui::MainWindow* window = controller.window();
    QApplication::processEvents();
    // The available area leaves out space taken by desktop panels. The tolerance below is the sum
    // of the horizontal and vertical offsets: 3 and 3 pass, 4 and 3 do not.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Within the frame's margins (the window is placed before its frame is known).
    EXPECT_LE((window->frameGeometry().center() - screen.center()).manhattanLength(), 6)
        << "frame " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " on " << screen.x() << ","
        << screen.y() << " " << screen.width() << "x" << screen.height();

    // The rows' 8 px inner margin lies outside the column: their content starts where the form's
    // fields start, and the row reaches 8 px beyond the column on both sides.
    ui::RemotePanel* right = window->remote();
    const auto boxes = right->findChildren<ui::InputBox*>();
    ASSERT_FALSE(boxes.empty());
    // The field and the row sit in different parents, so both are mapped into the panel's
    // coordinates before their edges are compared.
    const QRect field(boxes.front()->mapTo(right, QPoint(0, 0)), boxes.front()->size());
    const auto rows = right->recent()->rows();
    ASSERT_EQ(rows.size(), 1u);
    const QRect row(rows.front()->mapTo(right, QPoint(0, 0)), rows.front()->size());
    // A field spanning 24 to 323 needs a row spanning 16 to 331, which is 16 px wider. QRect's
    // right edge is left + width - 1 for both, so that offset cancels out.
    EXPECT_EQ(row.left(), field.left() - 8);
    EXPECT_EQ(row.right(), field.right() + 8);
    // The section's title keeps to the column.
    for (auto* label : right->recent()->findChildren<QLabel*>()) {
        if (label->text() != "GẦN ĐÂY") continue;
        // Measured from the label's contents and not its outer frame, since it is the inner edge
        // that has to line up with the fields.
        EXPECT_EQ(label->mapTo(right, label->contentsRect().topLeft()).x(), field.left());
    }
}

// Closing the window only hides it while the tray item shows; without one it is minimised, so
// that the running host always has a sign on the screen.
TEST_F(Windows, ClosingHidesOnlyWhileTheTrayShows) {
    // Each round has its own model and controller, so the state left by one way of closing cannot
    // reach the other.
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        AppModel model;
        MainWindowController controller(model, [tray] { return tray; });
        controller.show();
        ui::MainWindow* window = controller.window();
        QApplication::processEvents();
        window->close();
        QApplication::processEvents();
        // Qt still counts a minimised window as visible, so without a tray both values are true,
        // and with one both are false.
        EXPECT_EQ(window->isVisible(), !tray);
        EXPECT_EQ(window->isMinimized(), !tray);
        // One call has to undo either state: show the hidden window, or restore the minimised one.
        controller.show();
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isMinimized());
    }
}

// The symbols of disabled items (who controls this machine, the running transfer) keep their red
// and blue: the menu's picture holds both colours.
TEST_F(Windows, DisabledTrayItemsKeepTheirColours) {
    using D = FileTransferInfo::Direction;
    using P = FileTransferInfo::Phase;
    AppModel model;
    model.setDeviceId("123 456 789");
    StatusItemController tray(model);
    model.setControlledBy(std::string("987 654 321"));
    model.setHostTransfers({transfer(1, D::receive, P::transferring, 50, 100)});
    tray.rebuildMenu();
    // Guards the premise: if the first item were enabled, its colours would say nothing about how
    // disabled items are drawn.
    ASSERT_FALSE(tray.menu()->actions().front()->isEnabled());
    // The menu is never opened here, so it has to be given its size before it can be drawn into a
    // picture.
    tray.menu()->adjustSize();
    const QImage picture = tray.menu()->grab().toImage();
    // Pixels clearly of one hue: Qt's greyed symbols have none (red, green and blue alike), and
    // the menu has no other coloured picture.
    auto count = [&picture](auto isOfHue) {
        int n = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) n += isOfHue(QColor(picture.pixel(x, y)));
        }
        return n;
    };
    // A margin between channels ignores brightness, so any pure grey gives 0. A pixel of 60, 120,
    // 230 counts as blue with a lead of 110.
    const int red = count([](const QColor& c) { return c.red() - std::max(c.green(), c.blue()) > 80; });
    const int blue = count([](const QColor& c) { return c.blue() - std::max(c.red(), c.green()) > 80; });
    EXPECT_GT(red, 10);
    EXPECT_GT(blue, 10);
}

// The texts of the menu's items, separators as "-".
std::vector<std::string> menuTexts(QMenu* menu) {
    std::vector<std::string> out;
    // text() returns the raw item text, in which "&&" stands for one "&" on the screen; the
    // expected strings below are therefore written with "&&".
    for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
}

TEST_F(Windows, TrayMenuForEachState) {
    AppModel model;
    model.setDeviceId("123 456 789");
    StatusItemController tray(model);
    tray.rebuildMenu();
    EXPECT_EQ(menuTexts(tray.menu()),
              (std::vector<std::string>{"Mã máy: 123 456 789", "-", "Mở Pelix Remote", "Mở thư mục tệp nhận được",
                                        "Kiểm tra cập nhật…", "-", "Thoát Pelix Remote"}));

    model.setControlledBy(std::string("987 654 321"));
    // 61 minutes reads as 1 hour 1 minute and goes on doing so for almost another minute, so a
    // slow run does not change the text.
    model.setControlledSince(std::chrono::system_clock::now() - std::chrono::minutes(61));
    model.setUpdate(UpdateState::ready("2.0"));
    std::vector<ReceivedFiles> received;
    // Seven entries are more than the menu lists, so that the limit checked below takes effect.
    for (int i = 0; i < 7; ++i) {
        ReceivedFiles r;
        r.id = uint32_t(i);
        r.title = "tệp & " + std::to_string(i);
        r.bytes = 1000;
        r.from = "987 654 321";
        r.at = std::chrono::system_clock::now();
        r.urls = {"/tmp/f" + std::to_string(i)};
        received.push_back(r);
    }
    model.setReceived(received);
    // Rebuilt after the last change, so the items read next reflect the controller, the update and
    // the received files together.
    tray.rebuildMenu();
    const auto texts = menuTexts(tray.menu());
    EXPECT_EQ(texts[0], "Máy 987 654 321 đang điều khiển máy này");
    EXPECT_NE(texts[1].find("1 giờ 1 phút"), std::string::npos);
    EXPECT_EQ(texts[2], "Ngắt kết nối");
    int receivedItems = 0;
    for (const auto& t : texts) receivedItems += t.rfind("Đã nhận «tệp && ", 0) == 0;
    // Five of the seven entries appear. Entry 1, used further down, must be among them.
    EXPECT_EQ(receivedItems, 5);
    // While an update is ready, the install item takes the place of the check item; the menu does
    // not offer both.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Cài bản mới 2.0 ngay…"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Kiểm tra cập nhật…"), texts.end());

    // A picture of the menu while controlled, for review.
    tray.menu()->popup(QPoint(0, 0));
    QApplication::processEvents();
    QDir().mkpath(PELIX_SCREENSHOT_DIR);
    tray.menu()->grab().save(PELIX_SCREENSHOT_DIR "/tray-menu-controlled.png");
    tray.menu()->hide();

    std::vector<std::filesystem::path> revealed;
    // Set after the menu was built, so an item has to look up the callback when it is triggered
    // and not when it is created.
    tray.onReveal = [&](const std::vector<std::filesystem::path>& urls) { revealed = urls; };
    for (QAction* a : tray.menu()->actions()) {
        // The closing quotation mark is part of the match, so a title that merely begins with the
        // same digit would not fit.
        if (a->text().startsWith("Đã nhận «tệp && 1»")) a->trigger();
    }
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{"/tmp/f1"});
    for (QAction* a : tray.menu()->actions()) {
        if (a->text().startsWith("Mã máy")) a->trigger();
    }
    // The item shows the code in groups of three, but the clipboard gets the bare digits.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456789");
}

// A received item carries the plain "doc" symbol, drawn in the colour of the menu's other
// untinted symbols (the received folder's, say).
TEST_F(Windows, ReceivedTrayItemsCarryAnUntintedDoc) {
    AppModel model;
    model.setDeviceId("123 456 789");
    model.setReceived({receivedItem("a.txt", "/tmp/a.txt")});
    StatusItemController tray(model);
    tray.rebuildMenu();
    QAction* received = nullptr;
    QAction* folder = nullptr;
    for (QAction* a : tray.menu()->actions()) {
        if (a->text().startsWith("Đã nhận «a.txt»")) received = a;
        if (a->text() == "Mở thư mục tệp nhận được") folder = a;
    }
    ASSERT_TRUE(received && folder);
    // Bringing both pictures to one format lets the comparison at the end go by pixels and not by
    // how each was stored.
    auto picture = [](QAction* a) { return a->icon().pixmap(16).toImage().convertToFormat(QImage::Format_ARGB32); };
    const QImage folderPicture = picture(folder);
    // Starts fully transparent, so the first pixel with any ink replaces it. Edge pixels are
    // partly transparent; the most opaque one holds the symbol's true colour.
    QColor plain(0, 0, 0, 0);
    for (int y = 0; y < folderPicture.height(); ++y) {
        for (int x = 0; x < folderPicture.width(); ++x) {
            const QColor c = folderPicture.pixelColor(x, y);
            if (c.alpha() > plain.alpha()) plain = c;
        }
    }
    // A colour read from a partly transparent pixel may be rounded, and the exact comparison below
    // would then fail for the wrong reason.
    ASSERT_EQ(plain.alpha(), 255);
    // Drawing the expected symbol in the folder's colour checks shape and tint at once: another
    // symbol or another colour changes some pixel.
    const QImage expected = ui::symbolPixmap("doc", 16, plain).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(picture(received) == expected) << "the received item's symbol is not the plain doc in "
                                               << plain.name().toStdString();
}

TEST_F(Windows, TrayListsRunningTransfersWithTheirStopItems) {
    using D = FileTransferInfo::Direction;
    using P = FileTransferInfo::Phase;
    AppModel model;
    model.setDeviceId("123 456 789");
    StatusItemController tray(model);
    std::vector<uint32_t> stopped;
    tray.onCancelTransfer = [&](uint32_t id) { stopped.push_back(id); };
    model.setControlledBy(std::string("987 654 321"));
    // The finished transfer in the middle must leave no trace, while a queued one counts as
    // running although nothing has been sent yet.
    model.setHostTransfers({transfer(1, D::receive, P::transferring, 50, 100), transfer(2, D::send, P::done, 1, 1),
                            transfer(3, D::send, P::queued, 0, 100)});
    tray.rebuildMenu();
    // The two running transfers take three items each, and the separator after them makes seven:
    // places 3 to 9, which is the slice compared below.
    const auto texts = menuTexts(tray.menu());
    // After the controller's three items: each running transfer, its detail and its stop item;
    // outside names keep their "&" in a menu.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.begin() + 10),
              (std::vector<std::string>{"Đang nhận «<b>bản</b> && 1» · 50%", "    50 byte / 100 byte", "Dừng nhận tệp",
                                        "Máy kia đang lấy «<b>bản</b> && 3» · 0%", "    Chờ lượt trước xong",
                                        "Dừng gửi tệp", "-"}));
    for (QAction* a : tray.menu()->actions()) {
        if (a->text() == "Dừng gửi tệp" || a->text() == "Dừng nhận tệp") a->trigger();
    }
    // Triggering in menu order gives 1 and then 3, so each stop item carries the id of its own
    // transfer, not a position in the list.
    EXPECT_EQ(stopped, (std::vector<uint32_t>{1, 3}));

    // The badge and tooltip follow the model's transfer summary.
    model.setBadgeDetail(std::string("nhận tệp 42%"));
    // The tooltip changes without another rebuildMenu. It is expected in HTML-escaped form, since
    // Qt may draw a tooltip as rich text and outside text must not act as markup.
    EXPECT_EQ(tray.trayIcon()->toolTip(),
              QString("Máy 987 654 321 đang điều khiển máy này (nhận tệp 42%) — bấm để xem hoặc ngắt").toHtmlEscaped());
    // The badge detail is still set here; without a controlling machine it must not show.
    model.setControlledBy(std::nullopt);
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Pelix Remote");
}

}  // namespace
}  // namespace pelix
