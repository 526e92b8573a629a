// The scripted file test (--test-send-file, --test-pull): what the viewer sends or fetches
// once its session is established, and how long it waits for the peer to take files.
#include "app/app_delegate.h"

#include "core/support/log.h"
#include "core/support/output_lines.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace pelix {

using namespace std::chrono_literals;

// fileTestPending_ is the number of transfers this test starts: three files with
// PLXR_TEST_SEPARATE set and a pull give 3 + 1 = 4, without the variable 1 + 1 = 2, and with no
// files only the pull counts.
void AppDelegate::startFileTest(const std::shared_ptr<PeerSession>& session) {
    auto hub = std::dynamic_pointer_cast<FileTransferHub>(session->files);
    if (!hub) return;
    int groups = std::getenv("PLXR_TEST_SEPARATE") ? static_cast<int>(options_.testSendFiles.size()) : 1;
    if (options_.testSendFiles.empty()) groups = 0;
    fileTestPending_ = groups + (options_.testPull ? 1 : 0);
    if (groups > 0) sendFileTestGroups(hub, 0);
    if (!options_.testPull) return;
    if (auto known = hub->lastClipboard()) {
        pullFileTest(hub, *known);
        return;
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    std::weak_ptr<FileTransferHub> weakHub = hub;
    // The registration is static and may outlast both objects, so it holds them weakly.
    fileTestClipToken_ = FileTransferHub::addClipboardObserver([weak, weakHub](const FileTransferHub::ClipboardChange& c) {
        auto self = weak.lock();
        auto hub = weakHub.lock();
        // The observer can hear of changes on other hubs too, hence the comparison. Empty
        // clipboards are passed over, and a zero token means the pull has already begun.
        if (!self || !hub || c.hub.lock() != hub || c.info.count <= 0 || self->fileTestClipToken_ == 0) return;
        self->pullFileTest(hub, c.info);
    });
}

void AppDelegate::pullFileTest(const std::shared_ptr<FileTransferHub>& hub, const RemoteClipboardInfo& info) {
    FileTransferHub::removeObserver(fileTestClipToken_);
    fileTestClipToken_ = 0;
    std::string names;
    for (const auto& name : info.names) names += (names.empty() ? "" : ", ") + name;
    printLine("FILE_TEST máy kia đang chép " + std::to_string(info.count) + " mục: " + names);
    fileTestIds_.insert(hub->pull(info.generation, info.count, info.names.empty() ? "?" : info.names.front()));
}

void AppDelegate::sendFileTestGroups(const std::shared_ptr<FileTransferHub>& hub, double waited) {
    if (!hub->peerSupport.get()) {
        // Counts the nominal 0.1 s steps, not clock time: the test gives up after about 15 s of
        // delays.
        waited += 0.1;
        if (waited > 15) {
            printLine("FILE_TEST máy kia không báo hỗ trợ truyền tệp");
            finishTestRun();
            return;
        }
        auto self = shared_from_this();
        loop_->postAfter(100ms, [self, hub, waited] { self->sendFileTestGroups(hub, waited); });
        return;
    }
    std::vector<std::vector<std::string>> groups;
    // Must split the files the same way as startFileTest, or the pending count would not match the
    // transfers sent.
    if (std::getenv("PLXR_TEST_SEPARATE")) {
        for (const auto& path : options_.testSendFiles) groups.push_back({path});
    } else {
        groups.push_back(options_.testSendFiles);
    }
    uint32_t last = 0;
    for (const auto& group : groups) {
        last = hub->send(group);
        fileTestIds_.insert(last);
        std::string shown;
        for (const auto& path : group) {
            // For display only: without its trailing slash "/tmp/photos/" shows as "photos"
            // instead of an empty name.
            std::string p = path;
            while (p.size() > 1 && p.back() == '/') p.pop_back();
            shown += (shown.empty() ? "" : ", ") + p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
        }
        printLine("FILE_TEST gửi id=" + std::to_string(last) + " (" + shown + ")");
    }
    // Cancels only the last group sent. A negative delay counts as zero, and 0.5 stays half a
    // second because the cast goes to the finer steady-clock ticks.
    if (options_.testCancelAfter) {
        std::weak_ptr<FileTransferHub> weakHub = hub;
        auto delay = std::chrono::duration<double>(std::max(0.0, *options_.testCancelAfter));
        loop_->postAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay), [weakHub, last] {
            printLine("FILE_TEST huỷ id=" + std::to_string(last));
            if (auto h = weakHub.lock()) h->cancel(last);
        });
    }
}

}  // namespace pelix
