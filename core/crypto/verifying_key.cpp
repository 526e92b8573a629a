/*
 * Pairs a parsed Ed25519 public key with a reusable verification context. Construction sets both
 * pointers or neither, so a test of key_ alone tells whether verification can run.
 */
#include "core/crypto/verifying_key.h"

#include <openssl/evp.h>

namespace pelix {

void VerifyingKey::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void VerifyingKey::ContextFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

VerifyingKey::VerifyingKey(ByteView publicKey) {
    if (publicKey.size() != 32) return;
    key_.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (key_) ctx_.reset(EVP_MD_CTX_new());
    // Also drops a good key when the context could not be allocated, so verify() never meets a key
    // without a context.
    if (!ctx_) key_.reset();
}

VerifyingKey::~VerifyingKey() = default;
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;

bool VerifyingKey::verify(ByteView signature, ByteView message) const {
    // key_ is null for a refused key and for a moved-from object; both reject every signature.
    if (!key_ || signature.size() != 64) return false;
    // Re-initialising the kept context with the kept key skips the key's parsing and the context's
    // allocation.
    if (EVP_DigestVerifyInit(ctx_.get(), nullptr, nullptr, nullptr, key_.get()) <= 0) return false;
    return EVP_DigestVerify(ctx_.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace pelix
