/*
 * Seals and opens the data packets of one session with AES-256-GCM. Sealing takes a fresh counter
 * and an idle keyed context under the lock, does the cipher work outside it, and then puts the
 * context back for the next caller. Opening runs in three steps, precheck(), decrypt() and
 * accept(), and the replay window is marked only in the last, once the tag has proved the counter
 * genuine. Both ways build the nonce from direction and counter, so a counter must never be used
 * twice with one key.
 */
#include "core/crypto/crypto_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace pelix {
namespace {

constexpr uint8_t kPacketType = 0x50;
constexpr size_t kHeader = 14;
constexpr size_t kTag = 16;

// Fetched once for the process: every packet of every session uses it, and an implicit fetch per
// packet would cost a provider lookup each time. Thread-safe after its initialisation.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// A context for AES-256-GCM with the key set and no nonce yet; null when OpenSSL fails (out of
// memory only).
EVP_CIPHER_CTX* keyedContext(const uint8_t* key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || !aes256gcm()) {
        // EVP_CIPHER_CTX_free ignores null, so this one branch serves a failed allocation and a
        // failed fetch.
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    // The null nonce argument leaves the nonce open. Each packet later calls init again with a
    // null cipher and key, which keeps the expanded key and sets only the nonce.
    const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, aes256gcm(), key, nullptr, nullptr)
                           : EVP_DecryptInit_ex2(ctx, aes256gcm(), key, nullptr, nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

uint64_t readU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

CryptoSession::CryptoSession(uint32_t sid, ByteView sendKey, ByteView recvKey, bool isViewer)
    : sid_(sid), sendDir_(isViewer ? 0 : 1), recvDir_(isViewer ? 1 : 0) {
    // Checked before copying, since a longer key would overrun the 32-byte arrays.
    if (sendKey.size() != 32 || recvKey.size() != 32) throw std::invalid_argument("session keys must be 32 bytes");
    std::copy(sendKey.begin(), sendKey.end(), sendKey_.begin());
    std::copy(recvKey.begin(), recvKey.end(), recvKey_.begin());
}

CryptoSession::~CryptoSession() {
    // A plain memset of memory about to die may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(sendKey_.data(), sendKey_.size());
    OPENSSL_cleanse(recvKey_.data(), recvKey_.size());
    // Freeing a context cleanses its key schedule.
    for (EVP_CIPHER_CTX* ctx : sealContexts_) EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_CTX_free(openContext_);
}

// Direction 1 with counter 258 gives 01, three zero bytes, then 00 00 00 00 00 00 01 02. The
// direction byte keeps the two sides' nonces apart when their counters are equal.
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
    Bytes packet;
    if (!sealInto(plaintext, packet)) return std::nullopt;
    return packet;
}

bool CryptoSession::sealInto(ByteView plaintext, Bytes& packet) {
    // OpenSSL counts in int; no datagram comes near this, but the check keeps the cast honest.
    if (plaintext.size() > size_t(INT_MAX)) return false;

    uint64_t c;
    EVP_CIPHER_CTX* ctx = nullptr;
    {
        std::lock_guard guard(lock_);
        if (counter_ == std::numeric_limits<uint64_t>::max()) return false;
        // Stepping under the lock gives each concurrent sealer its own counter. The step comes
        // first, so 0 is never sent.
        c = ++counter_;
        if (!sealContexts_.empty()) {
            ctx = sealContexts_.back();
            sealContexts_.pop_back();
        }
    }
    // Made outside the lock, so that key expansion does not hold up other sealers.
    if (!ctx) ctx = keyedContext(sendKey_.data(), true);
    if (!ctx) return false;

    const size_t n = plaintext.size();
    // A 5-byte plaintext makes 35 bytes: header at 0 to 13, ciphertext at 14 to 18, tag at 19 to
    // 34.
    packet.resize(n + kOverhead);
    uint8_t* p = packet.data();
    p[0] = kPacketType;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(sid_ >> (24 - 8 * i));
    p[5] = sendDir_;
    for (int i = 0; i < 8; ++i) p[6 + i] = static_cast<uint8_t>(c >> (56 - 8 * i));

    const auto iv = nonce(sendDir_, c);
    int len = 0;
    // The order is fixed by GCM: nonce, header as associated data (null output), plaintext, final,
    // and only then the tag.
    bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, p, int(kHeader)) == 1 &&
              (n == 0 || EVP_EncryptUpdate(ctx, p + kHeader, &len, plaintext.data(), int(n)) == 1) &&
              EVP_EncryptFinal_ex(ctx, p + kHeader + n, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), p + kHeader + n) == 1;
    std::lock_guard guard(lock_);
    // Returned after a failure too, as the next use sets a new nonce before anything else.
    sealContexts_.push_back(ctx);
    return ok;
}

std::optional<uint64_t> CryptoSession::precheck(ByteView packet, bool& repeat) const {
    const size_t length = packet.size();
    // Comes first because the header reads below need these bytes and the unsigned subtraction
    // would wrap on a shorter packet.
    if (length < kOverhead || length - kOverhead > size_t(INT_MAX)) return std::nullopt;
    if (packet[5] != recvDir_) return std::nullopt;
    const uint64_t c = readU64(packet.data() + 6);
    // A second copy is opened only to be counted: the viewer's loss figure tells a resend that
    // crossed a late original from one that mended a loss.
    repeat = replay_.isRepeat(c);
    if (!repeat && !replay_.isFresh(c)) return std::nullopt;
    return c;
}

// Plaintext reaches `out` before the tag is checked in the final call, so callers must not use it
// unless this returns true.
bool CryptoSession::decrypt(ByteView packet, uint64_t counter, uint8_t* out) {
    if (!openContext_) openContext_ = keyedContext(recvKey_.data(), false);
    EVP_CIPHER_CTX* ctx = openContext_;
    if (!ctx) return false;
    const size_t n = packet.size() - kOverhead;
    const auto iv = nonce(recvDir_, counter);
    int len = 0;
    // OpenSSL reads the expected tag from a non-const buffer but does not change it.
    return EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &len, packet.data(), int(kHeader)) == 1 &&
           (n == 0 || EVP_DecryptUpdate(ctx, out, &len, packet.data() + kHeader, int(n)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), const_cast<uint8_t*>(packet.data() + kHeader + n)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

bool CryptoSession::accept(uint64_t counter, bool repeat) {
    if (repeat) {
        ++repeated_;
        return false;
    }
    replay_.mark(counter);
    ++received_;
    return true;
}

std::optional<CryptoSession::Opened> CryptoSession::open(ByteView packet) {
    bool repeat = false;
    const auto c = precheck(packet, repeat);
    if (!c) return std::nullopt;
    Bytes plaintext(packet.size() - kOverhead);
    // accept() runs only if decrypt() succeeded, so a packet with a bad tag neither marks the
    // window nor counts. An authentic repeat is counted there and still yields none.
    if (!decrypt(packet, *c, plaintext.data()) || !accept(*c, repeat)) return std::nullopt;
    return Opened{std::move(plaintext), *c};
}

std::optional<uint64_t> CryptoSession::openInPlace(Bytes& packet) {
    bool repeat = false;
    const auto c = precheck(packet, repeat);
    if (!c) return std::nullopt;
    const size_t n = packet.size() - kOverhead;
    if (!decrypt(packet, *c, packet.data() + kHeader) || !accept(*c, repeat)) return std::nullopt;
    // Source and target overlap once the plaintext is longer than the 14-byte header, hence
    // memmove.
    std::memmove(packet.data(), packet.data() + kHeader, n);
    packet.resize(n);
    return c;
}

}  // namespace pelix
