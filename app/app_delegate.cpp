#include "app/app_delegate.h"

#include "app/main_window_controller.h"
#include "app/status_item_controller.h"

#include "app/single_instance.h"
#include "app/test_pattern.h"
#include "app/ui/qt_translation.h"
#include "app/viewer/viewer_window_controller.h"
#include "core/session/peer_session.h"
#include "core/session/session_files.h"
#include "core/support/app_bundle.h"
#include "core/support/log.h"
#include "core/support/output_lines.h"
#include "core/wire/device_id.h"
#include "platform/linux/desktop/x11_permissions.h"
#include "platform/linux/qt_clipboard.h"
#include "platform/linux/qt_main_loop.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "streaming/host_messages.h"
#include "streaming/session_media_factory.h"

#include <nlohmann/json.hpp>
#include "streaming/viewer_client.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace pelix {

using namespace std::chrono_literals;

namespace {

// How long a copy the updater has just started waits for the old one to end.
constexpr auto kRelaunchPatience = 30s;

}  // namespace

AppDelegate::AppDelegate(Options options, std::optional<DesktopServices> desktop)
    : options_(std::move(options)), desktop_(desktop ? std::move(*desktop) : DesktopServices{}) {}

AppDelegate::~AppDelegate() {
    if (desktop_.power) {
        desktop_.power->release(sessionAssertion_);
        desktop_.power->release(keepAwakeAssertion_);
    }
}

std::string AppDelegate::noDisplayMessage(const char* display) {
    const std::string why = display && *display
                                ? "không kết nối được màn hình DISPLAY=" + escapeControl(display)
                                : "biến DISPLAY chưa được đặt";
    return "Cửa sổ của Pelix Remote cần một màn hình X, nhưng " + why +
           ". Chạy với --cli để máy này nhận điều khiển mà không cần cửa sổ.";
}

bool AppDelegate::isScripted(const Options& o) {
    return o.connectId.has_value() || o.seconds.has_value() || o.printCredentials || o.background || o.headless;
}

