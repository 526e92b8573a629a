// The application's side of self-update: starting the updater with its settings, showing its
// state in the model and the status item, and installing at once when the user asks.
#include "app/app_delegate.h"

#include "app/update_notice.h"
#include "core/support/app_bundle.h"
#include "core/support/log.h"
#include "core/support/output_lines.h"
#include "core/support/version.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "update/bundle_installer.h"
#include "update/update_signing.h"
#include "update/version_rules.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <utility>

// The process environment, a null-terminated array of NAME=value strings, which POSIX leaves to
// the program to declare.
extern char** environ;

namespace pelix {

using namespace std::chrono_literals;

void AppDelegate::startUpdater() {
    // A completed self-update is reported once: the record is removed at the first start after it.
    auto lastUpdatedFrom = UserDefaults::string("updatedFrom");
    if (lastUpdatedFrom) UserDefaults::remove("updatedFrom");
    const std::string running = appVersion();
    // The record is already removed at this point, so one that doesn't name an older version than
    // the running one is dropped without a report.
    if (lastUpdatedFrom && VersionRules::isNewer(running, *lastUpdatedFrom)) {
        model_.setUpdatedFrom(*lastUpdatedFrom);
        Log::info("Tự cập nhật: đang chạy bản mới " + escapeControl(running) + " (trước là " +
                  escapeControl(*lastUpdatedFrom) + ")");
        print("UPDATED " + *lastUpdatedFrom + " -> " + running);
    }

    if (testUpdater_) {
        // The injected updater moves into updater_ and leaves testUpdater_ null. It skips the
        // bundle, environment and platform set-up below.
        adoptUpdater(std::exchange(testUpdater_, nullptr), std::nullopt);
        return;
    }
    const char* test = std::getenv("PLXR_UPDATE_TEST");
    bool updateTest = test && std::string(test) == "1";
    const auto& bundle = AppBundle::running();
    // Without a bundle there is nothing to replace, and a scripted run updates only when
    // PLXR_UPDATE_TEST is "1". No updater will report in these cases, so the launch check is ended
    // here.
    if (!bundle || (scripted_ && !updateTest)) {
        model_.setLaunchCheck(false);
        return;
    }
    BundleInstaller::removeLeftovers(bundle->path);

    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". An entry without '=' is
        // skipped, and of two entries with the same name emplace keeps the first.
        size_t equals = text.find('=');
        if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    std::optional<std::filesystem::path> testAuthority;
    if (auto it = environment.find("PLXR_UPDATE_TEST_CA"); it != environment.end() && !it->second.empty()) {
        testAuthority = it->second;
    }
    updatePlatform_ = std::make_shared<SystemUpdatePlatform>("PelixRemote/" + running, testAuthority,
                                                             paths::cacheDir() / "update",
                                                             UpdateSigning::builtInPublicKey());
    Updater::Settings settings;
    settings.feedURL = Updater::feedAddress(environment, UserDefaults::string("updateURL"), Updater::builtInFeedURL());
    settings.bundle = bundle->path;
    settings.runningVersion = running;
    const auto& arguments = launchArguments();
    // The first argument is the program itself and isn't passed on. The check for an empty list
    // keeps begin() + 1 valid.
    if (!arguments.empty()) settings.arguments.assign(arguments.begin() + 1, arguments.end());
    // Copied, not moved: the delay is still looked up in `environment` below.
    settings.environment = environment;
    std::optional<std::string> delay;
    if (auto it = environment.find("PLXR_UPDATE_DELAY"); it != environment.end()) delay = it->second;

    adoptUpdater(std::make_shared<Updater>(*loop_, updatePlatform_, [] { return std::chrono::steady_clock::now(); },
                                           std::move(settings)),
                 delay);
}

void AppDelegate::setUpdaterForTest(std::shared_ptr<Updater> updater, MainQueue& queue) {
    testUpdater_ = std::move(updater);
    updateQueue_ = &queue;
}

// Wires the updater to this delegate and starts it. The delegate owns the updater, so the
// callbacks hold the delegate weakly; a strong reference would form a cycle and keep both alive.
void AppDelegate::adoptUpdater(std::shared_ptr<Updater> updater, const std::optional<std::string>& firstCheckDelay) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // An upper bound on the launch check: the flag is cleared after 45 seconds even if the updater
    // has reported no result by then.
    updateQueue().postAfter(45s, [weak] {
        if (auto self = weak.lock()) self->model_.setLaunchCheck(false);
    });
    updater->isBusy = [weak] {
        auto self = weak.lock();
        // Once the delegate is gone the answer is "busy", since nobody can tell any longer whether
        // a session is open.
        return !self || self->updateBusy();
    };
    updater->onState = [weak](const UpdateState& state) {
        if (auto self = weak.lock()) self->showUpdateState(state);
    };
    updater->terminate = [weak] {
        if (auto self = weak.lock()) self->loop_->quit(0);
    };
    updater_ = std::move(updater);
    // Started last, so that the callbacks are in place before the first state is reported.
    updater_->start(VersionRules::firstCheckDelay(firstCheckDelay));
}

