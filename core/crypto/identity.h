#pragma once

#include "core/support/byte_codec.h"

#include <openssl/types.h>

#include <memory>
#include <optional>

namespace pelix {

// The machine's long-term Ed25519 signing key. Holds no mutable state after construction and may
// be used from any thread. Move-only: the engine owns the one instance of the process.
class Identity {
public:
    static constexpr size_t kPublicKeySize = 32;
    static constexpr size_t kSignatureSize = 64;

    // Restores the key from its 32-byte raw form (the seed); absent bytes or bytes of another
    // length give a new random key, which nobody stores. Never fails (a broken random generator
    // ends the process).
    explicit Identity(const std::optional<Bytes>& raw = std::nullopt);

    Bytes publicKey() const;    // 32 bytes
    Bytes rawPrivateKey() const;  // 32 bytes (the seed), as stored in the configuration
    // A 64-byte signature; 64 zero bytes when signing fails, which every verifier refuses.
    Bytes sign(ByteView message) const;

    // Whether signature is a valid Ed25519 signature of message under the 32-byte public key.
    // False for every malformed key or signature; never throws.
    static bool verify(ByteView publicKey, ByteView signature, ByteView message);

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace pelix
