// The media side's messages, both ends. Each record is one message: a byte saying datagram (0)
// or reliable message (1), then the type byte and the body; anything else lets 100 ms pass. The viewer's client takes what a host sends (VIDEO_FRAGMENT, INPUT_ACK, HOST_INFO,
// CURSOR, CLIPBOARD_TEXT) and reassembles frames; the host's readers take what a viewer sends
// (NACK answered from kept frames, KEYFRAME_REQUEST, FEEDBACK, VIEWER_SETTINGS, INPUT_BATCH applied
// to a fake display). The assembler must stay within its bounds, and whatever input the fake
// display got pressed must be released again by releaseAll.
#include "core/wire/input_event.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_target.h"
#include "platform/input_backend.h"
#include "platform/pumped_main_queue.h"
#include "streaming/host_messages.h"
#include "streaming/input_injector.h"
#include "streaming/sent_frames.h"
#include "streaming/video_messages.h"
#include "streaming/viewer_client.h"

#include <cstdlib>
#include <set>

using namespace pelix;

namespace {

constexpr uint8_t kDatagram = 0, kMessage = 1;

// A datagram as its encoder writes it, type byte first.
Bytes datagram(Bytes plaintext) {
    plaintext.insert(plaintext.begin(), kDatagram);
    return plaintext;
}

Bytes message(uint8_t type, ByteView body) {
    ByteWriter w(2 + body.size());
    w.u8(kMessage).u8(type).bytes(body);
    return w.take();
}

// A display of 1920 × 1080 with a key at every position; checks what it is asked to do.
class FakeDisplay : public InputBackend {
public:
    FakeDisplay()
        : keys_(KeyTable::build([](std::string_view name) -> uint32_t {
              auto code = KeyTable::macKeyCode(name);
              return code ? 8u + *code : 0u;
          })) {}
    bool canInject() const override { return true; }
    std::pair<uint8_t, uint8_t> keycodeRange() const override { return {8, 255}; }
    const KeyTable& keys() const override { return keys_; }
    DisplayRect displayBounds() const override { return {0, 0, 1920, 1080}; }
    void movePointer(int x, int y) override {
        if (x < 0 || y < 0 || x >= 1920 || y >= 1080) __builtin_trap();
    }
    void button(uint8_t b, bool down) override {
        if (b == 0) __builtin_trap();
        if (down) buttons.insert(b); else buttons.erase(b);
    }
    void key(uint8_t k, bool down) override {
        if (k < 8) __builtin_trap();
        if (down) keysDown.insert(k); else keysDown.erase(k);
    }
    void setServerRepeat(uint8_t k, bool) override {
        if (k < 8) __builtin_trap();
    }
    std::optional<bool> capsLockOn() override { return false; }
    void toggleCapsLock(uint8_t k) override {
        if (k < 8) __builtin_trap();
    }
    void flush() override {}

    std::set<uint8_t> buttons, keysDown;

private:
    KeyTable keys_;
};

// The host's side of one viewer: kept frames for NACKs, and the input injector.
struct HostSide {
    SentFrames sent;
    FakeDisplay* display = nullptr;
    std::unique_ptr<InputInjector> injector;
    uint32_t lastInput = 0;

    HostSide() {
        auto fake = std::make_unique<FakeDisplay>();
        display = fake.get();
        injector = std::make_unique<InputInjector>(std::move(fake), false);
        injector->setBounds({0, 0, 1920, 1080});
        for (uint32_t fid = 1; fid <= 3; ++fid) {
            sent.store(fid, std::make_shared<const std::vector<Bytes>>(fid, Bytes(100, static_cast<uint8_t>(fid))));
        }
    }

    void datagram(uint8_t type, ByteView body) {
        switch (type) {
            case VideoDatagram::nack: {
                size_t granted = 0;
                (void)collectResends(readNack(body), sent, [&](size_t bytes) {
                    granted += bytes;
                    return granted < 100'000;
                });
                break;
            }
            case VideoDatagram::feedback: (void)readFeedback(body); break;
            case VideoDatagram::inputBatch: {
                readInputBatch(body, lastInput, [&](const InputEvent& event) { injector->apply(event); });
                break;
            }
            default: break;
        }
    }

