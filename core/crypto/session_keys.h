#pragma once

#include "core/support/byte_codec.h"

#include <cstdint>

namespace pelix {

// The keys of one session, derived once by the hello exchange and kept by its peer session.
// A plain value: no mutable shared state, usable from any thread.
struct SessionKeys {
    Bytes v2h;         // AES-256-GCM key of the viewer's packets
    Bytes h2v;         // AES-256-GCM key of the host's packets
    Bytes authV;       // HMAC-SHA256 key of the viewer's password proof
    Bytes authH;       // HMAC-SHA256 key of the host's answer proof
    Bytes transcript;  // the 32-byte handshake transcript the keys were derived from

    // HKDF-SHA256 of the X25519 shared secret followed by the password key, salted with the
    // transcript, once per key label. Two machines agree on every key only when they agree on
    // the secret, the password and every byte of the hello exchange.
    static SessionKeys derive(ByteView sharedSecret, ByteView passwordKey, ByteView transcript);
};

// SHA-256 (32 bytes) over the label "Pelix-Remote-v1" and the hello exchange's fields, in the
// viewer-then-host order both ends use whichever side they are. The byte strings are appended as
// given, without lengths: callers pass the fixed-size fields read from the packets (a 16-byte
// token and salt, 32-byte keys).
Bytes handshakeTranscript(ByteView token, uint32_t viewerId, ByteView viewerPub, ByteView viewerEph, uint32_t hostId,
                          ByteView hostPub, ByteView hostEph, ByteView salt, uint32_t iterations);

}  // namespace pelix
