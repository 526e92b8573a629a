#include "app/app_delegate.h"

#include "core/device_id.h"
#include "core/log.h"
#include "core/output_lines.h"
#include "platform/linux/qt_main_loop.h"
#include "platform/paths.h"

#include <QApplication>
#include <QMessageBox>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace pelix {

using namespace std::chrono_literals;

bool AppDelegate::isScripted(const Options& o) {
    return o.connectId.has_value() || o.seconds.has_value() || o.printCredentials || o.background || o.headless;
}

int AppDelegate::run(int argc, char** argv) {
    scripted_ = isScripted(options_);
    // A scripted run needs no screen: without a display it runs on Qt's offscreen platform.
    const char* display = std::getenv("DISPLAY");
    if (scripted_ && (!display || !*display) && !std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QtMainLoop loop;
    loop_ = &loop;
    quitOnTerminationSignals(loop);

    if (auto failed = start()) return *failed;
    int code = loop.run();

    // Quitting: every peer is told, and the goodbyes get a moment to leave.
    if (engine_) {
        engine_->closeAll("Máy kia đã thoát Pelix Remote");
        std::this_thread::sleep_for(150ms);
    }
    engine_.reset();
    return code;
}

std::optional<int> AppDelegate::start() {
    Log::verbose = options_.verbose;
    Log::setup(paths::logDir() / (options_.profile + ".log"));
    store_ = std::make_unique<ConfigStore>(options_.profile);

    try {
        engine_ = Engine::create(options_, *store_, *loop_);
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
    engine_->start();

    if (options_.printCredentials) {
        printLine(credentialsLine(*store_));
    }
    pendingAutoConnect_ = options_.connectId;
    if (options_.seconds) {
        // Held strongly: the end of the run must come even if nothing else refers to the delegate.
        auto self = shared_from_this();
        auto delay = std::chrono::duration<double>(std::max(0.0, *options_.seconds));
        loop_->postAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                         [self] { self->finishTestRun(); });
    }
    return std::nullopt;
}

void AppDelegate::print(const std::string& line) const {
    if (scripted_) printLine(line);
}

void AppDelegate::engineServerStatus(Engine& engine, ServerLink::Status status) {
    print("SERVER " + status.text());
    if (status.isOnline() && pendingAutoConnect_) {
        uint32_t target = *pendingAutoConnect_;
        pendingAutoConnect_.reset();
        engine.connect(target, options_.connectPassword.value_or(""), false);
    }
}

void AppDelegate::engineConnectProgress(Engine&, const std::string& text) { print("PROGRESS " + text); }

void AppDelegate::engineConnectFailed(Engine&, const std::string& text) {
    if (!scripted_) return;
    printLine("FAILED " + text);
    std::_Exit(2);
}

void AppDelegate::engineViewerConnected(Engine&, const std::shared_ptr<PeerSession>& session) {
    auto path = session->path();
    print("CONNECTED " + std::to_string(session->peerId) + " " + (path ? path->description() : "?"));
    if (options_.headless) headless_.push_back(session);
}

void AppDelegate::engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& session) {
    hostSession_ = session;
    print("HOST_SESSION " + std::to_string(session->peerId));
}

void AppDelegate::engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>& session, const std::string& reason) {
    if (session == hostSession_) hostSession_.reset();
    print("CLOSED " + reason);
}

void AppDelegate::finishTestRun() {
    // Statistics come with the viewer client; without samples the summary says so.
    printLine("SUMMARY no-frames");
    if (engine_) engine_->closeAll("Kết thúc kiểm thử");
    loop_->postAfter(300ms, [this] { loop_->quit(0); });
}

}  // namespace pelix
