// The peer control packet decoders and the input event records of an input batch.
#include "core/crypto/identity.h"
#include "core/wire/input_event.h"
#include "core/wire/peer_messages.h"
#include "fuzz/fuzz_target.h"

using namespace pelix;

// Each seed is one complete input, not a run of packets, because the target hands the whole input
// to every decoder.
std::vector<Bytes> fuzzSeeds() {
    Identity identity;
    PunchPacket punch;
    punch.seq = 3;
    HelloPacket hello;
    hello.deviceId = 123456789;
    hello.ephemeralKey = Bytes(32, 7);
    hello.timeMs = 1'700'000'000'000;
    // Signs last, so that the signature is made over the fields as set above.
    hello.sign(identity);
    AuthPacket auth;
    auth.proof = Bytes(32, 1);
    ByteWriter events;
    // Kinds 1 to 5 go into one writer back to back, which makes this seed a batch of five records.
    for (int kind = 1; kind <= 5; ++kind) {
        InputEvent e;
        e.seq = static_cast<uint32_t>(kind);
        e.kind = static_cast<InputEvent::Kind>(kind);
        e.write(events);
    }
    return {punch.encode(),
            hello.encode(),
            auth.encode(),
            AuthResultPacket::success(SessionToken{1}, Bytes(32, 2)),
            AuthResultPacket::refusal(SessionToken{1}, AuthFail::busy, 30),
            events.take()};
}

namespace {

template <class Packet>
void decode(ByteView input) {
    // ProtoError is the accepted answer to malformed bytes. Any other exception leaves the target
    // and stops the run as a crash.
    try {
        (void)Packet::decode(input);
    } catch (const ProtoError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView input(data, size);
    decode<PunchPacket>(input);
    decode<AuthPacket>(input);
    decode<AuthResultPacket>(input);
    // verify takes the raw bytes together with the decoded packet, so it runs only when decode did
    // not throw. Its result is dropped.
    try {
        auto hello = HelloPacket::decode(input);
        (void)HelloPacket::verify(input, hello);
    } catch (const ProtoError&) {
    }
    try {
        auto reply = HelloReplyPacket::decode(input);
        (void)HelloReplyPacket::verify(input, reply, Bytes(32, 7));
    } catch (const ProtoError&) {
    }
    // Input records follow each other until the batch ends or one is bad; each read either
    // moves on or throws.
    ByteReader reader(input);
    try {
        while (reader.remaining() > 0) {
            InputEvent e = InputEvent::read(reader);
            // Writing the event out again puts the values that read accepts through the encoder
            // too; the two byte strings are not compared.
            ByteWriter again;
            e.write(again);
        }
    } catch (const ProtoError&) {
    }
    return 0;
}
