#pragma once

#include "app/app_model.h"
#include "app/viewer_test_run.h"
#include "core/config_store.h"
#include "core/engine.h"
#include "core/engine_delegate.h"
#include "core/options.h"
#include "platform/clipboard.h"
#include "platform/main_loop.h"
#include "update/system_update_platform.h"
#include "update/updater.h"
#include "transfer/file_test_report.h"
#include "transfer/file_transfer_hub.h"
#include "transfer/host_clipboard_watcher.h"

#include <map>
#include <memory>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

namespace pelix {

class ViewerClient;
class ViewerWindowController;

// The application: owns the configuration store and the engine, is the engine's delegate and, in
// scripted runs ("--connect", "--seconds", "--print-credentials", "--background", "--headless"),
// prints one standard-output line per event for test harnesses. Everything runs on the main
// thread. Must be owned by a std::shared_ptr: the engine and the timers hold it weakly.
class AppDelegate : public EngineDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    explicit AppDelegate(Options options) : options_(std::move(options)) {}

    // Runs the application until it quits; returns the process's exit code.
    int run(int argc, char** argv);

    static bool isScripted(const Options& options);

    void engineServerStatus(Engine&, ServerLink::Status status) override;
    void engineConnectProgress(Engine&, const std::string& text) override;
    void engineConnectFailed(Engine&, const std::string& text) override;
    void engineViewerConnected(Engine&, const std::shared_ptr<PeerSession>& session) override;
    void engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& session) override;
    void engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>& session, const std::string& reason) override;

    // The updater's half of the shell: every state the updater publishes, and the user's
    // install-now operation.
    void showUpdateState(const UpdateState& state);
    void installUpdateNow();

private:
    // Start-up once the event loop exists; returns an exit code when the run cannot start.
    std::optional<int> start();
    void finishTestRun();
    // Opens, keeps and shows the window of an established viewer session.
    void openViewerWindow(const std::shared_ptr<PeerSession>& session, const std::shared_ptr<ViewerClient>& client);
    void print(const std::string& line) const;
    void startUpdater();
    bool updateBusy() const;
    void stopUpdater();
    // Every change of every transfer, on the main thread.
    void fileTransferChanged(const FileTransferHub::Change& change);
    // The viewer's file test of "--test-send-file": one push per group once the host announced
    // file support; the run ends when every test transfer has ended.
    void startFileTest(const std::shared_ptr<PeerSession>& session);
    void sendFileTestGroups(const std::shared_ptr<FileTransferHub>& hub, double waited);
    // "--test-pull": pulls the host's first non-empty announcement.
    void pullFileTest(const std::shared_ptr<FileTransferHub>& hub, const RemoteClipboardInfo& info);

    Options options_;
    bool scripted_ = false;
    MainLoop* loop_ = nullptr;
    std::unique_ptr<ConfigStore> store_;
    std::unique_ptr<Clipboard> clipboard_;
    std::shared_ptr<Engine> engine_;
    std::optional<uint32_t> pendingAutoConnect_;
    std::shared_ptr<PeerSession> hostSession_;
    // The open viewer windows by session, until the window closes or the session ends.
    std::map<const PeerSession*, std::shared_ptr<ViewerWindowController>> viewers_;
    std::set<std::shared_ptr<PeerSession>> openHeadless_;  // window-less viewers not yet closed
    bool connecting_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastSessionEnd_;

    AppModel model_;
    std::shared_ptr<SystemUpdatePlatform> updatePlatform_;
    std::shared_ptr<Updater> updater_;
    uint64_t upToDateShown_ = 0;  // cancels the pending return of upToDate to idle
    std::shared_ptr<ViewerTestRun> testRun_;
    std::unique_ptr<FileTestReport> fileReport_;
    uint64_t fileObserver_ = 0;
    int fileTestPending_ = 0;
    std::set<uint32_t> fileTestIds_;
    uint64_t fileTestClipToken_ = 0;
    std::unique_ptr<ClipboardFiles> clipboardFiles_;
    std::shared_ptr<HostClipboardWatcher> clipboardWatcher_;
};

}  // namespace pelix
