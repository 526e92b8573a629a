/*
 * Binds the application model to the main window in both directions. The first show() runs
 * build(), which connects the model's change signals to the private show methods and the window's
 * signals to the model's setters and actions. Each private show method rereads its whole part from
 * the model instead of taking the changed value, so several signals can share one. Three free
 * functions turn update states and transfers into the texts and rows on display. The private show
 * methods use window_ unchecked, so build() must have created it first.
 */
#include "app/main_window_controller.h"

#include "app/ui/host_cards.h"
#include "app/ui/main_window.h"
#include "app/ui/recent_hosts.h"
#include "app/ui/remote_panel.h"
#include "app/ui/this_machine_panel.h"
#include "transfer/file_entry.h"
#include "transfer/transfer_text.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace pelix {

namespace {
// Decodes the bytes as UTF-8, so accented names and messages from the model stay intact.
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The default covers idle, upToDate, failed and ready, in which no work is under way.
std::optional<QString> updateBusyTitle(const UpdateState& state) {
    switch (state.kind) {
        case UpdateState::Kind::downloading: return QStringLiteral("Đang tải…");
        case UpdateState::Kind::installing: return QStringLiteral("Đang cài…");
        case UpdateState::Kind::checking: return QStringLiteral("Đang kiểm tra…");
        default: return std::nullopt;
    }
}

// The meaning of the payload depends on the kind: a version while downloading or installing, the
// whole message to show after a failure.
std::optional<ui::UpdateLine> updateStatusLine(const UpdateState& state, const std::optional<std::string>& updatedFrom) {
    using Tone = ui::UpdateLine::Tone;
    switch (state.kind) {
        case UpdateState::Kind::downloading: return ui::UpdateLine{Tone::working, "Đang tải bản " + q(state.payload) + "…"};
        case UpdateState::Kind::installing:
            return ui::UpdateLine{Tone::working, "Đang cài bản " + q(state.payload) + ", app sẽ tự mở lại…"};
        case UpdateState::Kind::checking: return ui::UpdateLine{Tone::working, "Đang kiểm tra bản mới…"};
        case UpdateState::Kind::upToDate: return ui::UpdateLine{Tone::success, "Đang dùng bản mới nhất."};
        case UpdateState::Kind::failed: return ui::UpdateLine{Tone::problem, q(state.payload)};
        // The note about a finished self-update appears only while idle; a check or any other
        // state takes its place.
        case UpdateState::Kind::idle:
            if (updatedFrom) return ui::UpdateLine{Tone::success, "Vừa tự cập nhật lên bản này (trước là " + q(*updatedFrom) + ")."};
            return std::nullopt;
        // No line here, because showUpdate gives the version to the update-ready card instead.
        case UpdateState::Kind::ready: return std::nullopt;
    }
    return std::nullopt;
}

// With an ended transfer followed by two running ones, the second entry is shown, and the third
// takes over once that one ends. An empty list, or one where all have ended, gives no row.
std::optional<ui::HostTransferRow> hostTransferRow(const std::vector<FileTransferInfo>& transfers) {
    auto active = std::find_if(transfers.begin(), transfers.end(), [](const FileTransferInfo& t) { return !t.phase.isFinal(); });
    if (active == transfers.end()) return std::nullopt;
    return ui::HostTransferRow{
        .id = active->id,
        .receiving = active->direction == FileTransferInfo::Direction::receive,
        .title = q(active->title),
        .size = q(formatBytes(active->totalBytes)),
        .percent = q(TransferText::percent(*active)),
        .fraction = ui::hostTransferFraction(active->doneBytes, active->totalBytes, false),
    };
}

// Only stores its arguments; no window exists until show(). The model is held by reference and
// must outlive the controller.
MainWindowController::MainWindowController(AppModel& model, std::function<bool()> trayShown,
                                           std::function<std::vector<QWidget*>()> otherWindows, QObject* parent)
    : QObject(parent), model_(model), trayShown_(std::move(trayShown)), otherWindows_(std::move(otherWindows)) {}

// Defined here because the header only forward-declares ui::MainWindow, and unique_ptr needs the
// complete type to delete it.
MainWindowController::~MainWindowController() = default;

void MainWindowController::show() {
    if (!window_) {
        build();
        // Centred once, at the size its content asks for (the window takes it as it is shown);
        // later shows keep where the user put it.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            // The size hint stands in for the real size, which is not settled before the first
            // show. A hint of 800 by 600 in a free area of 1920 by 1040 at the origin puts the
            // corner at (560, 220).
            QRect frame(QPoint(0, 0), window_->sizeHint());
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->showAndRaise();
}

// Runs once, while window_ is still null. A second run would connect the model's signals twice,
// and the lambdas below keep bare pointers to the panels of this one window.
void MainWindowController::build() {
    window_ = std::make_unique<ui::MainWindow>();
    window_->trayShown = trayShown_;
    window_->otherWindows = otherWindows_;
    ui::ThisMachinePanel* left = window_->thisMachine();
    ui::RemotePanel* right = window_->remote();
    AppModel* m = &model_;

    // Model → window.
    connect(m, &AppModel::deviceIdChanged, this, &MainWindowController::showCredentials);
    connect(m, &AppModel::passwordChanged, this, &MainWindowController::showCredentials);
    connect(m, &AppModel::serverStateChanged, this, [this, left] { left->setServerStatus(model_.serverState()); });
    // Named because it serves both signals and the first fill at the end of this method.
    auto permissions = [this, left] { left->setPermissions(model_.hasScreen(), model_.hasAccessibility()); };
    connect(m, &AppModel::hasScreenChanged, this, permissions);
    connect(m, &AppModel::hasAccessibilityChanged, this, permissions);
    // Who controls, since when and the transfers change through separate signals. Each one redraws
    // the whole card, so the order in which they arrive does not affect the final picture.
    connect(m, &AppModel::controlledByChanged, this, &MainWindowController::showControlled);
    connect(m, &AppModel::controlledSinceChanged, this, &MainWindowController::showControlled);
    connect(m, &AppModel::hostTransfersChanged, this, &MainWindowController::showControlled);
    connect(m, &AppModel::updateChanged, this, &MainWindowController::showUpdate);
    connect(m, &AppModel::updatedFromChanged, this, &MainWindowController::showUpdate);
    connect(m, &AppModel::launchCheckChanged, this, &MainWindowController::showUpdate);
    connect(m, &AppModel::receivedChanged, this, &MainWindowController::showReceived);
    // The braced list compiles only while these signals have the same signature, and so one
    // pointer type. A signal with other arguments needs its own connect.
    for (auto signal : {&AppModel::targetIdChanged, &AppModel::targetPasswordChanged, &AppModel::rememberPasswordChanged,
                        &AppModel::connectingChanged, &AppModel::statusTextChanged, &AppModel::statusIsErrorChanged,
                        &AppModel::launchAtLoginChanged, &AppModel::keepAwakeChanged}) {
        connect(m, signal, this, &MainWindowController::showForm);
    }
    connect(m, &AppModel::recentChanged, this, [this, right] { right->recent()->setHosts(model_.recent()); });

    // Window → actions.
    connect(left, &ui::ThisMachinePanel::regenerateClicked, this, [this] { model_.actions.regenerate(); });
    // Like the other handlers here, it reaches the action through the model at the moment of the
    // click, not through a copy taken while building.
    connect(left, &ui::ThisMachinePanel::requestScreenClicked, this, [this] { model_.actions.requestScreen(); });
    connect(left, &ui::ThisMachinePanel::requestAccessibilityClicked, this,
            [this] { model_.actions.requestAccessibility(); });
    connect(left->controlledCard(), &ui::ControlledCard::disconnectClicked, this,
            [this] { model_.actions.disconnectIncoming(); });
    connect(left->controlledCard(), &ui::ControlledCard::cancelTransferClicked, this,
            [this](uint32_t id) { model_.actions.cancelTransfer(id); });
    connect(left->receivedRow(), &ui::ReceivedRow::revealClicked, this, [this] {
        // The list is checked at click time, since front() on an empty one is undefined. The front
        // entry is also the one showReceived displays.
        if (!model_.received().empty()) model_.actions.revealReceived(model_.received().front().urls);
    });
    connect(left->updateArea(), &ui::UpdateArea::checkClicked, this, [this] { model_.actions.checkUpdates(); });
    connect(left->updateReadyCard(), &ui::UpdateReadyCard::installClicked, this,
            [this] { model_.actions.installUpdateNow(); });

    connect(right, &ui::RemotePanel::targetIdEdited, this, [this](const QString& t) { model_.setTargetId(t.toStdString()); });
    connect(right, &ui::RemotePanel::targetPasswordEdited, this,
            [this](const QString& t) { model_.setTargetPassword(t.toStdString()); });
    connect(right, &ui::RemotePanel::rememberPasswordEdited, this, [this](bool on) { model_.setRememberPassword(on); });
    connect(right, &ui::RemotePanel::connectClicked, this, [this] { model_.actions.connect(); });
    connect(right, &ui::RemotePanel::cancelClicked, this, [this] { model_.actions.cancel(); });
    connect(right, &ui::RemotePanel::launchAtLoginRequested, this, [this](bool on) {
        // A refused change may leave the model's value as it was and so raise no change signal;
        // the explicit redraw does not depend on one.
        model_.actions.setLaunchAtLogin(on);
        showForm();  // a refused change springs back
    });
    connect(right, &ui::RemotePanel::keepAwakeRequested, this, [this](bool on) {
        model_.actions.setKeepAwake(on);
        showForm();
    });
    right->recent()->setActions([this](const KnownHost& h) { model_.actions.pickRecent(h); },
                                [this](const KnownHost& h) { model_.actions.forgetRecent(h); });

    connect(window_.get(), &ui::MainWindow::checkForUpdatesRequested, this, [this] { model_.actions.checkUpdates(); });
    connect(window_.get(), &ui::MainWindow::openReceivedFolderRequested, this,
            [this] { model_.actions.openReceivedFolder(); });
    connect(window_.get(), &ui::MainWindow::quitRequested, this, &MainWindowController::quitRequested);

    // Signals report only later changes, so values set before the connections existed are drawn
    // here. A newly displayed part needs a call here as well as its connection.
    showCredentials();
    left->setServerStatus(model_.serverState());
    permissions();
    showControlled();
    showUpdate();
    showReceived();
    showForm();
    right->recent()->setHosts(model_.recent());
}

void MainWindowController::showCredentials() {
    window_->thisMachine()->setCredentials(q(model_.deviceId()), q(model_.password()));
}

void MainWindowController::showControlled() {
    ui::ThisMachinePanel* left = window_->thisMachine();
    left->setControlledShown(model_.controlledBy().has_value());
    // Leaves before the empty optional is dereferenced; the hidden card keeps its old contents
    // until the next controller fills it.
    if (!model_.controlledBy()) return;
    left->controlledCard()->setController(q(*model_.controlledBy()));
    left->controlledCard()->setSince(model_.controlledSince());
    left->controlledCard()->setTransfer(hostTransferRow(model_.hostTransfers()));
}

void MainWindowController::showUpdate() {
    ui::ThisMachinePanel* left = window_->thisMachine();
    const UpdateState& state = model_.update();
    // The card and the status area take turns: ready with payload "1.4" fills the card and leaves
    // title and line empty, while downloading "1.4" clears the card and sets both.
    left->setUpdateReady(state.kind == UpdateState::Kind::ready ? std::optional<QString>(q(state.payload)) : std::nullopt);
    left->updateArea()->setState(updateBusyTitle(state), updateStatusLine(state, model_.updatedFrom()));
    // An absent gate is passed on as well, so that a gate shown earlier is taken away again.
    const auto gate = model_.updateGate();
    window_->remote()->setUpdateGate(gate ? std::optional<QString>(q(*gate)) : std::nullopt);
}

void MainWindowController::showReceived() {
    ui::ThisMachinePanel* left = window_->thisMachine();
    left->setReceivedShown(!model_.received().empty());
    if (model_.received().empty()) return;
    // A reference into the model's list, used only within this call.
    const ReceivedFiles& newest = model_.received().front();
    left->receivedRow()->setItem(q(newest.title), q(formatBytes(newest.bytes)), q(newest.from), newest.at);
}

// Serves eight signals, so a change to one field or switch sets all of them again from the model.
void MainWindowController::showForm() {
    ui::RemotePanel* right = window_->remote();
    right->setForm(q(model_.targetId()), q(model_.targetPassword()), model_.rememberPassword());
    right->setConnecting(model_.connecting());
    right->setStatus(q(model_.statusText()), model_.statusIsError());
    right->setSwitches(model_.launchAtLogin(), model_.keepAwake());
}

}  // namespace pelix
