/*
 * Announces a host's copied files by polling the clipboard's change counter on the main queue. A
 * changed count starts one asynchronous read, and its result passes through a filter for repeated
 * empty lists before it reaches the hub. Each poll schedules the next, and the queued steps and
 * the read callback hold only weak references, so the chain ends once the watcher is gone.
 */
#include "transfer/host_clipboard_watcher.h"

#include <chrono>

namespace pelix {

using namespace std::chrono_literals;

std::shared_ptr<HostClipboardWatcher> HostClipboardWatcher::start(std::weak_ptr<FileTransferHub> hub,
                                                                  Clipboard* clipboard, MainQueue& main,
                                                                  std::function<bool()> trusted,
                                                                  std::vector<std::string> testPaths) {
    auto watcher = std::make_shared<HostClipboardWatcher>(hub, clipboard, main, std::move(trusted));
    if (!testPaths.empty()) {
        std::weak_ptr<HostClipboardWatcher> weak = watcher;
        main.postAfter(800ms, [weak, hub, testPaths = std::move(testPaths)] {
            if (!weak.lock()) return;
            if (auto h = hub.lock()) h->announceClipboard(testPaths);
        });
        return watcher;
    }
    if (!clipboard) return nullptr;
    // Called here and not in the constructor, because weak_from_this yields nothing until the
    // shared_ptr exists.
    watcher->schedule();
    return watcher;
}

HostClipboardWatcher::HostClipboardWatcher(std::weak_ptr<FileTransferHub> hub, Clipboard* clipboard,
                                           MainQueue& main, std::function<bool()> trusted)
    : hub_(std::move(hub)), clipboard_(clipboard), main_(main), trusted_(std::move(trusted)),
      lastChange_(clipboard ? clipboard->changeCount() : 0) {}

void HostClipboardWatcher::schedule() {
    std::weak_ptr<HostClipboardWatcher> weak = weak_from_this();
    main_.postAfter(500ms, [weak] {
        if (auto self = weak.lock()) {
            self->poll();
            self->schedule();
        }
    });
}

void HostClipboardWatcher::poll() {
    // A change during a read is taken by the first poll after it.
    if (!clipboard_ || reading_) return;
    const int64_t count = clipboard_->changeCount();
    if (count == lastChange_) return;
    // Stored before the read starts, so a copy made during the read still differs from it
    // afterwards.
    lastChange_ = count;
    // Without permission the change counts as an empty list, which withdraws files announced
    // earlier.
    if (!trusted_ || !trusted_()) {
        take({});
        return;
    }
    reading_ = true;
    std::weak_ptr<HostClipboardWatcher> weak = weak_from_this();
    clipboard_->readFilePaths([weak](std::vector<std::string> paths) {
        if (auto self = weak.lock()) {
            self->reading_ = false;
            self->take(std::move(paths));
        }
    });
}

void HostClipboardWatcher::take(std::vector<std::string> paths) {
    // Copying text twice after a file sends one empty announcement, not two.
    if (paths.empty() && !hadFiles_) return;
    hadFiles_ = !paths.empty();
    if (auto hub = hub_.lock()) hub->announceClipboard(std::move(paths));
}

}  // namespace pelix
