// The rendezvous service's handling: each input is a run of messages (2-byte length, then the
// message) fed to one service over a UDP and a WebSocket route, with time moving on, so that
// state built by earlier messages meets later ones.
#include "core/crypto/identity.h"
#include "core/support/byte_codec.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_target.h"
#include "server/rendezvous_service.h"

using namespace pelix;

namespace {

constexpr uint64_t kWallMs = 1'700'000'000'000;

// The same two keys for every run, so that signed seeds stay valid after mutation of other bytes.
const Identity& hostKey() {
    static Identity key;
    return key;
}
const Identity& viewerKey() {
    static Identity key;
    return key;
}

}  // namespace

std::vector<Bytes> fuzzSeeds() {
    RegisterMessage host;
    host.deviceId = 111222333;
    host.timestamp = kWallMs;
    host.sign(hostKey());
    RegisterMessage viewer;
    viewer.deviceId = 444555666;
    viewer.timestamp = kWallMs;
    viewer.sign(viewerKey());
    ConnectMessage connect;
    connect.deviceId = viewer.deviceId;
    connect.target = host.deviceId;
    connect.timestamp = kWallMs;
    connect.sign(viewerKey());
    Bytes relay = RelayFrame::encode(SessionToken{}, RelayRole::viewer, Bytes{0x50, 0, 0, 0, 1, 9});
    return {fuzzRecords({host.encode(), viewer.encode(), connect.encode(), IncomingAckMessage{connect.nonce}.encode(),
                    relay}),
            fuzzRecords({host.encode(), Batch::encode({viewer.encode(), connect.encode()})})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RendezvousService::Settings settings;
    settings.wallClockMs = [] { return kWallMs; };
    uint64_t sent = 0;
    RendezvousService service(settings, [&](const ServiceRoute&, Bytes m) { sent += m.size(); });
    const ServiceRoute routes[] = {ServiceRoute::udp(IPv4Endpoint{0x7F000001, 4000}, 0x7F000001),
                                   ServiceRoute::udp(IPv4Endpoint{0x7F000002, 4001}, 0x7F000001),
                                   ServiceRoute::webSocket(1, IPv4Endpoint{0x7F000003, 4002})};
    uint64_t now = 1'000'000;
    size_t index = 0;
    forEachFuzzRecord(data, size, [&](ByteView message) {
        service.handle(message, routes[index++ % 3], now);
        now += 300'000;
        service.tick(now);
    });
    service.connectionClosed(1);
    service.tick(now + 120'000'000);
    return 0;
}
