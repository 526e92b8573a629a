/*
 * Mirrors the model in the system tray along two paths. Change signals from the model update the
 * icon and tool tip at once, while the menu is emptied and built again just before it shows. Menu
 * entries do no work themselves but call the owner's callbacks. File entries reach their transfer
 * id or paths through numbered maps that are filled in the same rebuild, so menu and maps have to
 * be renewed together.
 */
#include "app/status_item_controller.h"

#include "app/ui/glass_icon_button.h"
#include "app/ui/status_badge.h"
#include "app/ui/symbols.h"
#include "app/ui/theme.h"
#include "transfer/file_entry.h"
#include "transfer/transfer_text.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace pelix {

namespace {

QString qText(const std::string& s) { return QString::fromStdString(s); }

// An empty symbol leaves the entry without an icon, as the indented detail lines and the quit
// entry want.
QAction* addItem(QMenu* menu, const QString& text, const QString& symbol, const QColor& color = QColor(0x30, 0x30, 0x30)) {
    QAction* action = menu->addAction(ui::menuText(text));
    if (!symbol.isEmpty()) action->setIcon(ui::symbolIcon(symbol, 16, color));
    return action;
}

}  // namespace

StatusItemController::StatusItemController(AppModel& model, QObject* parent)
    : QObject(parent), model_(model), menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
    showIdle();
    menu_->setToolTipsVisible(true);
    // This signal comes before the menu shows, whether the tray opens it or the left-click handler
    // below does, so one hook serves both.
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItemController::rebuildMenu);
    tray_->setContextMenu(menu_.get());
    // A left click opens the same menu as a right click.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only the plain click is handled here; the context click already opens the menu through
        // setContextMenu and would otherwise open it twice.
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
    // The badge follows the model: who controls this machine and the running transfer's summary.
    auto badge = [this] { setControlled(model_.controlledBy(), model_.badgeDetail()); };
    // Both signals run the same function, which reads both values afresh, so it does not matter
    // which of them arrives first.
    connect(&model_, &AppModel::controlledByChanged, this, badge);
    connect(&model_, &AppModel::badgeDetailChanged, this, badge);
    tray_->show();
}

StatusItemController::~StatusItemController() = default;

void StatusItemController::showIdle() {
    tray_->setIcon(ui::idleTrayIcon());
    tray_->setToolTip(QStringLiteral("Pelix Remote"));
}

// Without `by` the detail is ignored. With it, a missing detail is passed on as empty text to both
// the badge and the tool tip.
void StatusItemController::setControlled(const std::optional<std::string>& by, const std::optional<std::string>& detail) {
    if (!by) {
        showIdle();
        return;
    }
    const QString d = detail ? qText(*detail) : QString();
    tray_->setIcon(ui::controlledTrayIcon(ui::controlledBadgeText(d)));
    // Tray tool tips may be shown as markup by the tray host: escaped, they never are.
    tray_->setToolTip(ui::controlledToolTip(qText(*by), d).toHtmlEscaped());
}

