// File transfer rates through the real service, a scripted host and a headless viewer on this
// machine: one push per scenario, printed as payload MB/s against the ceiling in force, with the
// sender's resends, time-outs and rate cuts and the receiver's peak memory. Scenarios that the
// rate controller keeps slow stop at a time cap and report the rate reached.
//
//   file_transfer_bench [--mb 1000] [--cap 60] [--only NAME] [--echo]
//
// --echo writes every line of the host and the viewer to stderr, the sender's once-a-second rate
// controller line included.
#include "core/crypto/crypto_session.h"
#include "core/crypto/crypto_util.h"
#include "support/child_process.h"
#include "support/rendezvous_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelix::ChildProcess;
using pelix::RendezvousProcess;

namespace {

struct Scenario {
    std::string name;
    double ceilingMBps;  // 0: lifted
    bool relay;
    std::map<std::string, std::string> env;
    std::vector<std::string> serviceArgs;
};

struct Figures {
    double mbps = 0;
    double peakMbps = 0;  // the highest rate between two of the sender's once-a-second progress lines
    double seconds = 0;
    double megabytes = 0;
    bool finished = false;
    std::string counters = "?";
    long peakRssKb = 0;
};

long peakRssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

bool echo = false;

std::unique_ptr<ChildProcess> program(const fs::path& home, std::vector<std::string> args,
                                      const RendezvousProcess& service, std::map<std::string, std::string> env,
                                      const std::string& name) {
    ChildProcess::Options o;
    if (echo) o.echoPrefix = name + ": ";
    o.program = PELIX_REMOTE_BIN;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env["HOME"] = home.string();
    o.env["PLXR_CREDENTIAL_STORE"] = "file";
    o.env["PLXR_SERVER"] = service.udpServer();
    o.env["PLXR_WS"] = service.wsUrl();
    o.env["PLXR_NO_CAPTURE"] = "1";
    o.env["LC_ALL"] = "C.UTF-8";
    o.unsetEnv = {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    return std::make_unique<ChildProcess>(std::move(o));
}

std::optional<Figures> run(const Scenario& s, const fs::path& source, const fs::path& downloads, int capSeconds) {
    RendezvousProcess::Options so;
    so.extraArgs = s.serviceArgs;
    RendezvousProcess service(so);
    char pattern[] = "/tmp/pelix-bench-XXXXXX";
    fs::path home = mkdtemp(pattern);
    Figures f;
    {
        auto host = program(home, {"--background", "--print-credentials", "--profile", "host", "--downloads",
                                   downloads.string()},
                            service, s.env, "host");
        auto credentials = host->waitForLine(ChildProcess::Stream::out, std::regex(R"(^ID=(\d+) PASSWORD=(\S+)$)"), 20s);
        if (!credentials || !host->waitForLine(ChildProcess::Stream::out, std::regex("^SERVER online"), 20s)) {
            std::fprintf(stderr, "%s: the host did not start\n%s", s.name.c_str(), host->transcript().c_str());
            return std::nullopt;
        }
        std::vector<std::string> args = {"--headless", "--verbose", "--profile", "viewer", "--connect",
                                         credentials->groups[1], "--password", credentials->groups[2], "--seconds",
                                         std::to_string(capSeconds + 30), "--test-send-file", source.string()};
        if (s.relay) args.push_back("--force-relay");
        auto viewer = program(home, args, service, s.env, "viewer");
        // The sender's progress lines, each timed when it arrives, up to its final line.
        const std::regex endLine(R"(^FILE_END viewer send id=\d+ result=(\w+) bytes=(\d+)/\d+ seconds=([\d.]+) avg=([\d.]+)MB/s)");
        const std::regex progressLine(R"(^FILE viewer send id=\d+ phase=transferring done=(\d+)/)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(capSeconds + 20);
        std::optional<ChildProcess::Line> end;
        std::vector<std::pair<std::chrono::steady_clock::time_point, double>> progress;
        for (size_t from = 0;;) {
            auto line = viewer->waitForLine(
                ChildProcess::Stream::out,
                [&](const std::string& text) {
                    return std::regex_search(text, endLine) || std::regex_search(text, progressLine);
                },
                std::chrono::duration_cast<ChildProcess::Duration>(deadline - std::chrono::steady_clock::now()), from);
            if (!line) break;
            from = line->index + 1;
            std::smatch m;
            if (std::regex_search(line->text, m, endLine)) {
                line->groups.assign(m.begin(), m.end());
                end = line;
                break;
            }
            if (std::regex_search(line->text, m, progressLine)) {
                progress.emplace_back(std::chrono::steady_clock::now(), std::stod(m[1]) / 1e6);
            }
        }
        // The steadiest second: the most bytes acknowledged between two progress lines at least
        // 0.8 s apart.
        for (size_t i = 1; i < progress.size(); ++i) {
            const double seconds = std::chrono::duration<double>(progress[i].first - progress[i - 1].first).count();
            if (seconds >= 0.8) f.peakMbps = std::max(f.peakMbps, (progress[i].second - progress[i - 1].second) / seconds);
        }
        if (end && end->groups[1] == "done") {
            f.finished = true;
            f.megabytes = std::stod(end->groups[2]) / 1e6;
            f.seconds = std::stod(end->groups[3]);
            f.mbps = std::stod(end->groups[4]);
            host->waitForLine(ChildProcess::Stream::out, std::regex("^FILE_END host"), 30s);
        } else {
            // Capped: the rate of the last progress line, the bytes acknowledged by then.
            auto lines = viewer->lines(ChildProcess::Stream::out);
            std::smatch m;
            std::regex progress(R"(^FILE viewer send id=\d+ phase=transferring done=(\d+)/\d+ rate=([\d.]+)MB/s)");
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                if (std::regex_search(*it, m, progress)) {
                    f.megabytes = std::stod(m[1]) / 1e6;
                    f.mbps = std::stod(m[2]);
                    break;
                }
            }
            f.seconds = capSeconds;
        }
        f.peakRssKb = peakRssKb(host->pid());
        std::smatch m;
        std::regex done(R"(gửi lại (\d+) mảnh · hết giờ (\d+) · giảm tốc vì mất gói (\d+) / vì trễ (\d+))");
        std::regex debug(R"(gửi lại (\d+) · hết giờ (\d+) · giảm vì mất (\d+) / trễ (\d+))");
        auto errs = viewer->lines(ChildProcess::Stream::err);
        for (auto it = errs.rbegin(); it != errs.rend(); ++it) {
            if (std::regex_search(*it, m, done) || std::regex_search(*it, m, debug)) {
                f.counters = "resends " + m[1].str() + " · time-outs " + m[2].str() + " · cuts loss " + m[3].str() +
                             " / delay " + m[4].str();
                break;
            }
        }
        viewer->stop(5s);
        host->stop(5s);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove_all(downloads, ec);
    return f;
}

// What one core does of the work every datagram costs, which bounds the rate with the ceiling
// lifted: sealing and opening a FILE_DATA datagram (1109 bytes of plaintext), and SHA-256 over the
// stream (both ends hash every byte).
void printCoreFigures() {
    using Clock = std::chrono::steady_clock;
    const pelix::Bytes key(32, 7);
    pelix::CryptoSession sender(1, key, key, true), receiver(1, key, key, false);
    const pelix::Bytes plaintext(9 + 1100, 0x5a);
    constexpr int kPackets = 200'000, kBatch = 1000;
    std::vector<pelix::Bytes> sealed(kBatch);
    double sealSeconds = 0, openSeconds = 0;
    size_t opened = 0;
    for (int done = 0; done < kPackets; done += kBatch) {
        auto start = Clock::now();
        for (auto& packet : sealed) packet = *sender.seal(plaintext);
        auto middle = Clock::now();
        for (const auto& packet : sealed) opened += receiver.open(packet).has_value();
        sealSeconds += std::chrono::duration<double>(middle - start).count();
        openSeconds += std::chrono::duration<double>(Clock::now() - middle).count();
    }
    const pelix::Bytes block(1 << 20, 0x5a);
    pelix::Sha256 hasher;
    auto start = Clock::now();
    for (int i = 0; i < 256; ++i) hasher.update(block);
    hasher.finish();
    const double hashSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double payload = 1100.0 * kPackets / 1e6;
    std::printf("one core: seal %.0f MB/s · open %.0f MB/s (payload of %zu datagrams) · SHA-256 %.0f MB/s\n",
                payload / sealSeconds, payload / openSeconds, opened, 256 * 1.048576 / hashSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t megabytes = 1000;
    int cap = 60;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--echo") {
            echo = true;
            continue;
        }
        if (i + 1 >= argc) break;
        ++i;
        if (a == "--mb") megabytes = std::stoull(argv[i]);
        if (a == "--cap") cap = std::stoi(argv[i]);
        if (a == "--only") only = argv[i];
    }
    const std::map<std::string, std::string> lifted = {{"PLXR_FILE_MAX_MBPS", "1000000"}, {"PLXR_FILE_RELAY_MBPS", "1000000"}};
    const std::vector<Scenario> scenarios = {
        {"direct", 120, false, {}, {}},
        {"direct-lifted", 0, false, lifted, {}},
        {"relay", 2.5, true, {}, {}},
        {"relay-lifted", 0, true, lifted, {}},
        {"direct-loss-0.02", 120, false, {{"PLXR_FILE_LOSS", "0.02"}}, {}},
        {"direct-loss-0.10", 120, false, {{"PLXR_FILE_LOSS", "0.10"}}, {}},
        {"relay-loss-0.02", 2.5, true, {}, {"--relay-loss", "0.02"}},
        {"relay-loss-0.10", 2.5, true, {}, {"--relay-loss", "0.10"}},
    };
    // On tmpfs a hole reads as the shared zero page; elsewhere every page is zeroed on its first read.
    // The received copy goes to tmpfs too: a gigabyte written to a disk's page cache runs into the
    // kernel's write-back throttling, which would make the figures the disk's rather than the
    // transfer's.
    std::string where = fs::is_directory("/dev/shm") ? "/dev/shm/pelix-bench-src-XXXXXX" : "/tmp/pelix-bench-src-XXXXXX";
    fs::path dir = mkdtemp(where.data());
    fs::path source = dir / "payload.bin";
    {
        // Sparse: the sender reads zeros from the page cache, so the figures are the transfer's own.
        int fd = ::open(source.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(megabytes * 1'000'000)) != 0) return 1;
        ::close(fd);
    }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("file transfer, %llu MB payload, time cap %d s, load average %s\n",
                static_cast<unsigned long long>(megabytes), cap, load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str());
    printCoreFigures();
    std::fflush(stdout);
    for (const Scenario& s : scenarios) {
        if (!only.empty() && s.name != only) continue;
        auto f = run(s, source, dir / "in", cap);
        if (!f) continue;
        std::string ceiling = s.ceilingMBps > 0 ? std::to_string(s.ceilingMBps).substr(0, std::to_string(s.ceilingMBps).find('.') + 2) + " MB/s" : "lifted";
        std::string share = s.ceilingMBps > 0 ? " (" + std::to_string(static_cast<int>(f->mbps / s.ceilingMBps * 100 + 0.5)) + " %)" : "";
        std::printf("%-18s ceiling %-10s %7.1f MB/s%s · peak %.1f MB/s · %.0f MB in %.1f s%s · %s · receiver peak RSS %ld MB\n",
                    s.name.c_str(), ceiling.c_str(), f->mbps, share.c_str(), f->peakMbps, f->megabytes, f->seconds,
                    f->finished ? "" : " (capped)", f->counters.c_str(), f->peakRssKb / 1024);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
