// The application delegate in this process: engine reports into the model, the power assertions
// and the permission poll, and every user command of the model's actions.
#include "app/app_test_support.h"

#include "app/status_item_controller.h"
#include "app/ui/main_window.h"
#include "core/wire/device_id.h"
#include "platform/paths.h"
#include "update/update_platform.h"

#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include <fstream>
#include <thread>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Role = PeerSession::Role;

// Reads the raw characters, whitespace included. A file that cannot be opened gives an empty
// string rather than an error, so a check that some text is absent also passes when the file is
// missing; callers that rely on absence first have to see the text present.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The desktop's fakes are set before startApp(), because the values under test are those found at
// start. Screen and input get opposite answers, so that a mix-up of the two permissions would
// show.
TEST_F(AppTest, StartFillsTheModelFromTheConfiguration) {
    desktop.loginItem->on = true;
    desktop.permissions->screen = true;
    desktop.permissions->input = false;
    startApp();
    const AppConfig config = store().snapshot();
    EXPECT_EQ(model().deviceId(), formatDeviceId(config.deviceId));
    EXPECT_EQ(model().password(), config.password);
    EXPECT_TRUE(model().launchAtLogin());
    EXPECT_FALSE(model().keepAwake());
    EXPECT_TRUE(model().hasScreen());
    EXPECT_FALSE(model().hasAccessibility());
    // Nothing updates this copy, so nothing holds connections back.
    EXPECT_FALSE(model().launchCheck());
    EXPECT_EQ(model().updateGate(), std::nullopt);
    // Keep-awake is off in this configuration and no one controls the machine, so neither reason
    // for holding a power assertion applies.
    EXPECT_TRUE(desktop.power->held.empty());
}

TEST_F(AppTest, KeepAwakeInTheConfigurationHoldsIdleSleepFromTheStart) {
    {
        // The setting has to be on disk before the application loads its configuration. A separate
        // store for the profile writes it, and the block ends that store's life before startApp()
        // opens the same profile.
        Options options;
        options.profile = "t";
        ConfigStore first(options.profile);
        first.config([](AppConfig& c) { c.keepAwake = true; });
        first.save();
    }
    startApp();
    EXPECT_TRUE(model().keepAwake());
    // ASSERT rather than EXPECT, because the next lines dereference begin(), which is undefined on
    // an empty map.
    ASSERT_EQ(desktop.power->held.size(), 1u);
    EXPECT_EQ(desktop.power->held.begin()->second.kind, "idle");
    EXPECT_EQ(desktop.power->held.begin()->second.reason, "Pelix Remote giữ máy thức để luôn điều khiển được");
}

// Nothing tells the application about the change: the fake's answers are simply switched while it
// runs. Only a repeated reading can bring both new values into the model, hence the wait.
TEST_F(AppTest, PermissionPollFollowsTheDesktop) {
    desktop.permissions->screen = false;
    desktop.permissions->input = false;
    startApp();
    EXPECT_FALSE(model().hasScreen());
    desktop.permissions->screen = true;
    desktop.permissions->input = true;
    EXPECT_TRUE(waitFor([&] { return model().hasScreen() && model().hasAccessibility(); }));
}

// Each reading asks the X server, which may be slow: after the first answer at start-up, no
// reading runs on the main thread, whether from the poll, a permission request or a host session.
TEST_F(AppTest, PermissionsAreReadOffTheMainThreadAfterTheFirstAnswer) {
    desktop.permissions->input = false;
    startApp();
    const auto mainThread = std::this_thread::get_id();
    // Start-up may read on the main thread, so its count is taken as the baseline and the last
    // check asks only that it has not grown.
    const int atStart = desktop.permissions->readingsOn(mainThread);
    EXPECT_EQ(atStart, 2);
    EXPECT_FALSE(model().hasAccessibility());
    model().actions.requestAccessibility();
    app->engineHostSessionStarted(*app->engine(), makeSession(Role::host, 111222333));
    // Counted after the request and the session start, over all threads. Waiting for four more
    // readings makes sure that reading really went on; otherwise the unchanged main-thread count
    // below would prove nothing.
    const int readings = desktop.permissions->readings();
    ASSERT_TRUE(waitFor([&] { return desktop.permissions->readings() >= readings + 4; }));
    EXPECT_EQ(desktop.permissions->readingsOn(mainThread), atStart);
}

