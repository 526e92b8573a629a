#pragma once

#include "app/app_model.h"
#include "app/desktop_services.h"
#include "app/permission_poll.h"
#include "app/viewer_test_run.h"
#include "core/config/config_store.h"
#include "core/config/options.h"
#include "core/session/engine.h"
#include "core/session/engine_delegate.h"
#include "platform/clipboard.h"
#include "platform/main_loop.h"
#include "transfer/file_notifier.h"
#include "transfer/file_test_report.h"
#include "transfer/file_transfer_hub.h"
#include "transfer/host_clipboard_watcher.h"
#include "update/system_update_platform.h"
#include "update/updater.h"

#include <chrono>
#include <set>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTranslator;

namespace pelix {

class SingleInstance;
class ViewerClient;
class ViewerWindowController;
class MainWindowController;
class StatusItemController;

// The application: owns the configuration store, the engine, the model that every view and the
// tray menu read, the open viewer windows, the record of the session in which this machine is
// being controlled, the power assertions and the timers of the run. It is the engine's delegate
// and turns its reports into the model, windows and assertions; in scripted runs
// ("--connect", "--seconds", "--print-credentials", "--background", "--headless") it also prints
// one standard-output line per event for test harnesses. It carries out every user command that
// reaches it through AppModel::Actions.
//
// Everything runs on the main thread. Must be owned by a std::shared_ptr: the engine, the timers
// and the model's actions hold it weakly. It does not quit when a window closes; it quits on the
// menu's command, SIGINT or SIGTERM and for the updater, always through one path that tells every
// peer first.
class AppDelegate : public EngineDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr const char* kQuitReason = "Máy kia đã thoát Pelix Remote";

    explicit AppDelegate(Options options, std::optional<DesktopServices> desktop = std::nullopt);
    ~AppDelegate() override;

    // Runs the application until it quits; returns the process's exit code.
    int run(int argc, char** argv);
    // The start-up on a running Qt application; returns an exit code when the run cannot start.
    // run() calls it; tests drive it with their own loop.
    std::optional<int> start(MainLoop& loop);
    // The end of every run: every session is closed with the quit reason and its peer told, and
    // the goodbyes get 0.15 s to leave.
    void willTerminate();
    // Another start of this profile asked this one to come forward.
    void handleReopen();

    static bool isScripted(const Options& options);
    // The one line an interactive start without a usable display prints before it ends.
    static std::string noDisplayMessage(const char* display);
    AppModel& model() { return model_; }
    const std::shared_ptr<Engine>& engine() const { return engine_; }
    ConfigStore* store() const { return store_.get(); }

    void engineServerStatus(Engine&, ServerLink::Status status) override;
    void engineConnectProgress(Engine&, const std::string& text) override;
    void engineConnectFailed(Engine&, const std::string& text) override;
    void engineViewerConnected(Engine&, const std::shared_ptr<PeerSession>& session) override;
    void engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& session) override;
    void engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>& session, const std::string& reason) override;
    void engineIdentityChanged(Engine&) override;

    // User operations (the model's actions).
    void configureModel();
    void connectFromUI();
    void cancelConnect();
    void regenerate();
    void disconnectIncoming();
    // A reading of the permissions off the main thread, soon.
    void refreshPermissions();
    void setLaunchAtLogin(bool on);
    // Takes or gives back the keep-awake assertion; `remember` also stores the choice.
    void setKeepAwake(bool on, bool remember);
    void pickRecent(const KnownHost& host);
    void forgetRecent(const KnownHost& host);
    void checkUpdates();
    void cancelTransfer(uint32_t id);
    void revealReceived(const std::vector<std::filesystem::path>& items);
    void openReceivedFolder();
    // The received-files folder of this run: "--downloads" with a leading "~" for the home folder,
    // else "Pelix Remote" in the user's download folder.
    std::filesystem::path receivedFolder() const;

    // The updater's half of the shell: every state the updater publishes, and the user's
    // install-now operation.
    void showUpdateState(const UpdateState& state);
    // Tests, after start(): this updater instead of the bundle's (its clock times the
    // once-a-minute rule of reopening).
    void useUpdaterForTest(std::shared_ptr<Updater> updater);
    void installUpdateNow();
    // Before start(): the updater to use in place of the bundle's (which the test run has none
    // of), and the queue on which it and the shell's own update steps (the 45 s launch check, the
    // 8 s return to idle, the install-now delay) run.
    void setUpdaterForTest(std::shared_ptr<Updater> updater, MainQueue& queue);
    const std::shared_ptr<Updater>& updater() const { return updater_; }
    void showMainWindow();
    // Whether a tray host shows the tray item now.
    bool trayShown() const;

    // The transfer reporting of the host side: every change of every transfer, on the main thread
    // (the scripted lines, the model's host transfers and received items, the notifications), and
    // the tray badge's transfer detail.
    void fileTransferChanged(const FileTransferHub::Change& change);
    void refreshStatusBadge();
    FileNotifier& fileNotifier() { return *notifier_; }

    const std::shared_ptr<PeerSession>& hostSession() const { return hostSession_; }
    StatusItemController* statusItem() const { return statusItem_.get(); }
    PowerAssertions::Id sessionAssertion() const { return sessionAssertion_; }
    PowerAssertions::Id keepAwakeAssertion() const { return keepAwakeAssertion_; }

