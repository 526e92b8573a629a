// Who hears of transfers: the process-wide observer lists and the posting of each change and
// clipboard announcement to them on the main queue.
#include "transfer/hub_core.h"

#include <map>
#include <mutex>

namespace pelix {

namespace {

// Both maps draw tokens from one counter, so a token belongs to one observer of either kind and
// removeObserver can try both maps without being told which.
struct ObserverList {
    std::mutex lock;
    uint64_t nextToken = 1;
    std::map<uint64_t, FileTransferHub::Observer> observers;
    std::map<uint64_t, FileTransferHub::ClipboardObserver> clipboardObservers;
};

ObserverList& observerList() {
    static ObserverList list;
    return list;
}

}  // namespace

uint64_t FileTransferHub::addObserver(Observer observer) {
    auto& list = observerList();
    std::lock_guard guard(list.lock);
    uint64_t token = list.nextToken++;
    list.observers.emplace(token, std::move(observer));
    return token;
}

uint64_t FileTransferHub::addClipboardObserver(ClipboardObserver observer) {
    auto& list = observerList();
    std::lock_guard guard(list.lock);
    uint64_t token = list.nextToken++;
    list.clipboardObservers.emplace(token, std::move(observer));
    return token;
}

// Stops deliveries that have not yet copied the list. A round already under way works on its own
// copy and may still call the observer once after this returns.
void FileTransferHub::removeObserver(uint64_t token) {
    auto& list = observerList();
    std::lock_guard guard(list.lock);
    list.observers.erase(token);
    list.clipboardObservers.erase(token);
}

// The info is copied now, but the observers are read when the main queue runs the task: one added
// in between hears the change, one removed in between does not.
void HubCore::postInfo(const FileTransferInfo& info) {
    FileTransferHub::Change change{owner, config_.role, info};
    main_.post([change = std::move(change)] {
        std::vector<FileTransferHub::Observer> observers;
        {
            auto& list = observerList();
            std::lock_guard guard(list.lock);
            for (auto& [token, observer] : list.observers) observers.push_back(observer);
        }
        // Called with the lock released, since an observer may add or remove observers and the
        // mutex cannot be locked twice by one thread.
        for (auto& observer : observers) observer(change);
    });
}

void HubCore::postClipboard(const RemoteClipboardInfo& info) {
    FileTransferHub::ClipboardChange change{owner, info};
    main_.post([change = std::move(change)] {
        std::vector<FileTransferHub::ClipboardObserver> observers;
        {
            auto& list = observerList();
            std::lock_guard guard(list.lock);
            for (auto& [token, observer] : list.clipboardObservers) observers.push_back(observer);
        }
        // As in postInfo, the calls work on the copy, outside the lock.
        for (auto& observer : observers) observer(change);
    });
}

}  // namespace pelix