// Returns the first match, or null when the window is hidden. Qt counts a minimised window as
// visible, so one in the task bar is found too. Tests that start the application several times
// reset it between runs, so that an earlier run's window cannot be picked up.
ui::MainWindow* shownMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<ui::MainWindow*>(widget); window && window->isVisible()) return window;
    }
    return nullptr;
}

// Without a tray the main window is this machine's only sign: the log says so once, closing it
// minimises it, and a viewer that starts controlling this machine brings it back. With a tray,
// closing hides it and a session leaves it where it is.
TEST_F(AppTest, WithoutATrayTheMainWindowStandsInForTheTrayItem) {
    for (bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        *desktop.tray = tray;
        // Each run gets a profile of its own and thereby its own log file, so the message counted
        // below cannot come from the other run.
        startApp([&](Options& o) { o.profile = tray ? "tray" : "notray"; });
        ui::MainWindow* window = shownMainWindow();
        ASSERT_TRUE(window);
        window->close();
        // Lets Qt deliver the events that the close leaves in the queue before the window's state
        // is read.
        QApplication::processEvents();
        // Minimised still means visible to Qt: without a tray both values are true, with one the
        // window is hidden and both are false.
        EXPECT_EQ(window->isVisible(), !tray);
        EXPECT_EQ(window->isMinimized(), !tray);
        app->engineHostSessionStarted(*app->engine(), makeSession(Role::host, 111222333));
        // Without a tray the session turns the minimised window back into a normal one. With a
        // tray it stays hidden, which also reads as not minimised, so the second check is the same
        // for both runs.
        EXPECT_EQ(window->isVisible(), !tray);
        EXPECT_FALSE(window->isMinimized());

        const std::string log = readText(paths::logDir() / (tray ? "tray.log" : "notray.log"));
        // Counts the occurrences instead of testing for one, since a repeated message would be
        // wrong too. Each search resumes one byte past the last hit: with a single message the
        // second search finds nothing and the count stays 1.
        size_t said = 0;
        for (size_t at = log.find("Không có khay hệ thống"); at != std::string::npos;
             at = log.find("Không có khay hệ thống", at + 1)) {
            ++said;
        }
        EXPECT_EQ(said, tray ? 0u : 1u);
        // Ends this run, its window included, before the tray setting changes and the next
        // application starts.
        app.reset();
    }
}

TEST_F(AppTest, ConnectReportsBecomeTheStatus) {
    startApp();
    Engine& engine = *app->engine();
    // One report from the engine and the status line expected right after it. The steps run in
    // order on the same model, so each starts from what the one before left behind: the progress
    // after the failure has to clear the error mark, and the connection has to clear the text.
    struct Step {
        const char* name;
        std::function<void()> report;
        bool connecting;
        std::string statusText;
        bool statusIsError;
    };
    const std::vector<Step> steps = {
        {"progress", [&] { app->engineConnectProgress(engine, "Đang đục lỗ…"); }, true, "Đang đục lỗ…", false},
        {"failure", [&] { app->engineConnectFailed(engine, "Sai mật khẩu."); }, false, "Sai mật khẩu.", true},
        {"progress after a failure", [&] { app->engineConnectProgress(engine, "Đang xác thực…"); }, true,
         "Đang xác thực…", false},
        {"connected", [&] { app->engineViewerConnected(engine, makeSession(Role::viewer, 222333444)); }, false, "",
         false},
    };
    for (const auto& step : steps) {
        step.report();
        EXPECT_EQ(model().connecting(), step.connecting) << step.name;
        EXPECT_EQ(model().statusText(), step.statusText) << step.name;
        EXPECT_EQ(model().statusIsError(), step.statusIsError) << step.name;
    }
    app->engineServerStatus(engine, ServerLink::Status::online(false));
    EXPECT_EQ(model().serverState(), ServerLink::Status::online(false));
}