int AppDelegate::run(int argc, char** argv) {
    blockTerminationSignals();
    scripted_ = isScripted(options_);
    // A scripted run needs no screen: without a display it runs on Qt's offscreen platform.
    const char* display = std::getenv("DISPLAY");
    if (scripted_ && (!display || !*display) && !std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Windows need an X display; without one Qt would abort the process.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool onX11 = !platform || !*platform || std::string_view(platform).starts_with("xcb");
    // The check's connection stays open until Qt has its own (see openDisplay).
    std::shared_ptr<void> checked;
    if (!scripted_ && onX11 && !(checked = X11Permissions::openDisplay())) {
        std::fprintf(stderr, "%s\n", noDisplayMessage(display).c_str());
        return 1;
    }
    QApplication app(argc, argv);
    checked.reset();
    app.setQuitOnLastWindowClosed(false);
    QtMainLoop loop;
    quitOnTerminationSignals(loop);
    if (!desktop_.power) desktop_ = DesktopServices::system();

    if (!scripted_ && !claimProfile()) return 0;
    if (auto failed = start(loop)) return *failed;
    int code = loop.run();
    FileTransferHub::removeObserver(fileObserver_);
    FileTransferHub::removeObserver(fileTestClipToken_);
    clipboardWatcher_.reset();
    permissionPoll_.reset();
    willTerminate();
    engine_.reset();
    clipboard_.reset();
    // The sessions' hubs post to the main loop when they go: they go while it still exists.
    openHeadless_.clear();
    hostSession_.reset();
    // Widgets go before the application object that drew them.
    statusItem_.reset();
    mainWindow_.reset();
    qtTexts_.reset();
    return code;
}

bool AppDelegate::claimProfile() {
    const auto profileDir = paths::profileDir(options_.profile);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto onReopen = [weak] {
        if (auto self = weak.lock()) self->handleReopen();
    };
    instance_ = SingleInstance::claim(profileDir, onReopen);
    // A recorded previous version means the updater has just started this copy and the old one
    // is still on its way out.
    if (!instance_ && UserDefaults::string("updatedFrom")) {
        instance_ = SingleInstance::claimWaiting(profileDir, onReopen, kRelaunchPatience);
    }
    if (instance_) return true;
    if (!SingleInstance::askReopen(profileDir, 3s)) {
        Log::warn("Pelix Remote đã chạy với hồ sơ \"" + options_.profile + "\" nhưng không trả lời");
    }
    return false;
}

std::optional<int> AppDelegate::start(MainLoop& loop) {
    loop_ = &loop;
    scripted_ = isScripted(options_);
    Log::verbose = options_.verbose;
    // The log first, so that what the store has to say about the profile reaches the file too.
    Log::setup(paths::logDir() / (options_.profile + ".log"));
    store_ = std::make_unique<ConfigStore>(options_.profile);
    // Qt's own texts (the fields' menu, the file dialog, the alerts' buttons) speak Vietnamese from
    // the first window on, the alert of a failed start below included.
    qtTexts_ = ui::loadQtTranslation();
    if (qtTexts_) {
        QCoreApplication::installTranslator(qtTexts_.get());
    } else {
        Log::warn("Không nạp được bản dịch tiếng Việt của Qt");
    }

    // Scripted runs keep to the background; with PLXR_FOREGROUND (whatever its value) the windows
    // come to the front once they exist.
    if (std::getenv("PLXR_FOREGROUND")) {
        loop.postAfter(300ms, [] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible()) continue;
                window->raise();
                window->activateWindow();
            }
        });
    }

    try {
        engine_ = Engine::create(options_, *store_, loop);
    } catch (const std::exception& e) {
        Log::error(std::string("Không mở được cổng mạng: ") + e.what());
        if (scripted_) {
            // Nobody is there to close an alert in a scripted run.
            print(std::string("FAILED Không mở được cổng mạng: ") + e.what());
        } else {
            QMessageBox box(QMessageBox::Critical, "Pelix Remote", "Không mở được cổng mạng");
            box.setInformativeText(QString::fromStdString(e.what()));
            box.exec();
        }
        return 1;
    }
    engine_->setDelegate(weak_from_this());
    // The clipboard is shared only when there is a desktop: the offscreen platform has none.
    if (QGuiApplication::platformName() == "xcb") clipboard_ = std::make_unique<QtClipboard>();
    engine_->setSessionMediaFactory(
        makeSessionMediaFactory(HostServices::desktop(loop_, clipboard_.get(), options_.dryRunInput)));
    testRun_ = std::make_shared<ViewerTestRun>(*loop_);
    MainQueue& main = *loop_;
    Options options = options_;
    engine_->setSessionFilesFactory([&main, options](const std::shared_ptr<PeerSession>& session) {
        // A viewer learns whether the host takes files from the host information its viewer
        // client reports (to the window, or to the window-less run).
        return FileTransferHub::forSession(session, options, main);
    });
    fileReport_ = std::make_unique<FileTestReport>(*loop_, scripted_, options_.testCancelAfter);
    fileReport_->onFinal = [this](const FileTransferInfo& info) {
        if (!fileTestIds_.erase(info.id)) return;
        if (--fileTestPending_ <= 0) {
            auto self = shared_from_this();
            loop_->postAfter(std::chrono::seconds(1), [self] { self->finishTestRun(); });
        }
    };
    notifier_ = std::make_shared<FileNotifier>(desktop_.notifications, desktop_.fileManager);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    fileObserver_ = FileTransferHub::addObserver([weak](const FileTransferHub::Change& change) {
        if (auto self = weak.lock()) self->fileTransferChanged(change);
    });
    configureModel();
    engine_->start();

    // The first reading of the permissions comes before the main window, which then opens at its
    // real size (without call-outs that would vanish a moment later) and stays centred.
    if (desktop_.permissions) {
        auto show = [weak](PermissionPoll::Answer answer) {
            auto self = weak.lock();
            if (!self) return;
            self->model_.setHasScreen(answer.screen);
            self->model_.setHasAccessibility(answer.accessibility);
        };
        permissionPoll_ = std::make_unique<PermissionPoll>(desktop_.permissions, *loop_, show);
        permissionPoll_->readNow();
    }
    if (!scripted_) {
        showMainWindow();
        notifier_->activate(AppBundle::running().has_value());
    }
    if (options_.printCredentials) printLine(credentialsLine(*store_));
    if (options_.testPattern) TestPattern::show();
    pendingAutoConnect_ = options_.connectId;
    if (options_.seconds) {
        // Held strongly: the end of the run must come even if nothing else refers to the delegate.
        auto self = shared_from_this();
        auto delay = std::chrono::duration<double>(std::max(0.0, *options_.seconds));
        loop.postAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                       [self] { self->finishTestRun(); });
    }

    const bool keepAwake = store_->config([](AppConfig& c) { return c.keepAwake.value_or(false); });
    if (keepAwake) setKeepAwake(true, false);
    startUpdater();
    return std::nullopt;
}

void AppDelegate::willTerminate() {
    // A running update fetch ends at once; every peer is told, and the goodbyes get a moment to
    // leave.
    stopUpdater();
    if (!engine_) return;
    engine_->closeAll(kQuitReason);
    std::this_thread::sleep_for(150ms);
}

void AppDelegate::handleReopen() {
    if (scripted_) return;
    showMainWindow();
    // At most one check a minute from clicks like this.
    if (updater_) {
        auto last = updater_->lastCheckStart();
        if (!last || updater_->now() - *last >= 60s) updater_->check(true);
    }
}

