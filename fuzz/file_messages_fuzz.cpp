// The file-transfer messages at both ends of a session. Each record is one message: a byte saying
// reliable message (0) or datagram (1), then the type byte and the body; any other first byte n
// lets (n - 1) × 2 ms pass with a tick of both hubs. Every message goes to a host's hub (which
// receives pushed files into a folder of its own and has copied a file that a viewer may pull)
// and to a viewer's hub (which has asked to pull). Seeds are the recorded traffic of a real push
// and a real pull between two hubs. Besides the hubs, each message's body goes through the
// message readers directly. Nothing may be written outside the received-files folder.
//
// While an input runs, what a hub sends goes nowhere, so neither hub can change what the other
// does: the viewer's side runs on a thread of the harness's own, kept for the whole run, beside
// the host's side on the calling thread. Each hub and the workers it starts are threads of their
// own; side by side, an input costs the longer of the two sides instead of their sum. Nor does a
// side wait for its hub at each tick: the tick goes to the hub's queue behind the messages before
// it and sets the hub's clock there.
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_target.h"
#include "platform/pumped_main_queue.h"
#include "platform/serial_queue.h"
#include "transfer/clipboard_messages.h"
#include "transfer/file_messages.h"
#include "transfer/file_transfer_hub.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace pelix;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kReliable = 0, kDatagram = 1, kTick = 2;

// What a hub sends, kept as records in the order sent.
struct RecordingLink : FileLink {
    std::mutex lock;
    std::vector<Bytes> records;
    bool alive() const override { return true; }
    bool canSeal() const override { return true; }
    void sendReliable(uint8_t type, Bytes body) override {
        Bytes record{kReliable, type};
        record.insert(record.end(), body.begin(), body.end());
        std::lock_guard guard(lock);
        records.push_back(std::move(record));
    }
    void sendDatagrams(std::span<const Bytes> plaintexts) override {
        std::lock_guard guard(lock);
        for (const Bytes& p : plaintexts) {
            Bytes record{kDatagram};
            record.insert(record.end(), p.begin(), p.end());
            records.push_back(std::move(record));
        }
    }
    std::optional<PeerPath> path() const override { return PeerPath::direct(IPv4Endpoint{0x7F000001, 1}); }
    std::vector<Bytes> take() {
        std::lock_guard guard(lock);
        return std::exchange(records, {});
    }
};

// A folder for the run: the copied file, the viewer's pulls and the host's received files.
struct Folders {
    fs::path root, copied, host, viewer;
    Folders() {
        std::string pattern = "/dev/shm/pelix-file-fuzz-XXXXXX";
        if (!fs::exists("/dev/shm")) pattern = (fs::temp_directory_path() / "pelix-file-fuzz-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        copied = root / "copied.txt";
        host = root / "host";
        viewer = root / "viewer";
        std::ofstream(copied, std::ios::binary) << std::string(5000, 'x');
    }
    // Whatever the last run left, except the copied file; anything else beside the folders is a
    // file written where it must not be.
    void clear() const {
        for (const auto& entry : fs::directory_iterator(root)) {
            const fs::path& p = entry.path();
            if (p == copied) continue;
            if (p != host && p != viewer) __builtin_trap();
            fs::remove_all(p);
        }
    }
};

const Folders& folders() {
    static Folders f;
    return f;
}

// One hub on its own clock, taking the records of an input.
struct Side {
    // The hub's clock; while an input runs, moved on only by the ticks, on the hub's queue, so
    // that every message is handled at the time of the last tick before it.
    std::atomic<uint64_t> now{1'000'000};
    uint64_t later = 1'000'000;  // the time of the last tick handed over
    bool datagramsWaiting = false;  // datagrams handed over since the queue was last waited for
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    std::shared_ptr<FileTransferHub> hub;

    Side(FileTransferHub::Role role, PumpedMainQueue& main) {
        const bool host = role == FileTransferHub::Role::host;
        const std::string downloads = (host ? folders().host : folders().viewer).string();
        auto clock = [this] { return now.load(); };
        hub = FileTransferHub::create(link, {role, host ? 222u : 111u, downloads, clock, true, {}, {}, {}}, main);
        hub->peerSupport.set(true);
        if (host) hub->announceClipboard({folders().copied.string()});
    }