TEST_F(AppTest, ViewerConnectedRereadsTheRecentHosts) {
    startApp();
    KnownHost host;
    host.id = 555666777;
    host.publicKey = "key";
    // Changes the store behind the model's back. The model can list this host only if the
    // connected report makes it read the store again.
    store().config([&](AppConfig& c) { c.knownHosts = {host}; });
    app->engineViewerConnected(*app->engine(), makeSession(Role::viewer, host.id));
    ASSERT_EQ(model().recent().size(), 1u);
    EXPECT_EQ(model().recent()[0].id, host.id);
}

TEST_F(AppTest, HostSessionIsRecordedAndKeepsTheDisplayOnUntilItEnds) {
    desktop.permissions->input = false;
    startApp();
    Engine& engine = *app->engine();
    // Three different peers, so that the record shows which session it belongs to: the first is
    // replaced by the second, and the third is never reported as started.
    auto first = makeSession(Role::host, 111222333);
    auto second = makeSession(Role::host, 444555666);
    auto other = makeSession(Role::host, 777888999);

    app->engineHostSessionStarted(engine, first);
    EXPECT_EQ(model().controlledBy(), "111 222 333");
    EXPECT_TRUE(model().controlledSince().has_value());
    ASSERT_EQ(desktop.power->held.size(), 1u);
    EXPECT_EQ(desktop.power->held.begin()->second.kind, "display");
    EXPECT_EQ(desktop.power->held.begin()->second.reason, "Pelix Remote: đang bị điều khiển từ xa");

    // A second report replaces the record but takes no second assertion.
    app->engineHostSessionStarted(engine, second);
    EXPECT_EQ(model().controlledBy(), "444 555 666");
    // Counts every assertion ever taken, not only those held now; taking a new one and releasing
    // the old would also leave one held, but would make this 2.
    EXPECT_EQ(desktop.power->taken, 1);

    // Another session's end leaves the record alone.
    app->engineSessionClosed(engine, other, "x");
    // The end is matched by session, not taken as the end of whichever session is recorded.
    // Otherwise a late close of another session would let the display sleep while this machine is
    // still being controlled.
    EXPECT_EQ(app->hostSession(), second);
    EXPECT_EQ(desktop.power->held.size(), 1u);

    app->engineSessionClosed(engine, second, "Máy 444 555 666 báo: Máy điều khiển đã ngắt");
    EXPECT_EQ(app->hostSession(), nullptr);
    EXPECT_EQ(model().controlledBy(), std::nullopt);
    EXPECT_EQ(model().controlledSince(), std::nullopt);
    EXPECT_TRUE(desktop.power->held.empty());
    // One taken and one released: the replaced first session did not cause a release of its own.
    EXPECT_EQ(desktop.power->released, 1);
    // A viewer session's end does not touch the status line without a window.
    EXPECT_EQ(model().statusText(), "");

    // Every later session of the run keeps the display on again, and gives it back at its end.
    for (uint32_t peer : {123123123u, 321321321u}) {
        SCOPED_TRACE(peer);
        auto next = makeSession(Role::host, peer);
        app->engineHostSessionStarted(engine, next);
        ASSERT_EQ(desktop.power->held.size(), 1u);
        EXPECT_EQ(desktop.power->held.begin()->second.kind, "display");
        app->engineSessionClosed(engine, next, "x");
        EXPECT_TRUE(desktop.power->held.empty());
    }
}

TEST_F(AppTest, IdentityChangeShowsTheStoredCode) {
    startApp();
    // The store is changed first, because the report carries no code: the application has to fetch
    // the new one from the store.
    store().config([](AppConfig& c) { c.deviceId = 987654321; });
    app->engineIdentityChanged(*app->engine());
    EXPECT_EQ(model().deviceId(), "987 654 321");
}