void AppDelegate::useUpdaterForTest(std::shared_ptr<Updater> updater) { updater_ = std::move(updater); }

void AppDelegate::showMainWindow() {
    if (scripted_) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto later = [weak](auto step) {
        return [weak, step](auto&&... args) {
            if (auto self = weak.lock()) step(*self, args...);
        };
    };
    if (!mainWindow_) {
        auto trayShown = [weak] {
            auto self = weak.lock();
            return self && self->trayShown();
        };
        auto viewerWindows = [weak] {
            std::vector<QWidget*> windows;
            auto self = weak.lock();
            if (!self) return windows;
            std::vector<ViewerWindowController*> viewers;
            for (const auto& [session, viewer] : self->viewers_) viewers.push_back(viewer.get());
            // In the order they opened: a client's window ids grow as it makes windows.
            std::sort(viewers.begin(), viewers.end(),
                      [](auto* a, auto* b) { return a->windowNumber() < b->windowNumber(); });
            for (auto* viewer : viewers) windows.push_back(viewer->window());
            return windows;
        };
        mainWindow_ = std::make_unique<MainWindowController>(model_, trayShown, viewerWindows);
        QObject::connect(mainWindow_.get(), &MainWindowController::quitRequested, mainWindow_.get(),
                         later([](AppDelegate& self) { self.loop_->quit(0); }));
    }
    mainWindow_->show();
    if (statusItem_) return;
    // The tray item comes right after the main window is first shown, for the life of the run.
    statusItem_ = std::make_unique<StatusItemController>(model_);
    statusItem_->onOpen = later([](AppDelegate& self) { self.handleReopen(); });
    statusItem_->onDisconnect = later([](AppDelegate& self) { self.model_.actions.disconnectIncoming(); });
    statusItem_->onCheckUpdates = later([](AppDelegate& self) { self.model_.actions.checkUpdates(); });
    statusItem_->onInstallNow = later([](AppDelegate& self) { self.model_.actions.installUpdateNow(); });
    statusItem_->onCancelTransfer = later([](AppDelegate& self, uint32_t id) { self.model_.actions.cancelTransfer(id); });
    statusItem_->onReveal = later([](AppDelegate& self, const std::vector<std::filesystem::path>& items) {
        if (!items.empty()) self.model_.actions.revealReceived(items);
    });
    statusItem_->onOpenReceivedFolder = later([](AppDelegate& self) { self.model_.actions.openReceivedFolder(); });
    statusItem_->onQuit = later([](AppDelegate& self) { self.loop_->quit(0); });
    if (!trayShown()) {
        Log::info("Không có khay hệ thống: cửa sổ chính thay cho biểu tượng ở khay, đóng thì chỉ thu nhỏ, và hiện "
                  "lên khi máy khác bắt đầu điều khiển máy này");
    }
}

bool AppDelegate::trayShown() const { return desktop_.systemTray && desktop_.systemTray(); }

void AppDelegate::refreshPermissions() {
    if (permissionPoll_) permissionPoll_->readSoon();
}

void AppDelegate::print(const std::string& line) const {
    if (scripted_) printLine(line);
}

void AppDelegate::engineServerStatus(Engine& engine, ServerLink::Status status) {
    model_.setServerState(status);
    print("SERVER " + status.text());
    if (status.isOnline() && pendingAutoConnect_) {
        // At most one automatic connection per run, with neither the update gate nor the form.
        uint32_t target = *pendingAutoConnect_;
        pendingAutoConnect_.reset();
        engine.connect(target, options_.connectPassword.value_or(""), false);
    }
}

void AppDelegate::engineConnectProgress(Engine&, const std::string& text) {
    model_.setConnecting(true);
    model_.setStatusIsError(false);
    model_.setStatusText(text);
    print("PROGRESS " + text);
}

void AppDelegate::engineConnectFailed(Engine&, const std::string& text) {
    model_.setConnecting(false);
    model_.setStatusIsError(true);
    model_.setStatusText(text);
    if (!scripted_) return;
    printLine("FAILED " + text);
    std::_Exit(2);
}

