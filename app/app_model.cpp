/*
 * Derives the text that holds back new outgoing sessions from the update state and launch check,
 * and turns the connect form into a request. Both setters emit their own signal first, then
 * updateGateChanged if that text differs. checkConnectForm gets the gate as an argument and reads
 * no model state.
 */
#include "app/app_model.h"

#include "core/wire/device_id.h"

#include <QString>

namespace pelix {

void AppModel::setUpdate(UpdateState v) {
    // Taken before the assignment because updateGate reads update_: with launchCheck_ false, idle
    // to downloading stays nullopt and emits no gate change, but downloading to ready does.
    auto gate = updateGate();
    update_ = std::move(v);
    emit updateChanged();
    if (updateGate() != gate) emit updateGateChanged();
}

void AppModel::setLaunchCheck(bool v) {
    auto gate = updateGate();
    launchCheck_ = v;
    emit launchCheckChanged();
    if (updateGate() != gate) emit updateGateChanged();
}

std::optional<std::string> AppModel::updateGate() const {
    using Kind = UpdateState::Kind;
    switch (update_.kind) {
    case Kind::idle:
    case Kind::checking:
        if (launchCheck_) return "Đang kiểm tra bản mới trước khi dùng…";
        return std::nullopt;
    case Kind::downloading:
        // Downloading blocks only during the launch check; ready and installing block regardless.
        if (launchCheck_) return "Đang tải bản mới " + update_.payload + "…";
        return std::nullopt;
    case Kind::ready:
        return "Có bản mới " + update_.payload + ": cài xong mới mở phiên điều khiển mới được.";
    case Kind::installing:
        return "Đang cài bản mới " + update_.payload + ", app sẽ tự mở lại…";
    case Kind::upToDate:
    case Kind::failed:
        return std::nullopt;
    }
    return std::nullopt;
}

ConnectRequest checkConnectForm(const std::optional<std::string>& gate, const std::string& targetId,
                                const std::string& targetPassword) {
    ConnectRequest request;
    if (gate) {
        // statusIsError stays false, so the gate shows as a notice.
        request.statusText = *gate;
        return request;
    }
    auto code = parseDeviceId(targetId);
    if (!code) {
        request.statusText = "Mã máy gồm 9 chữ số.";
        request.statusIsError = true;
        return request;
    }
    // Unicode white space and line breaks around it go, as a user pastes them; case never counts.
    const QString password = QString::fromStdString(targetPassword).trimmed().toLower();
    // A password of only spaces is empty here; code is still unset, so a request with a code
    // always has a password.
    if (password.isEmpty()) return request;
    request.code = code;
    request.password = password.toStdString();
    return request;
}

}  // namespace pelix
