// The viewer window's file features: drops and the send button push to the host, the host's copied
// items are fetched, transfers show as cards, notices explain refusals, and closing during a
// transfer asks first.
#include "app/viewer/viewer_window_controller.h"

#include "app/ui/drop_overlay.h"
#include "app/ui/file_drop_target.h"
#include "app/ui/glass_icon_button.h"
#include "app/ui/theme.h"
#include "app/ui/transfer_cards.h"
#include "app/ui/transfer_panel.h"
#include "app/viewer/send_files_dialog.h"
#include "app/viewer/window_symbols.h"
#include "core/session/peer_session.h"
#include "core/wire/device_id.h"
#include "transfer/file_transfer_hub.h"
#include "transfer/transfer_text.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace pelix {

namespace {

using Kind = FileTransferInfo::Phase::Kind;

// Shown on the fetch button only while no copied items are known. The literal is UTF-8, so it has
// to go through QString::fromUtf8.
const char* const kFetchTip = "Nhận tệp: ở máy kia chọn tệp trong trình quản lý tệp, bấm Ctrl+C, rồi bấm nút này";

// Turns the kept announcement into what the clipboard card shows. Without one the result is
// nullopt, which setClipboard takes as "no card".
std::optional<ui::ClipboardSummary> summaryOf(const std::optional<RemoteClipboardInfo>& info) {
    if (!info) return std::nullopt;
    return ui::ClipboardSummary{info->generation, info->count, info->names, info->fileBytes, info->hasFolders};
}

// How long a finished card stays; none for a failure (it stays until hidden) or a running transfer.
std::optional<std::chrono::milliseconds> cardLifetime(const FileTransferInfo& info) {
    switch (info.phase.kind) {
        case Kind::cancelled: return ViewerWindowController::kCancelledCardTime;
        case Kind::done:
            // A finished send leaves after 8 s, a finished receive after 45 s.
            return info.direction == FileTransferInfo::Direction::send ? ViewerWindowController::kSentCardTime
                                                                      : ViewerWindowController::kReceivedCardTime;
        default: return std::nullopt;
    }
}

}  // namespace

// The session holds its file service under a base type, so the cast yields null when there is no
// session, no service or another implementation. Callers test the result before each use.
std::shared_ptr<FileTransferHub> ViewerWindowController::hub() const {
    return session_ ? std::dynamic_pointer_cast<FileTransferHub>(session_->files) : nullptr;
}

// Read afresh at each call rather than cached, so the buttons, the drop target and sendFiles
// follow the host's current state. False without a session.
bool ViewerWindowController::peerSupport() const { return session_ && session_->files && session_->files->peerSupport.get(); }

// Both fallbacks begin with a lower-case "máy" because the label is used mid-sentence; sendFiles
// raises the first letter when it opens a sentence with it.
QString ViewerWindowController::peerLabel() const {
    if (!session_) return QString::fromUtf8("máy kia");
    if (auto name = session_->peerName.get()) return QString::fromUtf8("«") + QString::fromStdString(*name) + QString::fromUtf8("»");
    return QString::fromUtf8("máy ") + QString::fromStdString(formatDeviceId(session_->peerId));
}