TEST_F(AppTest, ConnectGoesThroughTheFormChecksToTheEngine) {
    startApp();
    // An invalid code never reaches the engine.
    model().setTargetId("12345678");
    model().setTargetPassword("abc");
    model().actions.connect();
    EXPECT_EQ(model().statusText(), "Mã máy gồm 9 chữ số.");
    EXPECT_TRUE(model().statusIsError());
    EXPECT_FALSE(model().connecting());

    // An empty password does nothing at all.
    model().setTargetId(model().deviceId());
    // Only white space, which counts as empty. That nothing happened shows in the status line,
    // which still carries the message of the previous attempt.
    model().setTargetPassword(" \n");
    model().actions.connect();
    EXPECT_EQ(model().statusText(), "Mã máy gồm 9 chữ số.");

    // This machine's own grouped code reaches the engine, which refuses it.
    model().setTargetPassword("Abc");
    model().actions.connect();
    // The model says it is connecting as soon as the action returns. The engine's refusal comes
    // later through the event loop, so it has to be waited for.
    EXPECT_TRUE(model().connecting());
    EXPECT_EQ(model().statusText(), "Đang kết nối…");
    EXPECT_FALSE(model().statusIsError());
    EXPECT_TRUE(waitFor([&] { return model().statusText() == "Đây là mã của chính máy này."; }));
    EXPECT_FALSE(model().connecting());

    // The update gate holds a connection back, in the normal colour.
    model().setUpdate(UpdateState::ready("2.1"));
    model().actions.connect();
    EXPECT_EQ(model().statusText(), "Có bản mới 2.1: cài xong mới mở phiên điều khiển mới được.");
    EXPECT_FALSE(model().statusIsError());
    EXPECT_FALSE(model().connecting());
}

TEST_F(AppTest, CancelAndRegenerate) {
    startApp();
    model().setConnecting(true);
    model().setStatusText("Đang kết nối…");
    // Set so that the last check can tell whether cancelling touches it: cancel empties the text
    // but leaves the error mark as it was.
    model().setStatusIsError(true);
    model().actions.cancel();
    EXPECT_FALSE(model().connecting());
    EXPECT_EQ(model().statusText(), "");
    EXPECT_TRUE(model().statusIsError());

    const std::string before = model().password();
    model().actions.regenerate();
    EXPECT_NE(model().password(), before);
    // The model and the store must agree, or the window would show a password other than the one
    // stored.
    EXPECT_EQ(model().password(), store().snapshot().password);
}

TEST_F(AppTest, DisconnectIncomingClosesTheHostSession) {
    startApp();
    model().actions.disconnectIncoming();  // no one connected: nothing happens

    auto session = makeSession(Role::host, 111222333);
    app->engineHostSessionStarted(*app->engine(), session);
    model().actions.disconnectIncoming();
    // The action only starts the closing; the record goes when the end of the session has been
    // reported back. The session's state and the released assertion are therefore checked after
    // the wait.
    EXPECT_TRUE(waitFor([&] { return !model().controlledBy(); }));
    EXPECT_EQ(session->state(), PeerSession::State::closed);
    EXPECT_TRUE(desktop.power->held.empty());
}

TEST_F(AppTest, LaunchAtLoginShowsTheRealState) {
    startApp();
    model().actions.setLaunchAtLogin(true);
    EXPECT_TRUE(model().launchAtLogin());
    EXPECT_TRUE(desktop.loginItem->on);

    // Makes the fake reject the change. The switch then has to go on showing what the system has,
    // on, and not the value the user asked for.
    desktop.loginItem->refuse = "Permission denied";
    model().actions.setLaunchAtLogin(false);
    EXPECT_TRUE(model().launchAtLogin());
    EXPECT_EQ(model().statusText(), "Không đổi được \"Mở cùng máy\": Permission denied");
    EXPECT_TRUE(model().statusIsError());
}

