// The reliable channel's receiving side: each record is one RELIABLE_DATA or RELIABLE_ACK
// datagram (type byte first) for a channel that has messages of its own waiting for
// acknowledgement; any other type byte lets 10 s pass with a tick. What the channel holds must
// stay within its bounds, and a delivered message within the largest one a peer can send.
#include "core/session/reliable_channel.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_target.h"

using namespace pelix;

namespace {

// The messages a channel sends: a short one, one that fills a fragment exactly and one of three.
void sendSamples(ReliableChannel& channel) {
    channel.send(1, Bytes(20, 'a'));
    channel.send(4, Bytes(ReliableChannel::kFragmentSize - 1, 'b'));
    channel.send(16, Bytes(2500, 'c'));
}

}  // namespace

std::vector<Bytes> fuzzSeeds() {
    std::vector<Bytes> sent, acks;
    ReliableChannel sender([&](ByteView d) { sent.emplace_back(d.begin(), d.end()); }, [] { return uint64_t{0}; });
    ReliableChannel receiver([&](ByteView d) { acks.emplace_back(d.begin(), d.end()); }, [] { return uint64_t{0}; });
    sendSamples(sender);
    for (const auto& d : sent) {
        ByteReader r(ByteView(d).subspan(1));
        receiver.handleData(r);
    }
    std::vector<Bytes> conversation = sent;
    conversation.insert(conversation.end(), acks.begin(), acks.end());
    conversation.push_back({0});
    conversation.insert(conversation.end(), sent.begin(), sent.end());
    return {fuzzRecords(conversation), fuzzRecords(sent), fuzzRecords(acks)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t now = 1'000'000;
    ReliableChannel channel([](ByteView) {}, [&] { return now; });
    channel.onMessage = [](uint8_t, Bytes payload) {
        if (payload.size() + 1 > ReliableChannel::kMaxMessage) __builtin_trap();
    };
    sendSamples(channel);
    forEachFuzzRecord(data, size, [&](ByteView datagram) {
        if (datagram.empty()) return;
        ByteReader reader(datagram.subspan(1));
        if (datagram[0] == ReliableChannel::kDataType) {
            channel.handleData(reader);
        } else if (datagram[0] == ReliableChannel::kAckType) {
            channel.handleAck(reader);
        } else {
            now += 10'000'000;
            channel.tick(now, ReliableChannel::retransmissionTimeout(0));
        }
        if (channel.inboxSize() > ReliableChannel::kMaxPartial) __builtin_trap();
    });
    return 0;
}
