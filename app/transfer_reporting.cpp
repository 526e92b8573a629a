// The host side of file transfers: the model's running transfers and received items, the user
// notifications and the tray badge.
#include "app/app_delegate.h"

#include "core/wire/device_id.h"
#include "transfer/file_entry.h"
#include "transfer/transfer_text.h"

#include <algorithm>

namespace pelix {

namespace {

using Kind = FileTransferInfo::Phase::Kind;
using Direction = FileTransferInfo::Direction;

// Where every notification sends the user to stop a transfer.
constexpr const char* kStopHint = ". Dừng được ở biểu tượng Pelix Remote trên khay hệ thống.";

}  // namespace

// Carries one change of a transfer through in a fixed order: the model's running list, the
// notification, then the tray badge. The badge comes last because it reads the list stored here.
void AppDelegate::fileTransferChanged(const FileTransferHub::Change& change) {
    // The scripted lines, and the host's receiver-side cancel of "--test-cancel-after".
    fileReport_->onChange(change);
    // Changes on the viewer's side end here, having reached only the report above.
    if (change.role != FileTransferHub::Role::host) return;
    const FileTransferInfo& info = change.info;
    const std::string peer = formatDeviceId(info.peerId);

    auto transfers = model_.hostTransfers();
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const FileTransferInfo& t) { return t.id == info.id; });
    // A final phase takes the transfer out, and does nothing to the list if the id was never in
    // it. A known id is overwritten in place, so it keeps its position in the tray menu; a new one
    // goes to the end.
    if (info.phase.isFinal()) {
        std::erase_if(transfers, [&](const FileTransferInfo& t) { return t.id == info.id; });
    } else if (it != transfers.end()) {
        *it = info;
    } else {
        transfers.push_back(info);
    }
    model_.setHostTransfers(std::move(transfers));

    // All notifications of one transfer share a key: start and end of transfer 7 are both posted
    // as "file-7".
    const std::string key = "file-" + std::to_string(info.id);
    const std::string item = "«" + info.title + "»";
    const std::string size = formatBytes(info.totalBytes);
    const bool receiving = info.direction == Direction::receive;
    switch (info.phase.kind) {
    case Kind::transferring:
    case Kind::verifying:
        // The insert succeeds only for the first change with this id, so later progress, or the
        // step from transferring to verifying, posts nothing more.
        if (!notifiedStart_.insert(info.id).second) break;
        if (receiving) {
            notifier_->post(key, "Máy " + peer + " đang gửi tệp vào máy này",
                            item + " · " + size + " → Tải về › Pelix Remote" + kStopHint);
        } else {
            notifier_->post(key, "Máy " + peer + " đang lấy tệp từ máy này", item + " · " + size + kStopHint);
        }
        break;
    case Kind::done:
        if (receiving) {
            ReceivedFiles received{info.id, info.title, {}, info.totalBytes, peer, std::chrono::system_clock::now()};
            received.urls.assign(info.savedURLs.begin(), info.savedURLs.end());
            auto list = model_.received();
            // Newest first, so the cut below drops the oldest item. The tray menu relies on this
            // order when it shows the first few.
            list.insert(list.begin(), received);
            if (list.size() > AppModel::kMaxReceived) list.resize(AppModel::kMaxReceived);
            model_.setReceived(std::move(list));
            notifier_->post(key, "Đã nhận tệp từ máy " + peer,
                            item + " · " + size + " — bấm để xem trong trình quản lý tệp (Tải về › Pelix Remote).",
                            received.urls);
        } else {
            notifier_->post(key, "Máy " + peer + " đã lấy xong tệp", item + " · " + size);
        }
        break;
    case Kind::failed:
        notifier_->post(key, receiving ? "Nhận tệp không thành công" : "Gửi tệp không thành công",
                        item + ": " + info.phase.text);
        break;
    case Kind::cancelled:
        // A transfer cancelled while still queued or waiting was never announced, so its end stays
        // silent too.
        if (notifiedStart_.count(info.id)) notifier_->post(key, "Đã dừng truyền " + item, info.phase.text);
        break;
    // Nothing moves yet, so there is no notification, but the transfer is already in the model's
    // list and can be stopped from the tray.
    case Kind::preparing:
    case Kind::queued:
    case Kind::waiting:
        break;
    }
    // This has to follow the switch, because the cancelled case still looks the id up. Erasing it
    // keeps the set down to transfers that are under way.
    if (info.phase.isFinal()) notifiedStart_.erase(info.id);
    refreshStatusBadge();
}

void AppDelegate::refreshStatusBadge() {
    if (!model_.controlledBy()) return;
    const auto& transfers = model_.hostTransfers();
    // With several transfers running, the badge shows the first in the list, which is the one that
    // has been there longest. With none running the detail becomes empty and clears the old text.
    auto running = std::find_if(transfers.begin(), transfers.end(),
                                [](const FileTransferInfo& t) { return !t.phase.isFinal(); });
    std::optional<std::string> detail;
    if (running != transfers.end()) {
        detail = std::string(running->direction == Direction::receive ? "nhận" : "gửi") + " tệp " +
                 TransferText::percent(*running);
    }
    // The tray item follows the model's change signal.
    if (detail != model_.badgeDetail()) model_.setBadgeDetail(detail);
}

}  // namespace pelix
