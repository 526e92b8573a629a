#pragma once

#include "update/update_state.h"

#include <QObject>

#include <optional>
#include <string>

namespace pelix {

// What the views and the status item show, changed only on the main thread by the application
// delegate. Each property has its own change signal, emitted only when the value changed.
class AppModel : public QObject {
    Q_OBJECT

public:
    explicit AppModel(QObject* parent = nullptr) : QObject(parent) {}

    const UpdateState& update() const { return update_; }
    void setUpdate(const UpdateState& value);

    // The version that ran before a self-update that has just completed.
    const std::optional<std::string>& updatedFrom() const { return updatedFrom_; }
    void setUpdatedFrom(const std::optional<std::string>& value);

    // True from start until the first update check at launch has an answer (or gave up).
    bool launchCheck() const { return launchCheck_; }
    void setLaunchCheck(bool value);

    // Why no new outgoing session may start now because of the self-update, or none.
    std::optional<std::string> updateGate() const;

signals:
    void updateChanged();
    void updatedFromChanged();
    void launchCheckChanged();
    void updateGateChanged();

private:
    UpdateState update_;
    std::optional<std::string> updatedFrom_;
    bool launchCheck_ = true;
};

// The version of a verified update that waits to be installed, for the viewer window's notice.
// Main thread only.
struct UpdateNotice {
    static inline std::optional<std::string> readyVersion;
};

}  // namespace pelix