void StatusItemController::rebuildMenu() {
    // Clearing deletes the actions the menu owns, and their connections with them, so handlers
    // from an earlier rebuild cannot fire beside the new ones.
    menu_->clear();
    if (const auto& by = model_.controlledBy()) {
        QAction* who = addItem(menu_.get(), "Máy " + qText(*by) + " đang điều khiển máy này", "dot.radiowaves.left.and.right",
                               ui::Theme::danger());
        // Disabled because the entry only informs; the same goes for the time line below.
        who->setEnabled(false);
        // The start time is shown only when the model has one. The elapsed time is worked out once
        // per rebuild and does not advance while the menu stays open.
        if (const auto& since = model_.controlledSince()) {
            QAction* when = addItem(menu_.get(), "    Từ " + ui::clockText(*since) + " · " +
                                                     ui::elapsedText(*since, ui::WallClock::now()),
                                    {});
            when->setEnabled(false);
        }
        // The lambda looks up the callback when clicked, so one assigned after the menu was built
        // still takes effect. The other entries work the same way.
        connect(addItem(menu_.get(), "Ngắt kết nối", "xmark.circle"), &QAction::triggered, this, [this] { onDisconnect(); });
        menu_->addSeparator();
    }
    addFileItems();
    QAction* copyId = addItem(menu_.get(), "Mã máy: " + qText(model_.deviceId()), "doc.on.doc");
    copyId->setToolTip("Bấm để chép mã máy");
    connect(copyId, &QAction::triggered, this, [this] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        // The id is read from the model at the click, and its spaces are for display only: "123
        // 456" is copied as "123456".
        clipboard->setText(qText(model_.deviceId()).remove(u' '));
    });
    menu_->addSeparator();
    connect(addItem(menu_.get(), "Mở Pelix Remote", "macwindow"), &QAction::triggered, this, [this] { onOpen(); });
    connect(addItem(menu_.get(), "Mở thư mục tệp nhận được", "folder"), &QAction::triggered, this,
            [this] { onOpenReceivedFolder(); });
    // One place in the menu serves both update states: it installs when a new copy is ready, with
    // the payload as its name in the text, and otherwise starts a check.
    if (model_.update().kind == UpdateState::Kind::ready) {
        connect(addItem(menu_.get(), "Cài bản mới " + qText(model_.update().payload) + " ngay…", "arrow.down.circle"),
                &QAction::triggered, this, [this] { onInstallNow(); });
    } else {
        connect(addItem(menu_.get(), "Kiểm tra cập nhật…", "arrow.triangle.2.circlepath"), &QAction::triggered, this,
                [this] { onCheckUpdates(); });
    }
    menu_->addSeparator();
    QAction* quit = addItem(menu_.get(), "Thoát Pelix Remote", {});
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] { onQuit(); });
}

// Adds the running transfers, then the latest received items. Both maps are emptied first, so tags
// start again at 1 with each rebuild and refer only to entries of the current menu.
void StatusItemController::addFileItems() {
    revealTargets_.clear();
    cancelTargets_.clear();
    bool listed = false;
    for (const FileTransferInfo& transfer : model_.hostTransfers()) {
        // The model's list is expected to hold running transfers only; a finished one that is
        // still there gets no stop entry.
        if (transfer.phase.isFinal()) continue;
        listed = true;
        const bool in = transfer.direction == FileTransferInfo::Direction::receive;
        QAction* title = addItem(menu_.get(),
                                 (in ? "Đang nhận «" : "Máy kia đang lấy «") + qText(transfer.title) + "» · " +
                                     qText(TransferText::percent(transfer)),
                                 in ? "arrow.down.circle" : "arrow.up.circle", ui::Theme::brand());
        title->setEnabled(false);
        addItem(menu_.get(), "    " + qText(TransferText::detail(transfer, "máy kia")), {})->setEnabled(false);
        QAction* stop = addItem(menu_.get(), in ? "Dừng nhận tệp" : "Dừng gửi tệp", "stop.circle");
        // Entries are only added during a rebuild, so size plus one is unused: the first transfer
        // gets 1, the second 2.
        const int tag = int(cancelTargets_.size()) + 1;
        cancelTargets_[tag] = transfer.id;
        connect(stop, &QAction::triggered, this, [this, tag] {
            // A tag that is no longer in the map makes the click do nothing.
            auto it = cancelTargets_.find(tag);
            if (it != cancelTargets_.end()) onCancelTransfer(it->second);
        });
    }
    const auto& received = model_.received();
    // AppDelegate puts new items at the front of this list, so the first five are the latest: of
    // eight items, indexes 0 to 4 are shown.
    for (size_t i = 0; i < received.size() && i < 5; ++i) {
        listed = true;
        const ReceivedFiles& item = received[i];
        QAction* action = addItem(menu_.get(),
                                  "Đã nhận «" + qText(item.title) + "» · " + qText(formatBytes(item.bytes)) + " · " + ui::clockText(item.at),
                                  "doc");
        action->setToolTip("Xem trong trình quản lý tệp — từ máy " + qText(item.from));
        const int tag = int(revealTargets_.size()) + 1;
        revealTargets_[tag] = item.urls;
        connect(action, &QAction::triggered, this, [this, tag] {
            auto it = revealTargets_.find(tag);
            if (it != revealTargets_.end()) onReveal(it->second);
        });
    }
    // Added only when something was listed, so that an empty section does not leave two separators
    // in a row or one at the top.
    if (listed) menu_->addSeparator();
}

}  // namespace pelix