TEST_F(AppTest, KeepAwakeHoldsOneAssertionAndIsRemembered) {
    startApp();
    model().actions.setKeepAwake(true);
    // Repeating a setting must change nothing. A second assertion here would outlive the single
    // release when the setting is turned off.
    model().actions.setKeepAwake(true);
    EXPECT_EQ(desktop.power->taken, 1);
    EXPECT_EQ(desktop.power->held.size(), 1u);
    EXPECT_TRUE(model().keepAwake());
    EXPECT_EQ(store().snapshot().keepAwake, true);

    model().actions.setKeepAwake(false);
    model().actions.setKeepAwake(false);
    EXPECT_TRUE(desktop.power->held.empty());
    EXPECT_EQ(desktop.power->released, 1);
    EXPECT_FALSE(model().keepAwake());
    // Reads the file itself, to see that the choice was saved and not only held in memory. The
    // fallback is true, so a missing key fails the check instead of passing as false.
    EXPECT_EQ(nlohmann::json::parse(readText(store().directory() / "config.json")).value("keepAwake", true), false);
}

TEST_F(AppTest, RecentHostsArePickedAndForgotten) {
    startApp();
    KnownHost withPassword{123123123, "k1", std::string("Nhà"), 1.0, std::string("pass2345")};
    KnownHost without{456456456, "k2", std::nullopt, 2.0, std::nullopt};
    store().config([&](AppConfig& c) { c.knownHosts = {withPassword, without}; });
    store().save();
    // The precondition of the check after forgetting: the password is in the file now, so its
    // absence later means it was removed.
    ASSERT_NE(readText(store().directory() / "credentials.json").find("pass2345"), std::string::npos);

    // Without a stored password the form is only filled; rememberPassword keeps its value.
    model().setRememberPassword(false);
    model().actions.pickRecent(without);
    EXPECT_EQ(model().targetId(), "456 456 456");
    EXPECT_EQ(model().targetPassword(), "");
    EXPECT_FALSE(model().rememberPassword());
    EXPECT_FALSE(model().connecting());

    // With one, a connection starts at once, remembering it.
    model().actions.pickRecent(withPassword);
    EXPECT_EQ(model().targetId(), "123 123 123");
    EXPECT_EQ(model().targetPassword(), "pass2345");
    EXPECT_TRUE(model().rememberPassword());
    EXPECT_TRUE(model().connecting());

    // Forgetting has to reach the disk as well as the list: the stored password goes from the
    // credentials file without a save by the test.
    model().actions.forgetRecent(withPassword);
    ASSERT_EQ(model().recent().size(), 1u);
    EXPECT_EQ(model().recent()[0].id, without.id);
    EXPECT_EQ(store().snapshot().knownHosts.size(), 1u);
    EXPECT_EQ(readText(store().directory() / "credentials.json").find("pass2345"), std::string::npos);

    // A host that is not listed leaves the list as it was.
    model().actions.forgetRecent(withPassword);
    EXPECT_EQ(model().recent().size(), 1u);
}

// An update platform whose feed never answers: each check is one fetch.
class UnreachableFeed : public UpdatePlatform {
public:
    // Runs the step at once on the calling thread, so the plain counter below needs no lock.
    void runWork(std::function<void()> step) override { step(); }
    Bytes get(const std::string&, double, uint64_t) override {
        // Counted before the throw, so that a failed fetch counts as a check.
        ++fetches;
        throw UpdateError("không tới được");
    }
    std::filesystem::path download(const UpdateFeed&, const std::function<void()>&) override {
        throw UpdateError("không tải");
    }
    bool systemAtLeast(const std::string&) override { return true; }
    bool exists(const std::filesystem::path&) override { return false; }
    bool canReplace(const std::filesystem::path&) override { return false; }
    void replace(const std::filesystem::path&, const std::filesystem::path&) override {}
    void recordUpdatedFrom(const std::string&) override {}
    void launch(const std::filesystem::path&, const std::vector<std::string>&, const std::map<std::string, std::string>&,
                std::function<void(std::optional<std::string>)>) override {}
    int fetches = 0;
};

