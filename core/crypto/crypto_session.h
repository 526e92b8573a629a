#pragma once

#include "core/crypto/replay_window.h"
#include "core/support/byte_codec.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pelix {

// The packet cipher of one established session: seals outgoing datagrams into data packets and
// opens incoming ones. Owned by its peer session, made once the password proof succeeds and
// never re-keyed.
//
// Data packet: "P" (0x50), sid (u32), direction (u8: 0 viewer to host, 1 host to viewer),
// counter (u64, 1 for the first packet of each direction), AES-256-GCM ciphertext, 16-byte tag;
// all integers big-endian, 30 bytes more than the plaintext. The 14 header bytes are the
// associated data; the 12-byte nonce (direction, three zero bytes, counter) is rebuilt by both
// ends and never sent.
//
// Threads: seal() may be called from any thread at the same time; only the counter step and
// taking or returning a cipher context take the lock, since the keys and sid never change.
// open(), received() and replay() belong to the engine queue alone and take no lock.
//
// Cipher contexts are keyed once and kept: expanding the key and preparing the GHASH tables costs
// about as much as sealing a whole datagram, so each packet only sets its nonce. Sealing keeps one
// context per thread sealing at the same time; opening keeps one.
class CryptoSession {
public:
    static constexpr size_t kOverhead = 30;  // header 14 + tag 16

    struct Opened {
        Bytes plaintext;  // the datagram, its type byte first; may be empty
        uint64_t counter;
    };

    // The viewer sends with v2h and receives with h2v (isViewer true), the host the reverse.
    // Keys must be 32 bytes (std::invalid_argument otherwise: a programming error).
    CryptoSession(uint32_t sid, ByteView sendKey, ByteView recvKey, bool isViewer);
    ~CryptoSession();
    CryptoSession(const CryptoSession&) = delete;
    CryptoSession& operator=(const CryptoSession&) = delete;

    // The whole data packet for a plaintext, with the next counter of this side.
    //
    // None once the counter has reached 2^64 - 1: the counter never wraps, because a repeated
    // counter would repeat a nonce under the same key. The session cannot send any more; callers
    // drop the datagram (a real session never gets there). None also if the cipher itself fails,
    // which OpenSSL does only when out of memory. A none takes no counter unless a counter was
    // already taken when the cipher failed.
    [[nodiscard]] std::optional<Bytes> seal(ByteView plaintext);
    // The same into `packet`, whose storage is reused (it must not overlap the plaintext); false
    // where seal() gives none. For senders that keep their buffers from batch to batch.
    [[nodiscard]] bool sealInto(ByteView plaintext, Bytes& packet);

    // The plaintext and counter of a received packet, or none for every failure alike: shorter
    // than 30 bytes, this side's own direction, a counter already seen, 0 or too old, a changed
    // header, ciphertext or tag, the wrong key. The length, direction and window are checked
    // before any decryption. A failed packet changes nothing, except that a second copy of a
    // packet already opened, once its tag checks, counts in repeated(). The type byte and session
    // id are not examined here (the engine routed the packet by them); the tag covers both.
    std::optional<Opened> open(ByteView packet);
    // The same, opened where it lies: on success `packet` holds the plaintext alone (the header and
    // tag removed) and the counter is returned; on failure `packet` may hold anything.
    std::optional<uint64_t> openInPlace(Bytes& packet);

    uint32_t sid() const { return sid_; }
    uint64_t received() const { return received_; }       // packets opened; engine queue
    uint64_t repeated() const { return repeated_; }       // authentic second copies refused; engine queue
    const ReplayWindow& replay() const { return replay_; }  // engine queue

    // Lets tests reach the end of the counter space without sealing 2^64 packets.
    void setCounterForTest(uint64_t counter);

private:
    using Key = std::array<uint8_t, 32>;
    static std::array<uint8_t, 12> nonce(uint8_t direction, uint64_t counter);
    // The checks before decryption; the counter of a packet worth decrypting, with `repeat` set for
    // a second copy of one already opened.
    std::optional<uint64_t> precheck(ByteView packet, bool& repeat) const;
    // Decrypts `packet`'s ciphertext into `out` (which may be the ciphertext itself) and checks the tag.
    bool decrypt(ByteView packet, uint64_t counter, uint8_t* out);
    // Counts an opened packet; false for a repeat.
    bool accept(uint64_t counter, bool repeat);

    const uint32_t sid_;
    Key sendKey_{};
    Key recvKey_{};
    const uint8_t sendDir_;
    const uint8_t recvDir_;
    uint64_t counter_ = 0;  // the counter of the last packet sealed; guarded by lock_
    std::mutex lock_;       // guards counter_ and sealContexts_
    std::vector<EVP_CIPHER_CTX*> sealContexts_;  // keyed with sendKey_, not in use
    EVP_CIPHER_CTX* openContext_ = nullptr;      // keyed with recvKey_; engine queue
    ReplayWindow replay_;
    uint64_t received_ = 0;
    uint64_t repeated_ = 0;
};

}  // namespace pelix
