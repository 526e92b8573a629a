// The file-transfer messages at both ends of a session. Each record is one message: a byte saying
// reliable message (0) or datagram (1), then the type byte and the body; any other first byte n
// lets (n - 1) × 2 ms pass with a tick of both hubs. Every message goes to a host's hub (which
// receives pushed files into a folder of its own and has copied a file that a viewer may pull)
// and to a viewer's hub (which has asked to pull). Seeds are the recorded traffic of a real push
// and a real pull between two hubs. Besides the hubs, each message's body goes through the
// message readers directly. Nothing may be written outside the received-files folder.
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_target.h"
#include "platform/pumped_main_queue.h"
#include "transfer/clipboard_messages.h"
#include "transfer/file_messages.h"
#include "transfer/file_transfer_hub.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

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

struct Hubs {
    uint64_t now = 1'000'000;
    PumpedMainQueue main;
    std::shared_ptr<RecordingLink> hostLink = std::make_shared<RecordingLink>();
    std::shared_ptr<RecordingLink> viewerLink = std::make_shared<RecordingLink>();
    std::shared_ptr<FileTransferHub> host, viewer;

    Hubs() {
        auto clock = [this] { return now; };
        host = FileTransferHub::create(hostLink, {FileTransferHub::Role::host, 222, folders().host.string(), clock, true, {}, {}, {}}, main);
        viewer = FileTransferHub::create(viewerLink,
                                         {FileTransferHub::Role::viewer, 111, folders().viewer.string(), clock, true, {}, {}, {}}, main);
        viewer->peerSupport.set(true);
        host->peerSupport.set(true);
        host->announceClipboard({folders().copied.string()});
    }
    ~Hubs() {
        viewer.reset();
        host.reset();
        main.runDue();
    }

    void deliver(ByteView record) {
        if (record.empty()) return;
        if (record[0] >= kTick) {
            now += 2000 * uint64_t(record[0] - 1);
            host->tickForTest(now);
            viewer->tickForTest(now);
            main.runDue();
            return;
        }
        if (record.size() < 2) return;
        const uint8_t type = record[1];
        const Bytes body(record.begin() + 2, record.end());
        if (record[0] == kReliable) {
            host->handleMessage(type, body);
            viewer->handleMessage(type, body);
        } else {
            host->handleChannel(type, body);
            viewer->handleChannel(type, body);
        }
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
        auto step = [&](std::vector<Bytes>& out) {
            for (auto& r : pair.viewerLink->take()) {
                out.push_back(r);
                if (r[0] == kReliable) pair.host->handleMessage(r[1], Bytes(r.begin() + 2, r.end()));
                else pair.host->handleChannel(r[1], Bytes(r.begin() + 2, r.end()));
            }
            for (auto& r : pair.hostLink->take()) {
                out.push_back(r);
                if (r[0] == kReliable) pair.viewer->handleMessage(r[1], Bytes(r.begin() + 2, r.end()));
                else pair.viewer->handleChannel(r[1], Bytes(r.begin() + 2, r.end()));
            }
            out.push_back({kTick});
            pair.now += 2000;
            pair.viewer->tickForTest(pair.now);
            pair.host->tickForTest(pair.now);
            pair.main.runDue();
        };
        pair.viewer->send({(folders().root / "outbox" / "pushed.bin").string()});
        for (int i = 0; i < 300; ++i) step(push);
        pair.viewer->pull(1, 1, "copied.txt");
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
    {
        Hubs hubs;
        forEachFuzzRecord(data, size, [&](ByteView record) {
            hubs.deliver(record);
            if (record.size() >= 2 && record[0] < kTick) readAlone(record.subspan(2));
        });
        hubs.host->syncForTest();
        hubs.viewer->syncForTest();
    }
    folders().clear();
    return 0;
}
