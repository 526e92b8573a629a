#pragma once

#include "platform/file_manager.h"
#include "platform/user_notifications.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelix {

// Tells the user about transfers with the desktop's notifications, one notification per transfer
// key (a later post of the key replaces the earlier one), and shows the received items in the file
// manager when one is clicked.
//
// Disabled until activate() in an interactive run from an installed application folder; a run
// outside one never posts. Whether notifications can be shown is asked once, at the first post;
// up to 20 posts wait for the answer and go out in order when it is yes. A no is final for the
// process: one INFO line, nothing posted or kept afterwards. Main thread only; it must outlive
// nothing, since the answer and the clicks reach it through weak references.
class FileNotifier : public std::enable_shared_from_this<FileNotifier> {
public:
    static constexpr size_t kMaxWaiting = 20;

    FileNotifier(std::shared_ptr<UserNotifications> center, std::shared_ptr<FileManager> fileManager);

    // Called once at start in interactive runs; `fromBundle` says the program runs from an
    // installed application folder. Without it the notifier stays off.
    void activate(bool fromBundle);
    // Posts (or replaces) the notification of `key`; `reveal` are the items a click shows.
    void post(const std::string& key, const std::string& title, const std::string& body,
              const std::vector<std::filesystem::path>& reveal = {});
    // A click: shows the items that still exist in the file manager.
    void clicked(const std::vector<std::filesystem::path>& reveal);

    bool enabled() const { return enabled_; }

private:
    void answered(bool granted);

    std::shared_ptr<UserNotifications> center_;
    std::shared_ptr<FileManager> fileManager_;
    bool enabled_ = false;
    bool asked_ = false;
    bool allowed_ = false;
    bool denied_ = false;
    std::vector<UserNotifications::Request> waiting_;
};

// Shows those of `items` that still exist, selected, in the file manager; nothing when none is
// left. Never opens an item.
void revealExistingItems(FileManager& fileManager, const std::vector<std::filesystem::path>& items);

// Creates the received-files folder when it is missing (a failure is only logged) and shows it in
// the file manager.
void showReceivedFolder(FileManager& fileManager, const std::filesystem::path& folder);

}  // namespace pelix
