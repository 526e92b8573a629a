#pragma once

#include "core/support/byte_codec.h"

#include <openssl/types.h>

#include <memory>
#include <optional>

namespace pelix {

// One X25519 key pair, made fresh for each peer session (its ephemeral key). Holds no mutable
// state after construction; agree() may be called from any thread. Move-only.
class KeyAgreement {
public:
    // A new random key pair.
    KeyAgreement();
    // The key pair of a given 32-byte private key; none for any other length. For fixed test
    // vectors: sessions always use the random constructor.
    static std::optional<KeyAgreement> fromPrivateKey(ByteView raw);

    Bytes publicKey() const;  // 32 bytes

    // The 32-byte shared secret with the peer's 32-byte public key. None when the key has another
    // length or the agreement fails, as it does for a low-order point whose secret would be all
    // zeros: the handshake treats that as a failed handshake, never as a usable secret.
    std::optional<Bytes> agree(ByteView peerPublicKey) const;

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    explicit KeyAgreement(EVP_PKEY* key) : key_(key) {}
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace pelix