    // Messages and ticks are posted to the hub's queue without waiting for them.
    void deliver(ByteView record) {
        if (record.empty()) return;
        if (record[0] >= kTick) {
            later += 2000 * uint64_t(record[0] - 1);
            // Datagrams wait in the hub's inbox until a step of its own takes them: they are
            // let in before the tick that comes after them.
            if (std::exchange(datagramsWaiting, false)) hub->syncForTest();
            hub->postForTest([this, hub = hub.get(), at = later] {
                now = at;
                hub->tickForTest(at);
            });
            return;
        }
        if (record.size() < 2) return;
        const uint8_t type = record[1];
        Bytes body(record.begin() + 2, record.end());
        if (record[0] == kReliable) {
            hub->handleMessage(type, std::move(body));
        } else {
            hub->handleChannel(type, std::move(body));
            datagramsWaiting = true;
        }
    }
    // Runs the input and waits until the hub has handled all of it, then ends the hub.
    void run(const uint8_t* data, size_t size) {
        forEachFuzzRecord(data, size, [&](ByteView record) { deliver(record); });
        hub->syncForTest();
        hub.reset();
    }
};

// A host and a viewer back to back on one clock, for recording the seeds: what one sends, the
// other receives.
struct Hubs {
    PumpedMainQueue main;
    Side host{FileTransferHub::Role::host, main};
    Side viewer{FileTransferHub::Role::viewer, main};

    ~Hubs() {
        viewer.hub.reset();
        host.hub.reset();
        main.runDue();
    }
    void tick(uint64_t us) {
        for (Side* side : {&viewer, &host}) {
            side->now = side->later += us;
            side->hub->tickForTest(side->now);
        }
        main.runDue();
    }
};

// Every reader of the family over one body (after the type byte).
void readAlone(ByteView body) {
    try {
        (void)FileOffer::decodeValidated(body);
    } catch (const std::exception&) {
    }
    try {
        ByteReader r(body);
        (void)FileAck::decode(r);
    } catch (const ProtoError&) {
    }
    if (body.empty()) return;
    try {
        ByteReader r(body.subspan(1));
        (void)ClipboardMessage::decodeAnnounce(r);
    } catch (const ProtoError&) {
    }
    try {
        ByteReader r(body.subspan(1));
        (void)ClipboardMessage::decodePull(r);
    } catch (const ProtoError&) {
    }
}

}  // namespace

std::vector<Bytes> fuzzSeeds() {
    folders().clear();
    std::vector<Bytes> push, pull;
    {
        // A push of a small file from the viewer, then a pull of the host's copied file, both run
        // to the end between two hubs; each record is what one side sent.
        Hubs pair;
        fs::create_directories(folders().root / "outbox");
        std::ofstream(folders().root / "outbox" / "pushed.bin", std::ios::binary) << std::string(3000, 'p');
        auto pass = [&](std::vector<Bytes>& out, Side& from, Side& to) {
            for (auto& r : from.link->take()) {
                out.push_back(r);
                if (r[0] == kReliable) to.hub->handleMessage(r[1], Bytes(r.begin() + 2, r.end()));
                else to.hub->handleChannel(r[1], Bytes(r.begin() + 2, r.end()));
            }
        };
        auto step = [&](std::vector<Bytes>& out) {
            pass(out, pair.viewer, pair.host);
            pass(out, pair.host, pair.viewer);
            out.push_back({kTick});
            pair.tick(2000);
        };
        pair.viewer.hub->send({(folders().root / "outbox" / "pushed.bin").string()});
        for (int i = 0; i < 300; ++i) step(push);
        pair.viewer.hub->pull(1, 1, "copied.txt");
        for (int i = 0; i < 300; ++i) step(pull);
    }
    fs::remove_all(folders().root / "outbox");
    folders().clear();
    // Trailing ticks carry nothing new.
    auto trimmed = [](std::vector<Bytes> records) {
        while (!records.empty() && records.back() == Bytes{kTick}) records.pop_back();
        return records;
    };
    return {fuzzRecords(trimmed(push)), fuzzRecords(trimmed(pull))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SerialQueue viewerSide("fuzz.viewer");
    {
        PumpedMainQueue main;
        viewerSide.post([&] { Side(FileTransferHub::Role::viewer, main).run(data, size); });
        Side(FileTransferHub::Role::host, main).run(data, size);
        forEachFuzzRecord(data, size, [&](ByteView record) {
            if (record.size() >= 2 && record[0] < kTick) readAlone(record.subspan(2));
        });
        viewerSide.sync([] {});  // after the viewer's side, posted before it
        main.runDue();
    }
    folders().clear();
    return 0;
}
