/*
 * Turns the changes of transfer hubs into output lines for scripted runs and can stop a host's
 * transfer after a delay. Each change passes through onChange, which prints first, then arranges
 * the cancellation and calls onFinal last. Two records keyed by transfer id carry state between
 * changes: when a progress line was last printed, and which cancellations are already arranged.
 */
#include "transfer/file_test_report.h"

#include "core/support/output_lines.h"

#include <algorithm>

namespace pelix {

const char* FileTestReport::side(FileTransferHub::Role role) {
    return role == FileTransferHub::Role::host ? "host" : "viewer";
}

void FileTestReport::onChange(const FileTransferHub::Change& change) {
    const FileTransferInfo& info = change.info;
    const std::string prefix = std::string(side(change.role)) + " " +
                               (info.direction == FileTransferInfo::Direction::receive ? "recv" : "send") +
                               " id=" + std::to_string(info.id);
    if (printLines_) {
        if (!info.phase.isFinal()) {
            const auto at = now();
            auto it = printed_.find(info.id);
            if (it == printed_.end() || at - it->second >= std::chrono::seconds(1)) {
                // Stored only when a line is printed, so changes at 0.0, 0.6 and 1.1 seconds print
                // the first and the third.
                printed_[info.id] = at;
                printLine("FILE " + prefix + " phase=" + info.phase.name() + " done=" + std::to_string(info.doneBytes) +
                          "/" + std::to_string(info.totalBytes) + " rate=" + formatFixed(info.bytesPerSecond / 1e6, 1) +
                          "MB/s");
            }
        } else {
            // Uses the system clock because startedAt is a time of that clock; `now` serves only
            // the progress lines.
            const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - info.startedAt).count();
            // The lower bound prevents a division by zero, or by a negative time if the clock was
            // set back. 5,000,000 bytes in 2 seconds give 2.5.
            const double avg = static_cast<double>(info.doneBytes) / std::max(seconds, 0.001) / 1e6;
            const char* result = info.phase.kind == FileTransferInfo::Phase::done        ? "done"
                                 : info.phase.kind == FileTransferInfo::Phase::cancelled ? "cancelled"
                                                                                         : "failed";
            printLine("FILE_END " + prefix + " result=" + result + " bytes=" + std::to_string(info.doneBytes) + "/" +
                      std::to_string(info.totalBytes) + " seconds=" + formatFixed(seconds, 2) +
                      " avg=" + formatFixed(avg, 1) + "MB/s detail=" + info.phase.text);
            for (const std::string& path : info.savedURLs) printLine("FILE_SAVED " + std::string(side(change.role)) + " " + path);
            printed_.erase(info.id);
        }
    }
    // The insertion must stay last: it succeeds once per id, and an earlier change in another
    // phase would otherwise use it up. cancelAfter_ is tested for presence, so a delay of 0 counts
    // too.
    if (cancelAfter_ && change.role == FileTransferHub::Role::host &&
        info.phase.kind == FileTransferInfo::Phase::transferring && cancelScheduled_.insert(info.id).second) {
        const uint32_t id = info.id;
        // The delayed step must not keep the hub alive; if the hub is gone by then, nothing
        // happens.
        std::weak_ptr<FileTransferHub> hub = change.hub;
        auto delay = std::chrono::duration<double>(std::max(0.0, *cancelAfter_));
        main_.postAfter(std::chrono::duration_cast<MainQueue::Duration>(delay), [hub, id] {
            auto strong = hub.lock();
            if (!strong) return;
            printLine("FILE_TEST bên nhận dừng id=" + std::to_string(id));
            strong->cancel(id);
        });
    }
    // The end of a test transfer counts only where the report prints: an interactive run prints
    // no lines and is not ended by its transfers.
    if (printLines_ && info.phase.isFinal() && onFinal) onFinal(info);
}

}  // namespace pelix
