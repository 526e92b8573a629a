/*
 * Turns the results of a handshake into the session's keys. The transcript hash binds both sides'
 * ids, keys, token, salt and iteration count, and then serves as the HKDF salt, so a difference in
 * any of them gives unrelated keys. The transcript therefore has to be computed before the
 * derivation.
 */
#include "core/crypto/session_keys.h"

#include "core/crypto/crypto_util.h"
#include "core/support/log.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace pelix {
namespace {

// Part of the hashed input: changing it gives every session a different transcript, and the two
// ends must use the same text.
constexpr std::string_view kTranscriptLabel = "Pelix-Remote-v1";

Bytes hkdfSha256(ByteView ikm, ByteView salt, std::string_view info) {
    // Stands in for the data pointer of an empty view, which may be null; the length passed beside
    // it is still 0.
    static const uint8_t empty = 0;
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    Bytes out(32);
    // A writable array because the parameter constructor takes a non-const char pointer; the size
    // 0 given below makes it measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          ikm.empty() ? const_cast<uint8_t*>(&empty) : const_cast<uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          salt.empty() ? const_cast<uint8_t*>(&empty) : const_cast<uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
        // HKDF cannot fail for these inputs; a library that cannot run it cannot run a session.
        Log::error("Không chạy được HKDF-SHA256");
        std::abort();
    }
    return out;
}

}  // namespace

SessionKeys SessionKeys::derive(ByteView sharedSecret, ByteView passwordKey, ByteView transcript) {
    Bytes ikm;
    // Reserving the full length keeps the inserts from reallocating, which would leave a copy of
    // the shared secret in freed memory that the wipe below cannot reach.
    ikm.reserve(sharedSecret.size() + passwordKey.size());
    ikm.insert(ikm.end(), sharedSecret.begin(), sharedSecret.end());
    ikm.insert(ikm.end(), passwordKey.begin(), passwordKey.end());

    SessionKeys keys;
    // Only the label differs between the four calls, and that alone makes the keys independent.
    // Viewer and host use the same labels, so each one's sending key is the other's receiving key.
    keys.v2h = hkdfSha256(ikm, transcript, "plxr v2h");
    keys.h2v = hkdfSha256(ikm, transcript, "plxr h2v");
    keys.authV = hkdfSha256(ikm, transcript, "plxr auth-v");
    keys.authH = hkdfSha256(ikm, transcript, "plxr auth-h");
    keys.transcript.assign(transcript.begin(), transcript.end());
    OPENSSL_cleanse(ikm.data(), ikm.size());
    return keys;
}

Bytes handshakeTranscript(ByteView token, uint32_t viewerId, ByteView viewerPub, ByteView viewerEph, uint32_t hostId,
                          ByteView hostPub, ByteView hostEph, ByteView salt, uint32_t iterations) {
    // With the fixed-size fields the input is 15 + 16 + 4 + 32 + 32 + 4 + 32 + 32 + 16 + 4 = 187
    // bytes, within the 256 given here. Reordering the fields changes the hash and so every key.
    ByteWriter w(256);
    w.bytes(ByteView(reinterpret_cast<const uint8_t*>(kTranscriptLabel.data()), kTranscriptLabel.size()))
        .bytes(token)
        .u32(viewerId)
        .bytes(viewerPub)
        .bytes(viewerEph)
        .u32(hostId)
        .bytes(hostPub)
        .bytes(hostEph)
        .bytes(salt)
        .u32(iterations);
    return CryptoUtil::sha256(w.data());
}

}  // namespace pelix
