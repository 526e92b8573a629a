/*
 * Passes transfer notices to the desktop once activate() has switched the notifier on. The first
 * post asks for permission; until the answer comes, requests collect in waiting_, and answered()
 * then sends or drops them. Later posts go straight out or are ignored. Clicks come back through
 * the center's callback and end in revealExistingItems.
 */
#include "transfer/file_notifier.h"

#include "core/support/log.h"

namespace pelix {

FileNotifier::FileNotifier(std::shared_ptr<UserNotifications> center, std::shared_ptr<FileManager> fileManager)
    : center_(std::move(center)), fileManager_(std::move(fileManager)) {}

void FileNotifier::activate(bool fromBundle) {
    if (!fromBundle || !center_ || enabled_) return;
    enabled_ = true;
    // The center is held by this object and stores the callback, so a strong reference would keep
    // both alive for good. The notifier must be owned by a shared_ptr, or the weak one is empty
    // and clicks do nothing.
    std::weak_ptr<FileNotifier> weak = weak_from_this();
    center_->onActivated = [weak](const std::vector<std::filesystem::path>& reveal) {
        if (auto self = weak.lock()) self->clicked(reveal);
    };
}

void FileNotifier::post(const std::string& key, const std::string& title, const std::string& body,
                        const std::vector<std::filesystem::path>& reveal) {
    if (!enabled_ || denied_) return;
    UserNotifications::Request request{"plxr-" + key, title, body, reveal};
    if (allowed_) {
        center_->add(request);
        return;
    }
    // Queued before permission is asked, so that an answer arriving inside requestPermission
    // already finds it. Once the queue is full, further posts are dropped.
    if (waiting_.size() < kMaxWaiting) waiting_.push_back(std::move(request));
    if (asked_) return;
    asked_ = true;
    std::weak_ptr<FileNotifier> weak = weak_from_this();
    center_->requestPermission([weak](bool granted) {
        if (auto self = weak.lock()) self->answered(granted);
    });
}

void FileNotifier::answered(bool granted) {
    allowed_ = granted;
    denied_ = !granted;
    std::vector<UserNotifications::Request> waiting = std::move(waiting_);
    waiting_.clear();
    if (!granted) {
        Log::info("Người dùng chưa cho Pelix Remote hiện thông báo — chỉ báo trên khay hệ thống");
        return;
    }
    for (const auto& request : waiting) center_->add(request);
}

void FileNotifier::clicked(const std::vector<std::filesystem::path>& reveal) {
    if (fileManager_) revealExistingItems(*fileManager_, reveal);
}

void revealExistingItems(FileManager& fileManager, const std::vector<std::filesystem::path>& items) {
    std::vector<std::filesystem::path> present;
    for (const auto& item : items) {
        std::error_code error;
        // Looks at the link itself, so a symbolic link counts even if its target is gone. An item
        // whose status cannot be read counts as missing.
        if (std::filesystem::exists(std::filesystem::symlink_status(item, error))) present.push_back(item);
    }
    if (!present.empty()) fileManager.showItems(present);
}

void showReceivedFolder(FileManager& fileManager, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) Log::warn("Không tạo được thư mục nhận tệp " + folder.string() + ": " + error.message());
    fileManager.showFolder(folder);
}

}  // namespace pelix
