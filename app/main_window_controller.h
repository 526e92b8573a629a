#pragma once

#include "app/app_model.h"
#include "app/ui/host_cards.h"
#include "app/ui/update_area.h"
#include "transfer/file_transfer_info.h"
#include "update/update_state.h"

#include <QObject>
#include <QWidget>

#include <functional>

#include <memory>
#include <optional>
#include <vector>

namespace pelix {

namespace ui {
class MainWindow;
}

// The button title of the update area while the updater is busy, or none.
std::optional<QString> updateBusyTitle(const UpdateState& state);
// The status line of the update area, or none.
std::optional<ui::UpdateLine> updateStatusLine(const UpdateState& state, const std::optional<std::string>& updatedFrom);

// The red card's transfer row: the first transfer that has not ended, in the model's order.
std::optional<ui::HostTransferRow> hostTransferRow(const std::vector<FileTransferInfo>& transfers);

// Keeps the main window in step with the model: every change of a property the window shows
// redraws its part, and every click, edit and menu command goes to the model's actions. Creates
// the window on first show and keeps it for its own life; closing the window only hides it.
// Main thread only.
class MainWindowController : public QObject {
    Q_OBJECT
public:
    // `trayShown` tells whether the tray item shows now (see MainWindow::putAway); `otherWindows`
    // gives the open viewer windows (see MainWindow::otherWindows).
    explicit MainWindowController(AppModel& model, std::function<bool()> trayShown = {},
                                  std::function<std::vector<QWidget*>()> otherWindows = {}, QObject* parent = nullptr);
    ~MainWindowController() override;

    // Shows the one main window, creating it the first time centred on the screen, and brings it
    // to the front.
    void show();
    ui::MainWindow* window() const { return window_.get(); }

signals:
    void quitRequested();

private:
    void build();
    void showCredentials();
    void showControlled();
    void showUpdate();
    void showReceived();
    void showForm();

    AppModel& model_;
    std::function<bool()> trayShown_;
    std::function<std::vector<QWidget*>()> otherWindows_;
    std::unique_ptr<ui::MainWindow> window_;
};

}  // namespace pelix
