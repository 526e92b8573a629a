#pragma once

#include "core/support/byte_codec.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelix {

// Stateless cryptographic helpers over OpenSSL. Every operation may be called from any thread.
//
// Failures of the platform's routines that cannot happen for well-formed input (the random
// generator, PBKDF2, a digest) end the process with one log line: no caller may go on with key
// material or "random" bytes that were not produced.
struct CryptoUtil {
    // PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes (no terminator, no normalisation) with the
    // salt and iteration count, 32 bytes. Every password is valid, the empty one included.
    // iterations must be at least 1; callers check counts that come from the network.
    static Bytes pbkdf2(std::string_view password, ByteView salt, uint32_t iterations);

    // n bytes from the operating system's secure random generator.
    static Bytes random(size_t n);

    // A number drawn uniformly from 0 up to but not including bound (bound > 0), from the secure
    // generator with rejection of biased draws.
    static uint32_t randomBelow(uint32_t bound);

    static Bytes sha256(ByteView data);                 // 32 bytes
    static Bytes hmacSha256(ByteView key, ByteView data);  // 32 bytes

    // Equality whose time does not depend on where the bytes differ (for proofs and tags). The
    // lengths are not secret: different lengths are unequal at once.
    static bool constantTimeEqual(ByteView a, ByteView b);

    // Standard Base64 alphabet with padding, no line breaks.
    static std::string base64Encode(ByteView data);
    // Strict inverse of base64Encode: none for a length that is not a multiple of 4, a character
    // outside the alphabet (white space included), misplaced padding, or non-zero unused bits.
    static std::optional<Bytes> base64Decode(std::string_view text);
};

// Owners of OpenSSL's key-derivation objects, for std::unique_ptr.
struct KdfFree {
    void operator()(EVP_KDF* kdf) const;
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const;
};

// An incremental SHA-256 for data that arrives in pieces (files read chunk by chunk). Not
// thread-safe; one owner at a time. Movable, not copyable.
class Sha256 {
public:
    Sha256();
    void update(ByteView data);
    // The digest of everything given since construction or the previous finish (32 bytes); the
    // hasher then starts over for new data.
    Bytes finish();

private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace pelix
