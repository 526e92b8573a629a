#pragma once

#include "core/config/app_config.h"
#include "core/session/server_link.h"
#include "transfer/file_transfer_info.h"
#include "update/update_state.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

using WallTime = std::chrono::system_clock::time_point;

// One finished incoming transfer as the menu and the main window list it.
struct ReceivedFiles {
    uint32_t id = 0;  // the transfer id
    std::string title;
    std::vector<std::filesystem::path> urls;  // the saved items
    uint64_t bytes = 0;
    std::string from;  // the sender's machine code, grouped
    WallTime at;

    bool operator==(const ReceivedFiles&) const = default;
};

// The observable state that the windows and the tray menu show. Every setter assigns and then
// emits the property's change signal, also when the value is the same (views just redraw). Lives
// on the main thread and is changed only there, by the application delegate; views read it and
// give every command through `actions`, never to the engine themselves.
class AppModel : public QObject {
    Q_OBJECT

public:
    // The user's commands, filled in once by the application delegate before any view exists.
    // Until then every entry does nothing.
    struct Actions {
        std::function<void()> connect = [] {};
        std::function<void()> cancel = [] {};
        std::function<void()> regenerate = [] {};
        std::function<void()> disconnectIncoming = [] {};
        std::function<void()> requestScreen = [] {};
        std::function<void()> requestAccessibility = [] {};
        std::function<void(bool)> setLaunchAtLogin = [](bool) {};
        std::function<void(bool)> setKeepAwake = [](bool) {};
        std::function<void(const KnownHost&)> pickRecent = [](const KnownHost&) {};
        std::function<void(const KnownHost&)> forgetRecent = [](const KnownHost&) {};
        std::function<void()> checkUpdates = [] {};
        std::function<void(uint32_t)> cancelTransfer = [](uint32_t) {};
        std::function<void(const std::vector<std::filesystem::path>&)> revealReceived =
            [](const std::vector<std::filesystem::path>&) {};
        std::function<void()> openReceivedFolder = [] {};
        std::function<void()> installUpdateNow = [] {};
    };

    // At most this many received transfers are listed, newest first.
    static constexpr size_t kMaxReceived = 10;

    explicit AppModel(QObject* parent = nullptr) : QObject(parent) {}

