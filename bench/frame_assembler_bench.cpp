// Feeds the viewer's frame assembler a 60 frames/s stream of 1080p-like frame sizes (a key frame
// of about 300 KB every two seconds, deltas of 15 to 60 KB) cut into 1,100-byte fragments, with
// the loss check every 4 ms of stream time, and prints the fragments and megabytes per second
// that one core gets through `add`, delivery and `checkLoss`. Runs a clean stream, then one that
// loses and reorders fragments, where the host's resends answer each loss list after 3 ms (and
// may be lost again). Stream time is simulated; only the assembler's own work is timed.
//
//   frame_assembler_bench [--frames N] [--loss FRACTION] [--reorder FRACTION]

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string_view>
#include <vector>

#include "core/support/log.h"
#include "streaming/frame_assembler.h"

namespace pelix {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint64_t kFrameInterval = 16'667;
constexpr uint64_t kCheckInterval = 4'000;
constexpr uint64_t kResendDelay = 3'000;
constexpr uint64_t kRtt = 2'000;
constexpr size_t kChunk = 1'100;

struct Settings {
    int frames = 6'000;
    double loss = 0.05;
    double reorder = 0.05;
};

struct Frame {
    Bytes blob;
    bool key;
    uint16_t count;
};

struct Arrival {
    uint64_t at;
    uint64_t order;  // ties keep their sending order
    uint32_t fid;
    uint16_t idx;
    bool operator>(const Arrival& o) const { return at != o.at ? at > o.at : order > o.order; }
};

std::vector<Frame> makeStream(int frames, std::mt19937& random) {
    std::vector<Frame> stream;
    std::uniform_int_distribution<size_t> delta(15'000, 60'000);
    for (int i = 0; i < frames; ++i) {
        const bool key = i % 120 == 0;
        const size_t size = key ? 300'000 : delta(random);
        Frame f{Bytes(size), key, static_cast<uint16_t>((size + kChunk - 1) / kChunk)};
        for (size_t b = 0; b < size; b += 97) f.blob[b] = static_cast<uint8_t>(b);
        stream.push_back(std::move(f));
    }
    return stream;
}

struct Result {
    uint64_t fragments = 0;
    uint64_t bytes = 0;
    uint64_t delivered = 0;
    uint64_t giveUps = 0;
    uint64_t listed = 0;
    double seconds = 0;
};

Result run(const std::vector<Frame>& stream, double loss, double reorder, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> chance(0, 1);
    std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> network;
    uint64_t order = 0;
    auto send = [&](uint64_t at, uint32_t fid, uint16_t idx) {
        if (chance(random) < loss) return;
        // A reordered fragment arrives 0.2 to 1 ms late, behind fragments sent after it.
        const uint64_t late = chance(random) < reorder ? 200 + random() % 800 : 0;
        network.push({at + late, order++, fid, idx});
    };
    // The host paces each frame's fragments over the first quarter of its interval.
    for (size_t i = 0; i < stream.size(); ++i) {
        const uint64_t start = 1'000'000 + i * kFrameInterval;
        for (uint16_t idx = 0; idx < stream[i].count; ++idx) {
            send(start + idx * (kFrameInterval / 4) / stream[i].count, static_cast<uint32_t>(i), idx);
        }
    }

    Result result;
    FrameAssembler assembler;
    assembler.onFrame = [&](Bytes blob, uint64_t, uint64_t) {
        ++result.delivered;
        result.bytes += blob.size();
    };
    assembler.onGiveUp = [&] { ++result.giveUps; };

    Steady::duration busy{};
    uint64_t nextCheck = 1'000'000;
    while (!network.empty()) {
        const Arrival a = network.top();
        while (nextCheck <= a.at) {
            const auto t = Steady::now();
            auto list = assembler.checkLoss(nextCheck, kRtt);
            busy += Steady::now() - t;
            for (const auto& entry : list) {
                ++result.listed;
                const Frame& f = stream[entry.frameId];
                if (!entry.wholeFrame) {
                    for (uint16_t idx : entry.indexes) send(nextCheck + kResendDelay, entry.frameId, idx);
                } else {
                    for (uint16_t idx = 0; idx < f.count; ++idx) send(nextCheck + kResendDelay, entry.frameId, idx);
                }
            }
            nextCheck += kCheckInterval;
        }
        network.pop();
        const Frame& f = stream[a.fid];
        const size_t offset = size_t(a.idx) * kChunk;
        const ByteView chunk = ByteView(f.blob).subspan(offset, std::min(kChunk, f.blob.size() - offset));
        const auto t = Steady::now();
        assembler.add(a.fid, a.idx, f.count, f.key, chunk, a.at);
        busy += Steady::now() - t;
        ++result.fragments;
    }
    result.seconds = std::chrono::duration<double>(busy).count();
    return result;
}

void print(const char* name, const Result& r, size_t frames) {
    std::printf("%-22s %9.0f fragments/s %8.1f MB/s  %llu fragments, %llu of %zu frames delivered, %llu listed, "
                "%llu give-ups, %.3f s\n",
                name, double(r.fragments) / r.seconds, double(r.bytes) / r.seconds / 1e6,
                static_cast<unsigned long long>(r.fragments), static_cast<unsigned long long>(r.delivered), frames,
                static_cast<unsigned long long>(r.listed), static_cast<unsigned long long>(r.giveUps), r.seconds);
}

bool parse(std::string_view text, double& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace
}  // namespace pelix

int main(int argc, char** argv) {
    using namespace pelix;
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        double value = 0;
        if (!parse(argv[i + 1], value)) {
            std::fprintf(stderr, "bad value for %s\n", argv[i]);
            return 2;
        }
        if (name == "--frames") {
            s.frames = std::max(1, static_cast<int>(value));
        } else if (name == "--loss") {
            s.loss = value;
        } else if (name == "--reorder") {
            s.reorder = value;
        } else {
            std::fprintf(stderr, "usage: frame_assembler_bench [--frames N] [--loss F] [--reorder F]\n");
            return 2;
        }
    }
    std::mt19937 random(7);
    const auto stream = makeStream(s.frames, random);
    // Give-ups on the lossy stream are part of the figures, their log lines are not.
    std::fflush(stderr);
    std::freopen("/dev/null", "w", stderr);
    print("clean", run(stream, 0, 0, 1), stream.size());
    char name[64];
    std::snprintf(name, sizeof name, "%.0f%% loss, %.0f%% late", s.loss * 100, s.reorder * 100);
    print(name, run(stream, s.loss, s.reorder, 2), stream.size());
    return 0;
}
