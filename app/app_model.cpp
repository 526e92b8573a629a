#include "app/app_model.h"

namespace pelix {

void AppModel::setUpdate(const UpdateState& value) {
    if (update_ == value) return;
    auto gate = updateGate();
    update_ = value;
    emit updateChanged();
    if (updateGate() != gate) emit updateGateChanged();
}

void AppModel::setUpdatedFrom(const std::optional<std::string>& value) {
    if (updatedFrom_ == value) return;
    updatedFrom_ = value;
    emit updatedFromChanged();
}

void AppModel::setLaunchCheck(bool value) {
    if (launchCheck_ == value) return;
    auto gate = updateGate();
    launchCheck_ = value;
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
            if (launchCheck_) return "Đang tải bản mới " + update_.payload + "…";
            return std::nullopt;
        case Kind::ready: return "Có bản mới " + update_.payload + ": cài xong mới mở phiên điều khiển mới được.";
        case Kind::installing: return "Đang cài bản mới " + update_.payload + ", app sẽ tự mở lại…";
        case Kind::upToDate:
        case Kind::failed: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace pelix
