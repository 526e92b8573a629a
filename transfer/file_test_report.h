#pragma once

#include "platform/main_queue.h"
#include "transfer/file_transfer_hub.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace pelix {

// The transfer side of scripted runs, shared by the application and the window-less host: prints
// the FILE (at most once a second per transfer), FILE_END and FILE_SAVED lines of every change,
// and with "--test-cancel-after" stops each incoming transfer on a host that many seconds after it
// first reports "transferring". Main thread.
class FileTestReport {
public:
    FileTestReport(MainQueue& main, bool printLines, std::optional<double> cancelAfter)
        : main_(main), printLines_(printLines), cancelAfter_(cancelAfter) {}

    void onChange(const FileTransferHub::Change& change);
    // Called after the lines of every final change; never in a report that prints no lines.
    std::function<void(const FileTransferInfo&)> onFinal;
    // The clock of the once-a-second progress lines (tests set their own).
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

    // "host" or "viewer".
    static const char* side(FileTransferHub::Role role);

private:
    MainQueue& main_;
    const bool printLines_;
    const std::optional<double> cancelAfter_;
    std::map<uint32_t, std::chrono::steady_clock::time_point> printed_;
    std::set<uint32_t> cancelScheduled_;
};

}  // namespace pelix
