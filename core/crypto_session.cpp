#include "core/crypto_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <stdexcept>

namespace pelix {
namespace {

constexpr uint8_t kPacketType = 0x50;
constexpr size_t kHeader = 14;
constexpr size_t kTag = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once for the process: every packet of every session uses it, and an implicit fetch per
// packet would cost a provider lookup each time. Thread-safe after its initialisation.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

uint64_t readU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

CryptoSession::CryptoSession(uint32_t sid, ByteView sendKey, ByteView recvKey, bool isViewer)
    : sid_(sid), sendDir_(isViewer ? 0 : 1), recvDir_(isViewer ? 1 : 0) {
    if (sendKey.size() != 32 || recvKey.size() != 32) throw std::invalid_argument("session keys must be 32 bytes");
    std::copy(sendKey.begin(), sendKey.end(), sendKey_.begin());
    std::copy(recvKey.begin(), recvKey.end(), recvKey_.begin());
}

CryptoSession::~CryptoSession() {
    OPENSSL_cleanse(sendKey_.data(), sendKey_.size());
    OPENSSL_cleanse(recvKey_.data(), recvKey_.size());
}

std::array<uint8_t, 12> CryptoSession::nonce(uint8_t direction, uint64_t counter) {
    std::array<uint8_t, 12> n{};
    n[0] = direction;
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    return n;
}

void CryptoSession::setCounterForTest(uint64_t counter) {
    std::lock_guard guard(lock_);
    counter_ = counter;
}

std::optional<Bytes> CryptoSession::seal(ByteView plaintext) {
    // OpenSSL counts in int; no datagram comes near this, but the check keeps the cast honest.
    if (plaintext.size() > size_t(INT_MAX)) return std::nullopt;

    uint64_t c;
    {
        std::lock_guard guard(lock_);
        if (counter_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
        c = ++counter_;
    }

    const size_t n = plaintext.size();
    ByteWriter header(n + kOverhead);
    header.u8(kPacketType).u32(sid_).u8(sendDir_).u64(c);
    Bytes packet = header.take();
    packet.resize(n + kOverhead);

    const auto iv = nonce(sendDir_, c);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || !aes256gcm() || EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), sendKey_.data(), iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, packet.data(), int(kHeader)) != 1) {
        return std::nullopt;
    }
    if (n > 0 && EVP_EncryptUpdate(ctx.get(), packet.data() + kHeader, &len, plaintext.data(), int(n)) != 1) {
        return std::nullopt;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), packet.data() + kHeader + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), packet.data() + kHeader + n) != 1) {
        return std::nullopt;
    }
    return packet;
}

std::optional<CryptoSession::Opened> CryptoSession::open(ByteView packet) {
    const size_t length = packet.size();
    if (length < kOverhead || length - kOverhead > size_t(INT_MAX)) return std::nullopt;
    const uint8_t direction = packet[5];
    if (direction != recvDir_) return std::nullopt;
    const uint64_t c = readU64(packet.data() + 6);
    // A second copy is opened only to be counted: the viewer's loss figure tells a resend that
    // crossed a late original from one that mended a loss.
    const bool repeat = replay_.isRepeat(c);
    if (!repeat && !replay_.isFresh(c)) return std::nullopt;

    const size_t n = length - kOverhead;
    const auto iv = nonce(direction, c);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes plaintext(n);
    int len = 0;
    if (!ctx || !aes256gcm() || EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), recvKey_.data(), iv.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, packet.data(), int(kHeader)) != 1) {
        return std::nullopt;
    }
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, packet.data() + kHeader, int(n)) != 1) {
        return std::nullopt;
    }
    // OpenSSL reads the expected tag from a non-const buffer but does not change it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag),
                            const_cast<uint8_t*>(packet.data() + kHeader + n)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + n, &len) != 1) {
        return std::nullopt;
    }
    if (repeat) {
        ++repeated_;
        return std::nullopt;
    }
    replay_.mark(c);
    ++received_;
    return Opened{std::move(plaintext), c};
}

}  // namespace pelix
