#include "core/crypto/crypto_util.h"

#include "core/support/log.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace pelix {
namespace {

// The engine's queues live until the process ends and may be deriving a key when it does. OpenSSL's
// own clean-up at exit would free what they are using, so it is left to the operating system.
const bool openSslKeptUntilExit = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return true;
}();

[[noreturn]] void fatal(std::string_view what) {
    Log::error(std::string("Lỗi mật mã không thể tiếp tục: ") + std::string(what));
    std::abort();
}

// Characters of the standard alphabet map to 0..63; everything else, '=' included, to -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Bytes CryptoUtil::pbkdf2(std::string_view password, ByteView salt, uint32_t iterations) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
    if (!kdf) fatal("PBKDF2 unavailable");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) fatal("PBKDF2 context");

    // Empty inputs still need a valid pointer; the length says they are empty.
    static const uint8_t empty = 0;
    uint64_t iter = iterations;
    int pkcs5 = 1;  // the plain RFC 8018 function, without the SP 800-132 minimums on salt and count
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_PASSWORD,
            password.empty() ? const_cast<uint8_t*>(&empty) : reinterpret_cast<uint8_t*>(const_cast<char*>(password.data())),
            password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          salt.empty() ? const_cast<uint8_t*>(&empty) : const_cast<uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    Bytes key(32);
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) <= 0) fatal("PBKDF2 failed");
    return key;
}

Bytes CryptoUtil::random(size_t n) {
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        size_t chunk = std::min<size_t>(n - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) fatal("secure random generator failed");
        done += chunk;
    }
    return out;
}

uint32_t CryptoUtil::randomBelow(uint32_t bound) {
    if (bound == 0) fatal("randomBelow(0)");
    // Accept only draws below the largest multiple of bound that fits, so every residue is
    // equally likely.
    const uint64_t range = uint64_t(1) << 32;
    const uint64_t limit = range - range % bound;
    for (;;) {
        Bytes b = random(4);
        uint64_t v = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
        if (v < limit) return static_cast<uint32_t>(v % bound);
    }
}

Bytes CryptoUtil::sha256(ByteView data) {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        fatal("SHA-256 failed");
    }
    return out;
}

Bytes CryptoUtil::hmacSha256(ByteView key, ByteView data) {
    static const uint8_t empty = 0;
    Bytes out(32);
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &len) ||
        len != 32) {
        fatal("HMAC-SHA256 failed");
    }
    return out;
}

bool CryptoUtil::constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CryptoUtil::base64Encode(ByteView data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; encode in slices that are whole 3-byte groups.
    const size_t slice = (INT_MAX / 4) / 3 * 3;
    size_t in = 0, pos = 0;
    while (in < data.size()) {
        size_t n = std::min(slice, data.size() - in);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos), data.data() + in,
                                      static_cast<int>(n));
        pos += static_cast<size_t>(written);
        in += n;
    }
    out.resize(pos);
    return out;
}

std::optional<Bytes> CryptoUtil::base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return Bytes{};
    if (text.size() > size_t(INT_MAX)) return std::nullopt;

    size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const size_t body = text.size() - padding;
    for (size_t i = 0; i < body; ++i) {
        if (base64Value(text[i]) < 0) return std::nullopt;
    }
    // The bits of the last character that fall past the data must be zero: one text per byte
    // string, as base64Encode writes it.
    if (padding == 1 && (base64Value(text[body - 1]) & 0x03) != 0) return std::nullopt;
    if (padding == 2 && (base64Value(text[body - 1]) & 0x0F) != 0) return std::nullopt;

    Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

void KdfFree::operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
void KdfCtxFree::operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }

void Sha256::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fatal("SHA-256 init failed");
}

void Sha256::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fatal("SHA-256 update failed");
}

Bytes Sha256::finish() {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != 32) fatal("SHA-256 final failed");
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fatal("SHA-256 init failed");
    return out;
}

}  // namespace pelix
