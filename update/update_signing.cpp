/*
 * Signs data and checks signatures with Ed25519, and writes digests as hex text. Keys and
 * signatures pass in and out as Base64, while the crypto calls work on the raw bytes. Signing and
 * reading out a public key share one PEM reader, which admits only Ed25519 private keys. A key or
 * signature that does not decode makes the check return false, while failures on the PEM side
 * throw.
 */
#include "update/update_signing.h"

#include "core/crypto/crypto_util.h"
#include "core/crypto/identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#ifndef PELIX_UPDATE_PUBLIC_KEY
#error "PELIX_UPDATE_PUBLIC_KEY must be set by the build"
#endif

namespace pelix {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> readPem(const std::filesystem::path& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.c_str(), "r"), BIO_free);
    if (!bio) throw std::runtime_error("cannot open " + pem.string());
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A PEM file can hold other key types, such as RSA. Ruling them out here lets both callers
    // count on a 32-byte public key and a 64-byte signature.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error(pem.string() + " is not an Ed25519 private key");
    }
    return key;
}

}  // namespace

std::string UpdateSigning::builtInPublicKey() { return PELIX_UPDATE_PUBLIC_KEY; }

bool UpdateSigning::verify(const std::string& publicKeyBase64, const std::string& signatureBase64, ByteView data) {
    auto key = CryptoUtil::base64Decode(publicKeyBase64);
    auto signature = CryptoUtil::base64Decode(signatureBase64);
    if (!key || key->size() != 32 || !signature) return false;
    return Identity::verify(*key, *signature, data);
}

std::string UpdateSigning::signWithPemKey(const std::filesystem::path& pem, ByteView data) {
    auto key = readPem(pem);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Bytes signature(64);
    size_t length = signature.size();
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes
    // through one call. length enters as the buffer's capacity and returns as the bytes written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1 || length != 64) {
        throw std::runtime_error("signing with " + pem.string() + " failed");
    }
    return CryptoUtil::base64Encode(signature);
}

std::string UpdateSigning::hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0x3f gives 3, then 15, so "3f".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string UpdateSigning::sha256Hex(ByteView data) { return hex(CryptoUtil::sha256(data)); }

std::string UpdateSigning::publicKeyOfPem(const std::filesystem::path& pem) {
    auto key = readPem(pem);
    Bytes raw(32);
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != 32) {
        throw std::runtime_error("no public key in " + pem.string());
    }
    return CryptoUtil::base64Encode(raw);
}

}  // namespace pelix