void AppDelegate::engineViewerConnected(Engine& engine, const std::shared_ptr<PeerSession>& session) {
    model_.setConnecting(false);
    model_.setStatusText("");
    model_.setRecent(engine.store().config([](AppConfig& c) { return c.knownHosts; }));
    // A session whose viewer client could not be made shows nothing.
    auto client = std::dynamic_pointer_cast<ViewerClient>(session->media());
    if (!client) return;
    auto path = session->path();
    print("CONNECTED " + std::to_string(session->peerId) + " " + (path ? path->description() : "?"));
    if (options_.headless) {
        openHeadless_.insert(session);
        testRun_->startHeadless(session, client);
    } else {
        openViewerWindow(session, client);
        if (scripted_) testRun_->startStatsPrinter(client);
    }
    if (options_.maxEdge) {
        nlohmann::json settings = {{"maxLongEdge", *options_.maxEdge}};
        session->sendReliable(MediaMessage::viewerSettings, toBytes(settings.dump()));
    }
    if (options_.testInput) testRun_->runTestInput(client);
    if (!options_.testSendFiles.empty() || options_.testPull) {
        // Both held weakly: a session that has gone by then gets no test, nor one that has closed
        // while something else still held it.
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        std::weak_ptr<PeerSession> weakSession = session;
        auto delay = std::chrono::duration<double>(std::max(0.0, options_.testStartAfter));
        loop_->postAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay), [weak, weakSession] {
            auto self = weak.lock();
            auto session = weakSession.lock();
            if (!self || !session) return;
            const bool open = self->viewers_.count(session.get()) > 0 || self->openHeadless_.count(session) > 0;
            if (open) self->startFileTest(session);
        });
    }
}

void AppDelegate::openViewerWindow(const std::shared_ptr<PeerSession>& session,
                                   const std::shared_ptr<ViewerClient>& client) {
    auto controller = ViewerWindowController::create(session, client, "Máy " + formatDeviceId(session->peerId));
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const PeerSession* key = session.get();
    controller->onClose = [weak, key] {
        if (auto self = weak.lock()) self->viewers_.erase(key);
    };
    controller->revealFiles = [weak](const std::vector<std::string>& paths) {
        if (auto self = weak.lock()) self->revealReceived({paths.begin(), paths.end()});
    };
    viewers_[key] = controller;
    QWidget* window = controller->window();
    window->show();
    window->raise();
    window->activateWindow();
    print("WINDOW " + std::to_string(controller->windowNumber()));
}

void AppDelegate::engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& session) {
    hostSession_ = session;
    model_.setControlledBy(formatDeviceId(session->peerId));
    model_.setControlledSince(std::chrono::system_clock::now());
    if (sessionAssertion_ == 0 && desktop_.power) {
        sessionAssertion_ = desktop_.power->preventDisplaySleep("Pelix Remote: đang bị điều khiển từ xa");
    }
    // The poll's last answer: asking the X server here would hold up the main thread.
    if (!model_.hasAccessibility()) Log::warn("Chưa có quyền Trợ năng: máy kia chỉ xem được, chưa điều khiển được");
    print("HOST_SESSION " + std::to_string(session->peerId));
    // Without a tray item the main window is the only sign that someone controls this machine.
    if (!scripted_ && !trayShown()) showMainWindow();
    clipboardWatcher_.reset();
    if (scripted_ && options_.testClipboardFiles.empty()) return;
    auto hub = std::dynamic_pointer_cast<FileTransferHub>(session->files);
    if (!hub) return;
    // Trusted for accessibility: the X server offers XTest (X11 asks nobody), as the permission
    // poll last found.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto trusted = [weak] {
        auto self = weak.lock();
        return self && self->model_.hasAccessibility();
    };
    clipboardWatcher_ = HostClipboardWatcher::start(hub, clipboard_.get(), *loop_, trusted, options_.testClipboardFiles);
}

void AppDelegate::engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>& session, const std::string& reason) {
    lastSessionEnd_ = std::chrono::steady_clock::now();
    openHeadless_.erase(session);
    if (session->role == PeerSession::Role::host && session == hostSession_) {
        hostSession_.reset();
        clipboardWatcher_.reset();
        model_.setControlledBy(std::nullopt);
        model_.setControlledSince(std::nullopt);
        model_.setBadgeDetail(std::nullopt);
        if (sessionAssertion_ != 0) {
            desktop_.power->release(sessionAssertion_);
            sessionAssertion_ = 0;
        }
    }
    if (auto it = viewers_.find(session.get()); it != viewers_.end()) {
        // The window shows the reason and closes itself a little later.
        auto controller = std::move(it->second);
        viewers_.erase(it);
        controller->sessionEnded(reason);
        model_.setStatusText(reason);
        model_.setStatusIsError(true);
    }
    print("CLOSED " + reason);
}

void AppDelegate::engineIdentityChanged(Engine& engine) {
    model_.setDeviceId(formatDeviceId(engine.store().config([](AppConfig& c) { return c.deviceId; })));
}

void AppDelegate::finishTestRun() {
    printLine(testRun_ ? testRun_->finish() : ViewerTestRun::summaryLine({}));
    if (engine_) engine_->closeAll("Kết thúc kiểm thử");
    loop_->postAfter(300ms, [this] { loop_->quit(0); });
}

}  // namespace pelix
