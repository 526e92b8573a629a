/*
 * Holds one X25519 private key in an OpenSSL key object, hands out its public half and combines it
 * with a peer's public key. Both ends arrive at the same 32 bytes from their own private and the
 * other's public key. That raw result is input for a key derivation rather than a cipher key
 * itself.
 */
#include "core/crypto/key_agreement.h"

#include "core/crypto/crypto_util.h"
#include "core/support/log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace pelix {
namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

void KeyAgreement::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

KeyAgreement::KeyAgreement() {
    // Every 32-byte string is a valid X25519 private key (it is clamped when used).
    Bytes raw = CryptoUtil::random(32);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!key_) {
        Log::error("Không tạo được khoá X25519");
        std::abort();
    }
}

std::optional<KeyAgreement> KeyAgreement::fromPrivateKey(ByteView raw) {
    if (raw.size() != 32) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    if (!key) return std::nullopt;
    // The private constructor takes ownership of the pointer, so nothing here frees it.
    return KeyAgreement(key);
}

Bytes KeyAgreement::publicKey() const {
    Bytes out(32);
    size_t len = out.size();
    // key_ is null once the object has been moved from; such an object yields zeros here and none
    // from agree().
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) <= 0 || len != 32) return Bytes(32, 0);
    return out;
}

std::optional<Bytes> KeyAgreement::agree(ByteView peerPublicKey) const {
    if (!key_ || peerPublicKey.size() != 32) return std::nullopt;
    std::unique_ptr<EVP_PKEY, KeyFree> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    // The order is fixed by OpenSSL: initialise for derivation, then set the peer, then derive.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0) {
        return std::nullopt;
    }
    Bytes secret(32);
    size_t len = secret.size();
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0 || len != 32) return std::nullopt;
    return secret;
}

}  // namespace pelix