    void message(uint8_t type, ByteView body) {
        if (type != MediaMessage::viewerSettings) return;
        const ViewerSettings settings = ViewerSettings::read(body);
        if (settings.maxLongEdge &&
            (*settings.maxLongEdge < ViewerSettings::kMinEdge || *settings.maxLongEdge > ViewerSettings::kMaxEdge)) {
            __builtin_trap();
        }
    }
};

}  // namespace

std::vector<Bytes> fuzzSeeds() {
    EncodedFrame frame;
    frame.data = Bytes(3000, 0x42);
    frame.isKey = true;
    frame.paramSets = {Bytes(12, 1), Bytes(6, 2)};
    frame.width = 1280;
    frame.height = 720;
    const Bytes blob = FrameBlob::build(frame, 5'000);
    std::vector<Bytes> fromHost;
    for (uint16_t i = 0; i < FrameBlob::fragmentCount(blob.size()); ++i) {
        fromHost.push_back(datagram(FrameBlob::fragment(1, blob, i, true)));
    }
    fromHost.push_back(datagram(writeInputAck(7)));
    HostInfo info{"máy chủ", 1920, 1080, "1.0", true};
    fromHost.push_back(message(MediaMessage::hostInfo, info.toJson()));
    fromHost.push_back(message(MediaMessage::cursor, writeCursor(1, 2, 16, 16, Bytes{0x89, 'P', 'N', 'G'})));
    fromHost.push_back(message(MediaMessage::clipboardText, toBytes("chữ")));
    fromHost.push_back({2});

    std::vector<InputEvent> events;
    for (int kind = 1; kind <= 5; ++kind) {
        InputEvent e;
        e.seq = static_cast<uint32_t>(kind);
        e.kind = static_cast<InputEvent::Kind>(kind);
        e.x = 0.5f;
        e.y = 0.25f;
        e.down = true;
        e.keyCode = 0x24;
        e.dy = 3;
        e.flags = 0x20000;
        events.push_back(e);
    }
    const std::vector<Bytes> fromViewer = {
        datagram(writeNack({{1, false, {0, 2}}, {2, true, {}}, {9, false, {}}})),
        datagram(writeKeyframeRequest()),
        datagram(writeFeedback({12, 30, 8000, 20})),
        datagram(writeInputBatch(events)),
        message(MediaMessage::viewerSettings, toBytes(R"({"maxLongEdge":1280,"maxBitrateKbps":20000})")),
    };
    return {fuzzRecords(fromHost), fuzzRecords(fromViewer)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Frames are assembled and timed but never decoded: the decoder is the codec library's.
    static const bool noDecode = [] { return ::setenv("PLXR_NO_DECODE", "1", 1) == 0; }();
    (void)noDecode;

    uint64_t now = 1'000'000;
    PumpedMainQueue main;
    ViewerClient::Link link;
    link.established = [] { return true; };
    link.srtt = [] { return 20'000.0; };
    link.counts = [] { return std::optional<ViewerClient::PacketCounts>(ViewerClient::PacketCounts{10, 10}); };
    link.send = [](ByteView) { return true; };
    link.now = [&] { return now; };
    auto viewer = ViewerClient::create(link, main);
    std::weak_ptr<ViewerClient> weak = viewer;
    viewer->assembler().onFrame = [weak](Bytes blob, uint64_t firstAt, uint64_t completeAt) {
        if (auto self = weak.lock()) self->frameReady(std::move(blob), firstAt, completeAt);
    };
    HostSide host;

    forEachFuzzRecord(data, size, [&](ByteView record) {
        if (record.size() < 2 || record[0] > kMessage) {
            now += 100'000;
            viewer->tick(now);
            return;
        }
        const uint8_t type = record[1];
        const ByteView body = record.subspan(2);
        if (record[0] == kDatagram) {
            viewer->handleDatagram(type, body);
            host.datagram(type, body);
        } else {
            viewer->handleMessage(type, Bytes(body.begin(), body.end()));
            host.message(type, body);
        }
        const FrameAssembler& assembler = viewer->assembler();
        if (assembler.partialCount() > FrameAssembler::kMaxPartials ||
            assembler.partialBytes() > FrameAssembler::kMaxPartialBytes) {
            __builtin_trap();
        }
    });
    main.runDue();
    viewer->stop();

    host.injector->releaseAll();
    if (!host.display->buttons.empty() || !host.display->keysDown.empty()) __builtin_trap();
    return 0;
}