    const std::string& deviceId() const { return deviceId_; }
    const std::string& password() const { return password_; }
    const ServerLink::Status& serverState() const { return serverState_; }
    bool hasScreen() const { return hasScreen_; }
    bool hasAccessibility() const { return hasAccessibility_; }
    const std::optional<std::string>& controlledBy() const { return controlledBy_; }
    const std::optional<WallTime>& controlledSince() const { return controlledSince_; }
    const std::string& targetId() const { return targetId_; }
    const std::string& targetPassword() const { return targetPassword_; }
    bool rememberPassword() const { return rememberPassword_; }
    bool connecting() const { return connecting_; }
    const std::string& statusText() const { return statusText_; }
    bool statusIsError() const { return statusIsError_; }
    const std::vector<KnownHost>& recent() const { return recent_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    bool keepAwake() const { return keepAwake_; }
    const UpdateState& update() const { return update_; }
    const std::optional<std::string>& updatedFrom() const { return updatedFrom_; }
    bool launchCheck() const { return launchCheck_; }
    // The transfers of the session in which this machine is being controlled that have not ended,
    // in the order of their first report.
    const std::vector<FileTransferInfo>& hostTransfers() const { return hostTransfers_; }
    // Finished incoming transfers, newest first, at most kMaxReceived.
    const std::vector<ReceivedFiles>& received() const { return received_; }
    // What the tray's being-controlled badge adds about the running host transfer ("nhận tệp 42%"),
    // none while no transfer runs or no one controls this machine.
    const std::optional<std::string>& badgeDetail() const { return badgeDetail_; }

    void setDeviceId(std::string v) { deviceId_ = std::move(v); emit deviceIdChanged(); }
    void setPassword(std::string v) { password_ = std::move(v); emit passwordChanged(); }
    void setServerState(ServerLink::Status v) { serverState_ = v; emit serverStateChanged(); }
    void setHasScreen(bool v) { hasScreen_ = v; emit hasScreenChanged(); }
    void setHasAccessibility(bool v) { hasAccessibility_ = v; emit hasAccessibilityChanged(); }
    void setControlledBy(std::optional<std::string> v) { controlledBy_ = std::move(v); emit controlledByChanged(); }
    void setControlledSince(std::optional<WallTime> v) { controlledSince_ = v; emit controlledSinceChanged(); }
    void setTargetId(std::string v) { targetId_ = std::move(v); emit targetIdChanged(); }
    void setTargetPassword(std::string v) { targetPassword_ = std::move(v); emit targetPasswordChanged(); }
    void setRememberPassword(bool v) { rememberPassword_ = v; emit rememberPasswordChanged(); }
    void setConnecting(bool v) { connecting_ = v; emit connectingChanged(); }
    void setStatusText(std::string v) { statusText_ = std::move(v); emit statusTextChanged(); }
    void setStatusIsError(bool v) { statusIsError_ = v; emit statusIsErrorChanged(); }
    void setRecent(std::vector<KnownHost> v) { recent_ = std::move(v); emit recentChanged(); }
    void setLaunchAtLogin(bool v) { launchAtLogin_ = v; emit launchAtLoginChanged(); }
    void setKeepAwake(bool v) { keepAwake_ = v; emit keepAwakeChanged(); }
    void setUpdate(UpdateState v);
    void setUpdatedFrom(std::optional<std::string> v) { updatedFrom_ = std::move(v); emit updatedFromChanged(); }
    void setLaunchCheck(bool v);
    void setHostTransfers(std::vector<FileTransferInfo> v) { hostTransfers_ = std::move(v); emit hostTransfersChanged(); }
    void setReceived(std::vector<ReceivedFiles> v) { received_ = std::move(v); emit receivedChanged(); }
    void setBadgeDetail(std::optional<std::string> v) { badgeDetail_ = std::move(v); emit badgeDetailChanged(); }

    // The text that holds back new outgoing sessions while an update is under way or the check
    // at launch still runs; none when connecting is allowed.
    std::optional<std::string> updateGate() const;

    Actions actions;

signals:
    void deviceIdChanged();
    void passwordChanged();
    void serverStateChanged();
    void hasScreenChanged();
    void hasAccessibilityChanged();
    void controlledByChanged();
    void controlledSinceChanged();
    void targetIdChanged();
    void targetPasswordChanged();
    void rememberPasswordChanged();
    void connectingChanged();
    void statusTextChanged();
    void statusIsErrorChanged();
    void recentChanged();
    void launchAtLoginChanged();
    void keepAwakeChanged();
    void updateChanged();
    void updatedFromChanged();
    void launchCheckChanged();
    void hostTransfersChanged();
    void receivedChanged();
    void badgeDetailChanged();
    // updateGate's text changed (through update or launchCheck).
    void updateGateChanged();

private:
    std::string deviceId_ = "— — —";
    std::string password_;
    ServerLink::Status serverState_ = ServerLink::Status::connecting();
    bool hasScreen_ = false;
    bool hasAccessibility_ = false;
    std::optional<std::string> controlledBy_;
    std::optional<WallTime> controlledSince_;
    std::string targetId_;
    std::string targetPassword_;
    bool rememberPassword_ = true;
    bool connecting_ = false;
    std::string statusText_;
    bool statusIsError_ = false;
    std::vector<KnownHost> recent_;
    bool launchAtLogin_ = false;
    bool keepAwake_ = false;
    UpdateState update_;
    std::optional<std::string> updatedFrom_;
    bool launchCheck_ = true;
    std::vector<FileTransferInfo> hostTransfers_;
    std::vector<ReceivedFiles> received_;
    std::optional<std::string> badgeDetail_;
};

// What the connect form asks for: a status text (with whether it is an error) and no connection,
// nothing at all, or a connection to `code` with `password`.
struct ConnectRequest {
    std::optional<std::string> statusText;
    bool statusIsError = false;
    std::optional<uint32_t> code;
    std::string password;
};

// Checks the connect form in the order the user meets the problems: an update gate first, then the
// machine code (exactly nine digits, anything else in the text ignored), then the password (outer
// white space removed, lower case; empty asks for nothing, without a message).
ConnectRequest checkConnectForm(const std::optional<std::string>& gate, const std::string& targetId,
                                const std::string& targetPassword);

}  // namespace pelix
