// The user's commands: what AppModel::Actions does.
#include "app/app_delegate.h"

#include "core/session/peer_session.h"
#include "core/support/log.h"
#include "core/wire/device_id.h"
#include "platform/paths.h"

#include <algorithm>

namespace pelix {

// Fills the model from one snapshot of the stored settings, so the values shown belong together.
// Keep-awake is only displayed here; the power assertion itself is taken in setKeepAwake.
void AppDelegate::configureModel() {
    const AppConfig config = store_->snapshot();
    model_.setDeviceId(formatDeviceId(config.deviceId));
    model_.setPassword(config.password);
    model_.setKeepAwake(config.keepAwake.value_or(false));
    // Read from the system's login item, not from the stored settings; without a login item it
    // shows as off.
    model_.setLaunchAtLogin(desktop_.loginItem && desktop_.loginItem->enabled());
    model_.setRecent(config.knownHosts);
    model_.actions = makeActions();
}

AppModel::Actions AppDelegate::makeActions() {
    // Every command holds the delegate weakly and does nothing once it is gone.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Turns a step that takes the delegate first into a callable with the step's remaining
    // parameters. The arguments reach the step as lvalues, so a step must take them by value or
    // const reference.
    auto with = [weak](auto step) {
        return [weak, step](auto&&... args) {
            if (auto self = weak.lock()) step(*self, args...);
        };
    };
    AppModel::Actions a;
    a.connect = with([](AppDelegate& d) { d.connectFromUI(); });
    a.cancel = with([](AppDelegate& d) { d.cancelConnect(); });
    a.regenerate = with([](AppDelegate& d) { d.regenerate(); });
    a.disconnectIncoming = with([](AppDelegate& d) { d.disconnectIncoming(); });
    // X11 asks nobody: a request is a fresh look.
    a.requestScreen = with([](AppDelegate& d) { d.refreshPermissions(); });
    a.requestAccessibility = with([](AppDelegate& d) { d.refreshPermissions(); });
    a.setLaunchAtLogin = with([](AppDelegate& d, bool on) { d.setLaunchAtLogin(on); });
    // The second argument makes this a choice to remember: it is written to the stored settings as
    // well as applied.
    a.setKeepAwake = with([](AppDelegate& d, bool on) { d.setKeepAwake(on, true); });
    a.pickRecent = with([](AppDelegate& d, const KnownHost& host) { d.pickRecent(host); });
    a.forgetRecent = with([](AppDelegate& d, const KnownHost& host) { d.forgetRecent(host); });
    a.checkUpdates = with([](AppDelegate& d) { d.checkUpdates(); });
    a.cancelTransfer = with([](AppDelegate& d, uint32_t id) { d.cancelTransfer(id); });
    a.revealReceived = with([](AppDelegate& d, const std::vector<std::filesystem::path>& items) { d.revealReceived(items); });
    a.openReceivedFolder = with([](AppDelegate& d) { d.openReceivedFolder(); });
    a.installUpdateNow = with([](AppDelegate& d) { d.installUpdateNow(); });
    return a;
}

void AppDelegate::connectFromUI() {
    ConnectRequest request = checkConnectForm(model_.updateGate(), model_.targetId(), model_.targetPassword());
    // A status text from the form check ends the attempt, whether or not it is an error.
    if (request.statusText) {
        model_.setStatusText(*request.statusText);
        model_.setStatusIsError(request.statusIsError);
        return;
    }
    if (!request.code || !engine_) return;
    // The model is switched to connecting before the engine is called, so these lines can't
    // overwrite anything the engine reports during the call.
    model_.setConnecting(true);
    model_.setStatusIsError(false);
    model_.setStatusText("Đang kết nối…");
    engine_->connect(*request.code, request.password, model_.rememberPassword());
}

void AppDelegate::cancelConnect() {
    if (engine_) engine_->cancelConnect();
    // Reset at once without waiting for the engine to confirm, and also when there is no engine.
    model_.setConnecting(false);
    model_.setStatusText("");
}

void AppDelegate::regenerate() {
    if (!engine_) return;
    engine_->regeneratePassword();
    // Read back from the store after the engine's change, so the model shows the password that is
    // stored.
    model_.setPassword(store_->config([](AppConfig& c) { return c.password; }));
}

void AppDelegate::disconnectIncoming() {
    // The task holds its own reference, so the session stays alive until the engine's queue runs
    // it, even if hostSession_ is cleared meanwhile.
    if (!hostSession_) return;
    // The model and the tray follow when the engine reports the session closed.
    std::shared_ptr<PeerSession> session = hostSession_;
    Engine::queue().post([session] { session->close("Người ngồi tại máy đã ngắt", true); });
}

void AppDelegate::setLaunchAtLogin(bool on) {
    if (!desktop_.loginItem) return;
    try {
        desktop_.loginItem->setEnabled(on);
    } catch (const std::exception& e) {
        model_.setStatusText(std::string("Không đổi được \"Mở cùng máy\": ") + e.what());
        model_.setStatusIsError(true);
    }
    // Asks the login item again instead of trusting `on`: after a failed change the switch returns
    // to the real state.
    model_.setLaunchAtLogin(desktop_.loginItem->enabled());
}

void AppDelegate::setKeepAwake(bool on, bool remember) {
    // An id of 0 means no assertion is held. Taking one only then keeps a second "on" from
    // overwriting the id of the first, which could then never be released.
    if (on && keepAwakeAssertion_ == 0 && desktop_.power) {
        keepAwakeAssertion_ = desktop_.power->preventIdleSleep("Pelix Remote giữ máy thức để luôn điều khiển được");
    } else if (!on && keepAwakeAssertion_ != 0) {
        desktop_.power->release(keepAwakeAssertion_);
        keepAwakeAssertion_ = 0;
    }
    model_.setKeepAwake(on);
    // Without `remember` the change holds for this run and the stored choice stays as it was.
    if (!remember) return;
    store_->config([on](AppConfig& c) { c.keepAwake = on; });
    store_->save();
}

// A host with a remembered password is connected to at once; without one only the form is filled
// in and the user types the password.
void AppDelegate::pickRecent(const KnownHost& host) {
    model_.setTargetId(formatDeviceId(host.id));
    model_.setTargetPassword(host.password.value_or(""));
    if (!host.password) {
        model_.setRememberPassword(model_.rememberPassword());
        return;
    }
    // Set before connecting, because connectFromUI passes the model's value on to the engine.
    model_.setRememberPassword(true);
    connectFromUI();
}

void AppDelegate::forgetRecent(const KnownHost& host) {
    // Saving also takes the host's remembered password out of the credential store.
    auto hosts = store_->config([&](AppConfig& c) {
        std::erase_if(c.knownHosts, [&](const KnownHost& h) { return h.id == host.id; });
        return c.knownHosts;
    });
    store_->save();
    model_.setRecent(std::move(hosts));
}

void AppDelegate::checkUpdates() {
    if (updater_) {
        updater_->check(true);
    } else {
        // With no updater the failure takes the same path as an updater's report, so the model and
        // the scripted output both get it.
        showUpdateState(UpdateState::failed("Bản đang chạy không tự cập nhật được (không chạy từ gói .app)."));
    }
    showMainWindow();
}

void AppDelegate::cancelTransfer(uint32_t id) {
    // Returns at once; the hub reports the cancelled transfer like any other change.
    if (!hostSession_) return;
    // The session's file handler may be of another type; the cast then gives null and the request
    // is ignored.
    if (auto hub = std::dynamic_pointer_cast<FileTransferHub>(hostSession_->files)) hub->cancel(id);
}

void AppDelegate::revealReceived(const std::vector<std::filesystem::path>& items) {
    if (desktop_.fileManager) revealExistingItems(*desktop_.fileManager, items);
}

void AppDelegate::openReceivedFolder() {
    // While this machine is controlled, the folder the session's hub saves into.
    std::filesystem::path folder = receivedFolder();
    if (hostSession_) {
        if (auto hub = std::dynamic_pointer_cast<FileTransferHub>(hostSession_->files)) folder = hub->downloads();
    }
    if (desktop_.fileManager) showReceivedFolder(*desktop_.fileManager, folder);
}

// Expands a leading home sign by hand, as no shell has done it: "~/a/b" becomes a/b under the home
// folder, while "~name/a" is taken literally. Both characters of "~/" are cut, since appending a
// path that starts with a slash would replace the home folder.
std::filesystem::path AppDelegate::receivedFolder() const {
    if (!options_.downloadsDir) return paths::receivedFilesDir();
    const std::string& dir = *options_.downloadsDir;
    if (dir == "~") return paths::home();
    if (dir.starts_with("~/")) return paths::home() / dir.substr(2);
    return dir;
}

}  // namespace pelix