private:
    // The profile's single-instance claim of an interactive run; false when this start handed the
    // reopen to the running instance and must end.
    bool claimProfile();
    void startUpdater();
    // Wires the updater to the model and the busy test, and starts it.
    void adoptUpdater(std::shared_ptr<Updater> updater, const std::optional<std::string>& firstCheckDelay);
    MainQueue& updateQueue();
    bool updateBusy() const;
    void stopUpdater();
    void finishTestRun();
    // Opens, keeps and shows the window of an established viewer session.
    void openViewerWindow(const std::shared_ptr<PeerSession>& session, const std::shared_ptr<ViewerClient>& client);
    void print(const std::string& line) const;
    // The viewer's file test of "--test-send-file": one push per group once the host announced
    // file support; the run ends when every test transfer has ended.
    void startFileTest(const std::shared_ptr<PeerSession>& session);
    void sendFileTestGroups(const std::shared_ptr<FileTransferHub>& hub, double waited);
    // "--test-pull": pulls the host's first non-empty announcement.
    void pullFileTest(const std::shared_ptr<FileTransferHub>& hub, const RemoteClipboardInfo& info);
    AppModel::Actions makeActions();

    Options options_;
    DesktopServices desktop_;
    bool scripted_ = false;
    MainLoop* loop_ = nullptr;
    AppModel model_;
    std::unique_ptr<ConfigStore> store_;
    std::unique_ptr<Clipboard> clipboard_;
    std::shared_ptr<Engine> engine_;
    // The open viewer windows by session.
    std::map<const PeerSession*, std::shared_ptr<ViewerWindowController>> viewers_;
    std::shared_ptr<PeerSession> hostSession_;
    PowerAssertions::Id keepAwakeAssertion_ = 0;
    PowerAssertions::Id sessionAssertion_ = 0;
    std::unique_ptr<PermissionPoll> permissionPoll_;
    std::optional<uint32_t> pendingAutoConnect_;
    std::set<std::shared_ptr<PeerSession>> openHeadless_;  // window-less viewers not yet closed
    std::optional<std::chrono::steady_clock::time_point> lastSessionEnd_;
    std::shared_ptr<FileNotifier> notifier_;
    std::set<uint32_t> notifiedStart_;  // host transfers whose start was notified
    std::unique_ptr<SingleInstance> instance_;
    std::shared_ptr<SystemUpdatePlatform> updatePlatform_;
    std::shared_ptr<Updater> updater_;
    std::shared_ptr<Updater> testUpdater_;
    MainQueue* updateQueue_ = nullptr;  // the main loop unless a test gave its own
    uint64_t upToDateShown_ = 0;  // cancels the pending return of upToDate to idle
    std::shared_ptr<ViewerTestRun> testRun_;
    std::unique_ptr<FileTestReport> fileReport_;
    uint64_t fileObserver_ = 0;
    int fileTestPending_ = 0;
    std::set<uint32_t> fileTestIds_;
    uint64_t fileTestClipToken_ = 0;
    std::shared_ptr<HostClipboardWatcher> clipboardWatcher_;
    // Qt's own texts in Vietnamese, installed on the application for the run.
    std::unique_ptr<QTranslator> qtTexts_;
    // The main window and the tray item of an interactive run, made at the first showMainWindow.
    std::unique_ptr<MainWindowController> mainWindow_;
    std::unique_ptr<StatusItemController> statusItem_;
};

}  // namespace pelix