// Reopening (a second start, the tray's "Mở Pelix Remote") shows the main window every time and
// checks for an update at most once a minute, whichever of the two asks.
TEST_F(AppTest, ReopenAndTrayCheckForUpdatesAtMostOnceAMinute) {
    startApp();
    auto platform = std::make_shared<UnreachableFeed>();
    // The updater's clock reads this variable by reference, so the test moves time by assigning to
    // it and never has to wait a real minute.
    auto now = std::chrono::steady_clock::now();
    auto clock = [&now] { return now; };
    Updater::Settings settings;
    settings.feedURL = "https://localhost/latest.json";
    settings.runningVersion = "1.0";
    auto updater = std::make_shared<Updater>(loop, platform, clock, settings);
    app->useUpdaterForTest(updater);
    StatusItemController* tray = app->statusItem();
    ASSERT_TRUE(tray);
    // Rebuilds the menu before each use, then triggers the entry by its text, as a click would.
    auto openFromTray = [&] {
        tray->rebuildMenu();
        for (QAction* action : tray->menu()->actions()) {
            if (action->text() == "Mở Pelix Remote") action->trigger();
        }
    };
    const auto start = now;
    // Fetches are running totals. The check at 0 s covers 10 s and 59 s; at 60 s a minute has
    // passed, so a second one runs; 61 s is only one second after that; 125 s is 65 s after it and
    // brings the third. The source alternates around these times, so a separate limit for each
    // would give other totals.
    const struct {
        std::chrono::seconds at;
        bool fromTray;
        int fetches;
    } steps[] = {{0s, false, 1}, {10s, true, 1}, {59s, false, 1}, {60s, true, 2}, {61s, false, 2}, {125s, false, 3}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        now = start + step.at;
        // Hidden before each step, so that a visible window afterwards is the work of this step.
        if (ui::MainWindow* shown = shownMainWindow()) shown->hide();
        step.fromTray ? openFromTray() : app->handleReopen();
        ASSERT_TRUE(waitFor([&] { return !updater->checking(); }));
        EXPECT_EQ(platform->fetches, step.fetches);
        EXPECT_TRUE(shownMainWindow());
    }
    // The application outlives this function's locals, and the updater's clock refers to one of
    // them; it has to let go of the updater first.
    app->useUpdaterForTest(nullptr);
}

TEST_F(AppTest, CheckUpdatesWithoutAnUpdaterSaysWhy) {
    startApp();
    model().actions.checkUpdates();
    EXPECT_EQ(model().update(), UpdateState::failed("Bản đang chạy không tự cập nhật được (không chạy từ gói .app)."));
}

// An item of the main window's menu bar, by its text.
QAction* mainMenuItem(ui::MainWindow& window, const std::string& text) {
    // Looks one level deep, in the menus of the bar but not in submenus, and gives null when no
    // text matches. Entries of the bar without a menu are passed over.
    for (QAction* menu : window.menuBar()->actions()) {
        if (!menu->menu()) continue;
        for (QAction* item : menu->menu()->actions()) {
            if (item->text().toStdString() == text) return item;
        }
    }
    return nullptr;
}

