#pragma once

#include "app/app_model.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace pelix {

// The tray item: the display symbol while idle, a square red badge while a viewer controls this
// machine (the tool tip names the viewer), and a menu rebuilt from the model every time it opens
// (left or right click), so its texts are current at that moment. Names from outside are shown
// as they stand.
//
// The owner sets the callbacks once; until then they do nothing. Main thread only; one instance
// for the life of an interactive run.
class StatusItemController : public QObject {
    Q_OBJECT
public:
    explicit StatusItemController(AppModel& model, QObject* parent = nullptr);
    ~StatusItemController() override;

    std::function<void()> onOpen = [] {};
    std::function<void()> onDisconnect = [] {};
    std::function<void()> onCheckUpdates = [] {};
    std::function<void()> onInstallNow = [] {};
    std::function<void(uint32_t)> onCancelTransfer = [](uint32_t) {};
    std::function<void(const std::vector<std::filesystem::path>&)> onReveal = [](const std::vector<std::filesystem::path>&) {};
    std::function<void()> onOpenReceivedFolder = [] {};
    std::function<void()> onQuit = [] {};

    void showIdle();
    // The being-controlled look for `by`, or the idle look without one.
    void setControlled(const std::optional<std::string>& by, const std::optional<std::string>& detail);

    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    // Rebuilds the menu from the model, as opening it does.
    void rebuildMenu();

private:
    void addFileItems();

    AppModel& model_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::map<int, std::vector<std::filesystem::path>> revealTargets_;
    std::map<int, uint32_t> cancelTargets_;
};

}  // namespace pelix
