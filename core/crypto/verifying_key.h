#pragma once

#include "core/support/byte_codec.h"

#include <openssl/types.h>

#include <memory>

namespace pelix {

// Another machine's Ed25519 public key, made ready once for checking its signatures.
//
// Why: building the key object and the verification context for every check (as Identity::verify
// does) has OpenSSL parse the key and fetch the algorithm each time; the service checks every
// REGISTER and CONNECT of every registered machine, and a host every HELLO of a session, so the
// key is built once per machine or session and its context is re-armed for each check.
//
// Not thread-safe: the context is reused, so one key belongs to one queue (the service's thread,
// or the engine queue for a session's peer).
class VerifyingKey {
public:
    // A key that refuses every signature when the bytes are not a 32-byte Ed25519 public key.
    explicit VerifyingKey(ByteView publicKey);
    ~VerifyingKey();
    VerifyingKey(VerifyingKey&&) noexcept;
    VerifyingKey& operator=(VerifyingKey&&) noexcept;

    bool valid() const { return key_ != nullptr; }
    // Whether signature is a valid Ed25519 signature of message under this key; never throws.
    bool verify(ByteView signature, ByteView message) const;

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    struct ContextFree {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::unique_ptr<EVP_MD_CTX, ContextFree> ctx_;
};

}  // namespace pelix
