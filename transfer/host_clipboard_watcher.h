#pragma once

#include "platform/clipboard.h"
#include "platform/main_queue.h"
#include "transfer/file_transfer_hub.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelix {

// Watches the host's clipboard for one host session and announces every change of its copied
// file list to the session's viewer. What is copied when the session starts is not announced. A
// scripted run passes test paths instead: they are announced once, 0.8 s after the start, and the
// clipboard is never read. Dropping the watcher stops it. Main thread.
class HostClipboardWatcher : public std::enable_shared_from_this<HostClipboardWatcher> {
public:
    // `clipboard` and `main` must outlive the watcher. `trusted` says whether this process may
    // read the clipboard's files at all (checked at every change). Without test paths and without
    // a clipboard (no desktop) there is nothing to watch: none.
    static std::shared_ptr<HostClipboardWatcher> start(std::weak_ptr<FileTransferHub> hub, Clipboard* clipboard,
                                                       MainQueue& main, std::function<bool()> trusted,
                                                       std::vector<std::string> testPaths);

    HostClipboardWatcher(std::weak_ptr<FileTransferHub> hub, Clipboard* clipboard, MainQueue& main,
                         std::function<bool()> trusted);

    // One look at the clipboard; called every 0.5 s. The copied files are read without holding
    // up the main thread (Clipboard::readFilePaths); one read at a time.
    void poll();

private:
    void schedule();
    void take(std::vector<std::string> paths);

    std::weak_ptr<FileTransferHub> hub_;
    Clipboard* clipboard_;
    MainQueue& main_;
    std::function<bool()> trusted_;
    int64_t lastChange_ = 0;
    bool hadFiles_ = false;
    bool reading_ = false;
};

}  // namespace pelix