// The main menu's own items reach the application: the update check (with an updater, a check the
// user asked for; without one, the sentence why not; the main window brought back either way to
// show it) and the received-files folder.
TEST_F(AppTest, MainMenuItemsReachTheirActions) {
    const struct {
        const char* item;
        bool updater;
        int fetches;
        size_t foldersShown;
        UpdateState state;
        bool windowShown;
    } cases[] = {
        // This updater is not wired to the model: its fetch is the sign of the check.
        {"Kiểm tra cập nhật…", true, 1, 0, UpdateState::idle(), true},
        {"Kiểm tra cập nhật…", false, 0, 0,
         UpdateState::failed("Bản đang chạy không tự cập nhật được (không chạy từ gói .app)."), true},
        {"Mở thư mục tệp nhận được", true, 0, 1, UpdateState::idle(), false},
        {"Mở thư mục tệp nhận được", false, 0, 1, UpdateState::idle(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + (c.updater ? ", with an updater" : ", without an updater"));
        // The fake desktop lives through all the cases, so folders shown in an earlier one would
        // be counted again.
        desktop.fileManager->shownFolders.clear();
        startApp();
        auto platform = std::make_shared<UnreachableFeed>();
        std::shared_ptr<Updater> updater;
        if (c.updater) {
            Updater::Settings settings;
            settings.feedURL = "https://localhost/latest.json";
            settings.runningVersion = "1.0";
            updater = std::make_shared<Updater>(loop, platform, [] { return std::chrono::steady_clock::now(); },
                                                settings);
            app->useUpdaterForTest(updater);
        }
        ui::MainWindow* window = shownMainWindow();
        ASSERT_TRUE(window);
        QAction* item = mainMenuItem(*window, c.item);
        ASSERT_TRUE(item) << "the main menu has no item \"" << c.item << "\"";
        // With the window hidden first, the last check can tell the items that bring it back from
        // those that leave it alone.
        window->hide();
        item->trigger();
        if (updater) {
            ASSERT_TRUE(waitFor([&] { return !updater->checking(); }))
                << "the update check did not end within ten seconds";
        }
        EXPECT_EQ(platform->fetches, c.fetches);
        EXPECT_EQ(model().update().text(), c.state.text());
        EXPECT_EQ(desktop.fileManager->shownFolders.size(), c.foldersShown);
        // A failed EXPECT does not stop the test, so the list is checked again before its first
        // element is read.
        if (c.foldersShown && !desktop.fileManager->shownFolders.empty()) {
            EXPECT_EQ(desktop.fileManager->shownFolders[0], app->receivedFolder());
        }
        EXPECT_EQ(shownMainWindow() != nullptr, c.windowShown);
        app->useUpdaterForTest(nullptr);
        app.reset();
    }
}

TEST_F(AppTest, ReceivedItemsAreRevealedOnlyWhileTheyExist) {
    startApp();
    const auto kept = home / "kept.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is looked for.
    std::ofstream(kept) << "x";
    const auto gone = home / "gone.txt";

    model().actions.revealReceived({gone});
    EXPECT_TRUE(desktop.fileManager->shownItems.empty());

    // The missing path is dropped and the rest is still shown, in one call. With nothing left, as
    // above, the file manager is not called at all.
    model().actions.revealReceived({gone, kept});
    ASSERT_EQ(desktop.fileManager->shownItems.size(), 1u);
    EXPECT_EQ(desktop.fileManager->shownItems[0], std::vector<std::filesystem::path>{kept});
}

TEST_F(AppTest, ReceivedFolderIsMadeAndShown) {
    struct Case {
        std::optional<std::string> downloads;
        std::filesystem::path expected;
    };
    for (const Case& c : std::vector<Case>{{"~/Nhận", "Nhận"}, {"~", ""}, {std::nullopt, "Downloads/Pelix Remote"}}) {
        desktop.fileManager->shownFolders.clear();
        startApp([&](Options& o) { o.downloadsDir = c.downloads; });
        // An empty expectation stands for the home folder itself. Appending an empty path would
        // leave a trailing separator, which lexically_normal() keeps, and the comparison would
        // fail.
        const auto expected = (c.expected.empty() ? home : home / c.expected).lexically_normal();
        EXPECT_EQ(app->receivedFolder().lexically_normal(), expected);
        model().actions.openReceivedFolder();
        ASSERT_EQ(desktop.fileManager->shownFolders.size(), 1u);
        EXPECT_EQ(desktop.fileManager->shownFolders[0].lexically_normal(), expected);
        // The folder need not exist beforehand; opening it has to create it, for the default name
        // with its parent too.
        EXPECT_TRUE(std::filesystem::is_directory(expected));
        app.reset();
    }
}

TEST_F(AppTest, ActionsDoNothingOnceTheApplicationIsGone) {
    startApp();
    // A copy, which can still be called after the application is gone, as a window or a queued
    // event might do. The calls below have to return without touching it, and keep-awake must take
    // no assertion that nobody would release.
    AppModel::Actions actions = model().actions;
    app.reset();
    actions.connect();
    actions.setKeepAwake(true);
    EXPECT_TRUE(desktop.power->held.empty());
}

}  // namespace
}  // namespace pelix
