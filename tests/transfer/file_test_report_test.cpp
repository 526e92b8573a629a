// The transfer lines of scripted runs: at most one progress line a second per transfer, and the
// final line whenever it comes; the end of a transfer handed on only where the lines print.
#include "transfer/file_test_report.h"

#include "platform/pumped_main_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Phase = FileTransferInfo::Phase;

FileTransferHub::Change change(uint32_t id, Phase::Kind phase, uint64_t done) {
    FileTransferHub::Change c;
    c.role = FileTransferHub::Role::viewer;
    c.info.id = id;
    c.info.direction = FileTransferInfo::Direction::send;
    c.info.phase.kind = phase;
    c.info.totalBytes = 100;
    c.info.doneBytes = done;
    c.info.startedAt = std::chrono::system_clock::now();
    return c;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find(" rate=")));
    return lines;
}

TEST(FileTestReport, OneProgressLinePerSecondPerTransfer) {
    PumpedMainQueue main;
    FileTestReport report(main, true, std::nullopt);
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    auto at = start;
    report.now = [&at] { return at; };
    const struct {
        std::chrono::milliseconds when;
        uint32_t id;
        Phase::Kind phase;
        uint64_t done;
    } steps[] = {
        {0ms, 7, Phase::transferring, 10},     // printed
        {300ms, 7, Phase::transferring, 20},   // within the second: not printed
        {300ms, 8, Phase::queued, 0},          // another transfer: printed
        {999ms, 7, Phase::verifying, 90},      // a new phase is no reason either
        {1000ms, 7, Phase::verifying, 100},    // a second after the last line: printed
        {1200ms, 7, Phase::done, 100},         // the end always
        {1250ms, 8, Phase::transferring, 50},  // within its own second
    };
    testing::internal::CaptureStdout();
    for (const auto& step : steps) {
        at = start + step.when;
        report.onChange(change(step.id, step.phase, step.done));
    }
    const auto lines = linesOf(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "FILE viewer send id=7 phase=transferring done=10/100");
    EXPECT_EQ(lines[1], "FILE viewer send id=8 phase=queued done=0/100");
    EXPECT_EQ(lines[2], "FILE viewer send id=7 phase=verifying done=100/100");
    EXPECT_EQ(lines[3].substr(0, lines[3].find(" seconds=")), "FILE_END viewer send id=7 result=done bytes=100/100");
}

// Finished transfers are handed on (to count the test's transfers and end the run) only in a
// report that prints, as a scripted run's does; an interactive run's prints nothing and is not
// ended by its transfers.
TEST(FileTestReport, FinalChangesAreHandedOnOnlyWhereLinesPrint) {
    for (const bool printLines : {true, false}) {
        SCOPED_TRACE(printLines ? "scripted" : "interactive");
        PumpedMainQueue main;
        FileTestReport report(main, printLines, std::nullopt);
        std::vector<uint32_t> finals;
        report.onFinal = [&](const FileTransferInfo& info) { finals.push_back(info.id); };
        testing::internal::CaptureStdout();
        for (const auto& c : {change(7, Phase::transferring, 10), change(7, Phase::done, 100),
                              change(8, Phase::failed, 0), change(9, Phase::cancelled, 5)}) {
            report.onChange(c);
        }
        const auto lines = linesOf(testing::internal::GetCapturedStdout());
        EXPECT_EQ(lines.size(), printLines ? 4u : 0u);
        EXPECT_EQ(finals, (printLines ? std::vector<uint32_t>{7, 8, 9} : std::vector<uint32_t>{}));
    }
}

}  // namespace
}  // namespace pelix