// The queue given to setUpdaterForTest if there is one, else the main loop. Only a pointer is
// kept, so that queue must outlive its use here.
MainQueue& AppDelegate::updateQueue() { return updateQueue_ ? *updateQueue_ : *loop_; }

void AppDelegate::stopUpdater() {
    // The work queue is stopped here, on the main thread, before the last references go.
    if (updatePlatform_) updatePlatform_->shutdown();
    updater_.reset();
    updatePlatform_.reset();
}

// Hands over incoming, viewer and headless sessions, a connection attempt in progress, and the
// time the last session ended. Updater::sessionsBusy makes the decision from these.
bool AppDelegate::updateBusy() const {
    return Updater::sessionsBusy(hostSession_ != nullptr, viewers_.size() + openHeadless_.size(), model_.connecting(),
                                 lastSessionEnd_, std::chrono::steady_clock::now());
}

void AppDelegate::showUpdateState(const UpdateState& state) {
    using Kind = UpdateState::Kind;
    // Once a newer version is on its way, the notice about the last completed update gives way to
    // it.
    if (state.kind == Kind::downloading || state.kind == Kind::ready || state.kind == Kind::installing) {
        model_.setUpdatedFrom(std::nullopt);
    }
    model_.setUpdate(state);
    // Any state other than ready clears the version, so the viewer windows don't go on announcing
    // an update that no longer waits.
    UpdateNotice::readyVersion =
        state.kind == Kind::ready ? std::optional<std::string>(state.payload) : std::nullopt;
    if (state.kind == Kind::failed || state.kind == Kind::idle || state.kind == Kind::upToDate) {
        model_.setLaunchCheck(false);
    }
    // Each state takes a new number, which cancels older timers. If upToDate arrives as number 5
    // and again three seconds later as 6, the first timer finds 6 and does nothing; the second
    // clears the message eight seconds after its own report.
    uint64_t shown = ++upToDateShown_;
    if (state.kind == Kind::upToDate) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        updateQueue().postAfter(8s, [weak, shown] {
            auto self = weak.lock();
            if (!self || self->upToDateShown_ != shown) return;
            // Goes straight to the model, not through showUpdateState, so a scripted run prints no
            // UPDATE line for it.
            if (self->model_.update().kind == Kind::upToDate) self->model_.setUpdate(UpdateState::idle());
        });
    }
    // The state's text already escapes its quotes and backslashes.
    if (scripted_) printLine("UPDATE " + state.text(), false);
}

void AppDelegate::installUpdateNow() {
    if (!updater_ || model_.update().kind != UpdateState::Kind::ready) return;
    // Copied because the question below runs an event loop of its own, in which the model's state
    // can change.
    const std::string version = model_.update().payload;
    bool sessionsOpen = hostSession_ != nullptr || !viewers_.empty() || !openHeadless_.empty();
    auto delay = 0ms;
    if (sessionsOpen) {
        QMessageBox box(QMessageBox::Question, "Pelix Remote", QString::fromStdString("Cài bản mới " + version + " ngay?"));
        box.setInformativeText("Các phiên điều khiển đang mở sẽ ngắt khoảng 30 giây trong lúc app cài và tự mở lại. "
                               "Mã máy, mật khẩu giữ nguyên, nối lại như cũ.");
        auto* install = box.addButton("Cài ngay", QMessageBox::AcceptRole);
        box.addButton("Để sau", QMessageBox::RejectRole);
        box.setDefaultButton(install);
        // Asked from the tray, the question comes to the front of whatever else is open.
        QTimer::singleShot(0, &box, [&box] {
            box.raise();
            box.activateWindow();
        });
        box.exec();
        // Any other way out of the question, closing the window included, counts as "later".
        if (box.clickedButton() != static_cast<QAbstractButton*>(install)) return;
        if (engine_) engine_->closeAll("Máy kia đang cập nhật Pelix Remote, nối lại sau ít giây");
        // The sessions were just told to close. Without this wait the install request would be
        // queued right behind that.
        delay = 400ms;
    }
    Log::info("Tự cập nhật: người dùng bấm Cài ngay bản " + escapeControl(version));
    // Held weakly because stopUpdater may release the updater before the delay has passed; the
    // request then does nothing.
    std::weak_ptr<Updater> weak = updater_;
    updateQueue().postAfter(delay, [weak] {
        if (auto updater = weak.lock()) updater->installIfIdle(true);
    });
}

}  // namespace pelix