// A queued step can't be withdrawn: it runs unless the controller is gone, so a step that may be
// outdated has to check that itself, as the generation counters do. `later` must be set before the
// first call, since calling an empty std::function throws.
void ViewerWindowController::after(std::chrono::milliseconds delay, std::function<void(ViewerWindowController&)> step) {
    std::weak_ptr<ViewerWindowController> weak = weak_from_this();
    later(delay, [weak, step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

// Needs a controller already owned by a shared_ptr, or `weak` stays empty and every callback does
// nothing, and the panel, drop target and both buttons already built. Run it once: a second call
// would register a second pair of observers and handle each change twice.
void ViewerWindowController::wireFiles() {
    std::weak_ptr<ViewerWindowController> weak = weak_from_this();
    ui::TransferPanelModel& model = *transfers_;
    model.cancel = [weak](uint32_t id) {
        auto self = weak.lock();
        if (auto h = self ? self->hub() : nullptr) h->cancel(id);
    };
    // Only takes the card away; the hub isn't told, so hiding a card doesn't cancel its transfer.
    model.dismiss = [weak](uint32_t id) {
        if (auto self = weak.lock()) self->transfers_->remove(id);
    };
    model.reveal = [weak](const std::vector<std::string>& paths) {
        auto self = weak.lock();
        if (self && !paths.empty() && self->revealFiles) self->revealFiles(paths);
    };
    model.pull = [weak] {
        auto self = weak.lock();
        if (self && self->remoteClipboard_) self->startPull(*self->remoteClipboard_);
    };
    // Hides the card but keeps remoteClipboard_, so the fetch button can still fetch those items.
    model.dismissClipboard = [weak] {
        if (auto self = weak.lock()) self->transfers_->setClipboard(std::nullopt);
    };
    model.texts = [](const FileTransferInfo& info, const QString& peer) {
        return ui::TransferCardTexts{QString::fromStdString(TransferText::headline(info)),
                                     QString::fromStdString(TransferText::detail(info, peer.toStdString())),
                                     QString::fromStdString(TransferText::percent(info))};
    };

    dropTarget_->canAcceptFiles = [weak] {
        auto self = weak.lock();
        return self && self->peerSupport();
    };
    dropTarget_->onDragHover = [weak](bool hover) {
        auto self = weak.lock();
        if (!self || !self->dropHost_) return;
        if (hover) {
            // Hint and geometry are set again on each hover, because the host's name, its file
            // support and the size of the picture area can all change between drags.
            self->dropHost_->setHint(self->peerLabel(), self->peerSupport());
            self->dropHost_->setGeometry(self->pictureArea()->rect());
            self->dropHost_->raise();
            self->dropHost_->show();
        } else {
            self->dropHost_->hide();
        }
    };
    // No support check here: sendFiles makes it and tells the user why nothing was sent.
    dropTarget_->onDropFiles = [weak](const std::vector<std::string>& paths) {
        if (auto self = weak.lock()) self->sendFiles(paths);
    };

    if (auto h = hub()) {
        // Items announced before this window existed tint the fetch button through
        // updateFileButtons below, but raise no card.
        if (auto known = h->lastClipboard(); known && known->count >= 1) remoteClipboard_ = known;
        std::weak_ptr<FileTransferHub> weakHub = h;
        // Observers are registered for the class, not for one hub, so each callback compares the
        // change's hub with this session's and drops the others. The hub is held weakly so that
        // the registration doesn't keep it alive.
        fileObservers_.push_back(FileTransferHub::addObserver([weak, weakHub](const FileTransferHub::Change& change) {
            auto self = weak.lock();
            auto h = weakHub.lock();
            if (self && h && change.hub.lock() == h) self->transferChanged(change.info);
        }));
        fileObservers_.push_back(
            FileTransferHub::addClipboardObserver([weak, weakHub](const FileTransferHub::ClipboardChange& change) {
                auto self = weak.lock();
                auto h = weakHub.lock();
                if (self && h && change.hub.lock() == h) self->clipboardChanged(change.info);
            }));
    }
    updateFileButtons();
}

// The registrations are static and would outlast the controller. Clearing the list makes a
// repeated call harmless.
void ViewerWindowController::removeFileObservers() {
    for (uint64_t token : fileObservers_) FileTransferHub::removeObserver(token);
    fileObservers_.clear();
}

void ViewerWindowController::sendFiles(const std::vector<std::string>& paths) {
    if (paths.empty() || closing_) return;
    if (!peerSupport()) {
        showNotice(ui::upperFirst(peerLabel()) +
                   QString::fromUtf8(" đang chạy bản Pelix Remote cũ, chưa nhận được tệp — hãy cập nhật máy đó."));
        return;
    }
    // The card comes with the hub's first change.
    if (auto h = hub()) h->send(paths);
}

void ViewerWindowController::sendFilesClicked() {
    if (!window() || closing_) return;
    // Before the dialog takes the keyboard: the release of a key still held could go to the dialog
    // and never reach the picture.
    if (keys_) keys_->releaseKeys();
    auto* dialog = new SendFilesDialog(window(), peerLabel());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    std::weak_ptr<ViewerWindowController> weak = weak_from_this();
    // open() returns at once, so the paths arrive through this signal. With the dialog as context,
    // the handler can't run once the dialog is destroyed, which keeps the raw pointer valid.
    QObject::connect(dialog, &QDialog::accepted, dialog, [weak, dialog] {
        if (auto self = weak.lock()) self->sendFiles(dialog->chosen());
    });
    dialog->open();
}

void ViewerWindowController::pullFilesClicked() {
    if (remoteClipboard_) {
        startPull(*remoteClipboard_);
        return;
    }
    showNotice(QString::fromUtf8("Ở máy kia: chọn tệp trong trình quản lý tệp, bấm Ctrl+C, rồi bấm nút này để tải về "
                                 "máy này (Tải về › Pelix Remote)."));
}

void ViewerWindowController::startPull(const RemoteClipboardInfo& info) {
    if (closing_) return;
    std::string title;
    // One item "a.txt" is titled "a.txt", one without a name "1 tệp", and five items "5 mục".
    if (info.count == 1) title = info.names.empty() ? "1 tệp" : info.names.front();
    else title = std::to_string(info.count) + " mục";
    if (auto h = hub()) h->pull(info.generation, info.count, title);
    // `info` may refer to the value inside remoteClipboard_, as it does from the button and the
    // card, so nothing may read it after this reset. The offer is used up even if there was no hub
    // to pull from.
    remoteClipboard_.reset();
    transfers_->setClipboard(std::nullopt);
    updateFileButtons();
}

void ViewerWindowController::transferChanged(const FileTransferInfo& info) {
    transfers_->peer = peerLabel();
    transfers_->upsert(info);
    if (auto lifetime = cardLifetime(info)) {
        // The id is copied because `info` is only borrowed for this call, while the step runs
        // seconds later.
        const uint32_t id = info.id;
        after(*lifetime, [id](ViewerWindowController& self) { self.transfers_->remove(id, true); });
    }
}

void ViewerWindowController::clipboardChanged(const RemoteClipboardInfo& info) {
    // A count of 0: nothing is copied on the host any more.
    remoteClipboard_ = info.count >= 1 ? std::optional(info) : std::nullopt;
    transfers_->peer = peerLabel();
    transfers_->setClipboard(summaryOf(remoteClipboard_));
    updateFileButtons();
    // Announced at 0 s (generation 1) and again at 10 s (generation 2): the step at 15 s finds 2
    // instead of 1 and leaves the newer card, which goes at 25 s. An empty announcement also
    // advances the counter.
    const uint64_t generation = ++clipboardClear_;
    after(kClipboardCardTime, [generation](ViewerWindowController& self) {
        // Only the card goes: the fetch button still fetches the same items.
        if (self.clipboardClear_ == generation) self.transfers_->setClipboard(std::nullopt);
    });
}

void ViewerWindowController::showNotice(const QString& text) {
    transfers_->setNotice(text);
    // A notice at 0 s followed by another at 5 s: the first clear, at 9 s, is outdated, and the
    // second notice goes at 14 s.
    const uint64_t generation = ++noticeClear_;
    after(kNoticeTime, [generation](ViewerWindowController& self) {
        if (self.noticeClear_ == generation) self.transfers_->setNotice(std::nullopt);
    });
}

// Brings both buttons in line with the host's support and remoteClipboard_; call it after changing
// either. It doesn't touch the clipboard card.
void ViewerWindowController::updateFileButtons() {
    const bool support = peerSupport();
    transfers_->peer = peerLabel();
    sendFilesButton_->setVisible(support);
    pullFilesButton_->setVisible(support);
    pullTinted_ = remoteClipboard_.has_value();
    if (remoteClipboard_) {
        const RemoteClipboardInfo& info = *remoteClipboard_;
        QString names;
        // At most three names are listed while the number counts all items: five files a to e read
        // "5 tệp" and then "a, b, c".
        for (size_t i = 0; i < info.names.size() && i < 3; ++i) {
            names += (i ? ", " : "") + QString::fromStdString(info.names[i]);
        }
        pullFilesButton_->setIcon(windowSymbol(WindowSymbol::fetchFiles, ui::Theme::brandLight()));
        // The names come from the other machine: a tooltip would read them as markup.
        pullFilesButton_->setToolTip(ui::plainToolTip(QString::fromUtf8("Tải về máy này ") + QString::number(info.count) +
                                                      " " + QString::fromUtf8(info.hasFolders ? "mục" : "tệp") +
                                                      QString::fromUtf8(" máy kia đang chép: ") + names));
    } else {
        pullFilesButton_->setIcon(windowSymbol(WindowSymbol::fetchFiles));
        pullFilesButton_->setToolTip(QString::fromUtf8(kFetchTip));
    }
}

// True lets the close go on. With a transfer active the first attempt returns false and opens the
// question; choosing to leave sets closeConfirmed_ and closes again, and that second pass returns
// true at once. A close already under way never asks.
bool ViewerWindowController::windowShouldClose() {
    if (closing_ || closeConfirmed_) return true;
    if (!transfers_->hasActive()) return true;
    // A QPointer, null again once the box is deleted, so staying now means being asked anew at the
    // next close.
    if (closeQuestion_) {
        closeQuestion_->raise();
        return false;
    }
    if (!window()) return true;
    if (keys_) keys_->releaseKeys();
    auto* box = new QMessageBox(window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QString::fromUtf8("Đang truyền tệp"));
    box->setText(QString::fromUtf8("Đang truyền tệp"));
    box->setInformativeText(QString::fromUtf8(
        "Ngắt kết nối bây giờ sẽ huỷ việc truyền tệp đang dở. Phần đã nhận dở ở máy nhận sẽ bị xoá."));
    QPushButton* leave = box->addButton(QString::fromUtf8("Ngắt kết nối"), QMessageBox::AcceptRole);
    QPushButton* stay = box->addButton(QString::fromUtf8("Ở lại"), QMessageBox::RejectRole);
    box->setDefaultButton(leave);
    // Escape, or closing the box itself, counts as staying.
    box->setEscapeButton(stay);
    std::weak_ptr<ViewerWindowController> weak = weak_from_this();
    QObject::connect(box, &QMessageBox::buttonClicked, box, [weak, leave](QAbstractButton* button) {
        if (button != leave) return;
        auto self = weak.lock();
        if (!self) return;
        // Set before the close is queued, or that close would come back here and ask again.
        self->closeConfirmed_ = true;
        // Closed from the event loop, not inside the dialog's own click handler.
        QMetaObject::invokeMethod(
            qApp, [weak] {
                // Checked again because the controller or its window may go before the queued call
                // runs.
                if (auto self = weak.lock(); self && self->window()) self->window()->close();
            },
            Qt::QueuedConnection);
    });
    closeQuestion_ = box;
    box->open();
    return false;
}

}  // namespace pelix
