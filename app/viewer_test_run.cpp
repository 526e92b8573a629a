#include "app/viewer_test_run.h"

#include "core/session/peer_session.h"
#include "core/session/session_files.h"
#include "core/support/output_lines.h"
#include "core/wire/input_event.h"
#include "platform/main_queue.h"
#include "streaming/host_messages.h"
#include "streaming/viewer_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pelix {

using namespace std::chrono_literals;

void ViewerTestRun::startHeadless(const std::shared_ptr<PeerSession>& session,
                                  const std::shared_ptr<ViewerClient>& client) {
    headless_.push_back(client);
    std::weak_ptr<PeerSession> weakSession = session;
    client->setOnHostInfo([weakSession](const nlohmann::json& info) {
        auto s = weakSession.lock();
        if (!s || !s->files) return;
        s->files->peerSupport.set(HostInfo::takesFiles(info));
    });
    // Holds the statistics rather than the client: this runs on the decode queue, where the
    // client must never lose its last reference.
    std::weak_ptr<ViewerStats> weakStats = client->stats();
    client->setOnImage([weakSession, weakStats](const PictureRef&, const FrameTiming& timing) {
        auto s = weakSession.lock();
        auto stats = weakStats.lock();
        if (s && stats) stats->addFrame(timing, timing.decodedUs, s->clockOffset());
    });
    startStatsPrinter(client);
}

void ViewerTestRun::startStatsPrinter(const std::shared_ptr<ViewerClient>& client) {
    printed_ = client;
    printing_ = true;
    const uint64_t printer = ++printer_;
    std::weak_ptr<ViewerTestRun> weak = weak_from_this();
    main_.postAfter(1s, [weak, printer] {
        if (auto self = weak.lock()) self->printStats(printer);
    });
}

void ViewerTestRun::printStats(uint64_t printer) {
    if (!printing_ || printer != printer_) return;
    std::weak_ptr<ViewerTestRun> weak = weak_from_this();
    main_.postAfter(1s, [weak, printer] {
        if (auto self = weak.lock()) self->printStats(printer);
    });
    auto client = printed_.lock();
    if (!client) return;
    const ViewerStatsSnapshot s = client->stats()->snapshot();
    stats_.push_back(s);
    auto session = client->session().lock();
    printLine(statsLine(s, rttMs(session.get()), pathWord(session.get())));
}

std::string ViewerTestRun::finish() {
    printing_ = false;
    return summaryLine(stats_);
}

double ViewerTestRun::rttMs(const PeerSession* session) { return session ? rttMs(session->srtt()) : 0; }

double ViewerTestRun::rttMs(double srttMicroseconds) { return std::floor(std::max(500.0, srttMicroseconds)) / 1000; }

std::string ViewerTestRun::pathWord(const PeerSession* session) {
    auto path = session ? session->path() : std::nullopt;
    if (!path) return "?";
    return path->isDirect() ? "direct" : "relay";
}

std::string ViewerTestRun::statsLine(const ViewerStatsSnapshot& s, double rtt, const std::string& path) {
    return "STATS " + std::to_string(s.width) + "x" + std::to_string(s.height) + " fps=" + formatFixed(s.fps, 0) +
           " mbps=" + formatFixed(s.mbps, 2) + " rtt=" + formatFixed(rtt, 1) + " loss=" + formatFixed(s.lossPct, 1) +
           "% total=" + formatFixed(s.totalMs, 1) + " cap=" + formatFixed(s.captureMs, 1) +
           " enc=" + formatFixed(s.encodeMs, 1) + " net=" + formatFixed(s.networkMs, 1) +
           " dec=" + formatFixed(s.decodeMs, 1) + " disp=" + formatFixed(s.displayMs, 1) +
           " n=" + std::to_string(s.samples) + " path=" + path;
}

std::string ViewerTestRun::summaryLine(const std::vector<ViewerStatsSnapshot>& stats) {
    std::vector<ViewerStatsSnapshot> samples;
    for (size_t i = 2; i < stats.size(); ++i) {
        if (stats[i].samples > 0) samples.push_back(stats[i]);
    }
    if (samples.empty()) return "SUMMARY no-frames";
    auto mean = [&samples](double ViewerStatsSnapshot::*field) {
        double sum = 0;
        for (const auto& s : samples) sum += s.*field;
        return sum / static_cast<double>(samples.size());
    };
    using S = ViewerStatsSnapshot;
    return "SUMMARY seconds=" + std::to_string(samples.size()) + " fps=" + formatFixed(mean(&S::fps), 1) +
           " mbps=" + formatFixed(mean(&S::mbps), 2) + " loss=" + formatFixed(mean(&S::lossPct), 2) +
           "% total=" + formatFixed(mean(&S::totalMs), 1) + " cap=" + formatFixed(mean(&S::captureMs), 1) +
           " enc=" + formatFixed(mean(&S::encodeMs), 1) + " net=" + formatFixed(mean(&S::networkMs), 1) +
           " dec=" + formatFixed(mean(&S::decodeMs), 1) + " disp=" + formatFixed(mean(&S::displayMs), 1);
}

void ViewerTestRun::runTestInput(const std::shared_ptr<ViewerClient>& client) {
    main_.postAfter(1500ms, [client] {
        for (int i = 0; i <= 10; ++i) {
            InputEvent move;
            move.kind = InputEvent::Kind::mouseMove;
            move.x = 0.2f + 0.005f * static_cast<float>(i);
            move.y = 0.75f;
            move.clickCount = 1;
            client->send(move);
        }
        for (uint32_t flags : {0x20102u, 0x100u}) {
            InputEvent shift;
            shift.kind = InputEvent::Kind::flags;
            shift.flags = flags;
            shift.keyCode = 56;
            shift.clickCount = 1;
            client->send(shift);
        }
        printLine("TEST_INPUT sent target=0.25,0.75");
    });
}

}  // namespace pelix
