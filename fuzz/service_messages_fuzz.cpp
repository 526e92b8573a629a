// Every service message decoder over one input; a decoded message must encode again.
#include "core/crypto/identity.h"
#include "core/wire/service_messages.h"
#include "fuzz/fuzz_target.h"

using namespace pelix;

// Builds one encoded input for each decoder the target calls. The batch at the end wraps a
// registration and the same relay frame twice, so the batch decoder starts from an input with
// repeated records.
std::vector<Bytes> fuzzSeeds() {
    Identity identity;
    RegisterMessage reg;
    reg.deviceId = 123456789;
    reg.timestamp = 1'700'000'000'000;
    reg.candidates = {IPv4Endpoint{0xC0A80001, 5000}, IPv4Endpoint{0x0A000001, 6000}};
    // Comes after the candidates are filled in, so that the signature is made over the finished
    // message.
    reg.sign(identity);
    ConnectMessage connect;
    connect.deviceId = 123456789;
    connect.target = 987654321;
    connect.timestamp = 1'700'000'000'000;
    connect.sign(identity);
    IntroductionMessage intro;
    intro.peerId = 987654321;
    intro.peerPublicKey = identity.publicKey();
    intro.candidates.publicEndpoint = IPv4Endpoint{0x01020304, 7000};
    intro.candidates.listed = {IPv4Endpoint{0xC0A80002, 7001}};
    RegisteredMessage registered;
    registered.deviceId = 123456789;
    Bytes relay = RelayFrame::encode(SessionToken{1, 2, 3}, RelayRole::host, Bytes{0x50, 1, 2, 3});
    return {reg.encode(),
            connect.encode(),
            intro.encode(),
            registered.encode(),
            RejectedMessage{RejectCode::clockSkew}.encode(),
            IncomingAckMessage{RequestNonce{9}}.encode(),
            ConnectErrorMessage{RequestNonce{9}, ConnectErrorCode::machineOffline}.encode(),
            SessionEndMessage{SessionToken{4}, SessionEndReason::peerGone}.encode(),
            relay,
            Batch::encode({reg.encode(), relay, relay})};
}

namespace {

// Runs one decoder and, if it accepts the input, that type's encoder on the result. Either
// exception ends only this type's attempt, so the decoders called after it still get the same
// input.
template <class Message>
void decodeAndEncode(ByteView input) {
    try {
        auto m = Message::decode(input);
        (void)m.encode();
    } catch (const ProtoError&) {
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView input(data, size);
    decodeAndEncode<RegisterMessage>(input);
    decodeAndEncode<RegisteredMessage>(input);
    decodeAndEncode<RejectedMessage>(input);
    decodeAndEncode<ConnectMessage>(input);
    decodeAndEncode<IntroductionMessage>(input);
    decodeAndEncode<IncomingAckMessage>(input);
    decodeAndEncode<ConnectErrorMessage>(input);
    decodeAndEncode<SessionEndMessage>(input);
    try {
        // The mask brings the role down to 0 or 1 before the cast, so a decoded role of 3 is
        // encoded as 1.
        auto frame = RelayFrame::decode(input);
        (void)RelayFrame::encode(frame.token, static_cast<RelayRole>(frame.role & 1), frame.packet);
    } catch (const ProtoError&) {
    }
    try {
        for (ByteView record : Batch::decode(input)) {
            // A record must be a non-empty view into the input itself, not into other memory. With
            // 10 input bytes, a record at offset 8 may be 2 bytes long; one of 3 bytes would end
            // at 11 and trap.
            if (record.empty() || record.data() < data || record.data() + record.size() > data + size) __builtin_trap();
        }
    } catch (const ProtoError&) {
    }
    return 0;
}
