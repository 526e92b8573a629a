/*
 * Keeps one Ed25519 key pair in an OpenSSL key object, and signs and exports through it. The
 * constructor either leaves key_ set or ends the process, which is why signing and exporting use
 * it without a null check. Verification is static: it builds a temporary key from the given public
 * bytes and never touches the machine's own key.
 */
#include "core/crypto/identity.h"

#include "core/crypto/crypto_util.h"
#include "core/support/log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace pelix {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

void Identity::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Identity::Identity(const std::optional<Bytes>& raw) {
    if (raw && raw->size() == 32) {
        key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
    }
    // Reached for absent bytes, for a wrong length, and also when OpenSSL refused 32 bytes of the
    // right length.
    if (!key_) {
        // Any 32 random bytes are a valid Ed25519 seed; CryptoUtil::random ends the process rather
        // than hand out bytes that were not random, so a new identity is never predictable.
        Bytes seed = CryptoUtil::random(32);
        key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        // The key object holds its own copy of the seed, so this buffer can be wiped before its
        // memory is released.
        OPENSSL_cleanse(seed.data(), seed.size());
        if (!key_) {
            Log::error("Không tạo được khoá nhận dạng Ed25519");
            std::abort();
        }
    }
}

Bytes Identity::publicKey() const {
    Bytes out(32);
    size_t len = out.size();
    // len goes in as the buffer's capacity and comes back as the bytes written, hence the second
    // check.
    if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) <= 0 || len != 32) return Bytes(32, 0);
    return out;
}

Bytes Identity::rawPrivateKey() const {
    Bytes out(32);
    size_t len = out.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len) <= 0 || len != 32) return Bytes(32, 0);
    return out;
}

Bytes Identity::sign(ByteView message) const {
    Bytes signature(64, 0);
    MdCtx ctx(EVP_MD_CTX_new());
    size_t len = signature.size();
    // The digest argument stays null because Ed25519 hashes internally. OpenSSL offers it only
    // through the one-shot call, so the whole message must be in memory.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) <= 0 ||
        EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) <= 0 || len != 64) {
        return Bytes(64, 0);
    }
    return signature;
}

bool Identity::verify(ByteView publicKey, ByteView signature, ByteView message) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0) return false;
    // The result is 1 for a match, 0 for a mismatch and possibly negative for an error, so only an
    // exact 1 counts as valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace pelix
