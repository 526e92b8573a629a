#pragma once

#include "core/support/byte_codec.h"
#include "transfer/file_entry.h"
#include "transfer/outgoing_manifest.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelix {

// The wire family of file transfer: reliable messages OFFER 16 to PULL 22 (each body begins with
// the version byte 1) and the datagrams FILE_DATA 48 and FILE_ACK 49 (no version byte). Integers
// are big-endian.
namespace FileMessage {
constexpr uint8_t offer = 16, accept = 17, done = 18, result = 19, cancel = 20, clipboard = 21, pull = 22;
constexpr uint8_t data = 48, ack = 49;
constexpr uint8_t version = 1;
constexpr size_t chunkSize = 1100;
constexpr size_t maxOfferBody = 0x20000;
constexpr size_t maxReasonBytes = 600;
}  // namespace FileMessage

// The offer: transfer id, pull flag, total and the entry list in manifest order.
struct FileOffer {
    uint32_t id = 0;
    bool isPull = false;
    uint64_t total = 0;
    std::vector<FileEntry> entries;

    Bytes encode() const;
    // Reads and checks a whole OFFER body against this end's limits; throws FileTransferError with
    // the sentence of the first fault.
    static FileOffer decodeValidated(ByteView body);
};

// The first bytes of a UTF-8 text, cut by bytes (the reader repairs a split character).
std::string cutBytes(const std::string& text, size_t maxBytes);

Bytes acceptBody(uint32_t id, uint8_t verdict, const std::string& text);
// target 0: the sender of the message is the sending end; kind 1 stop, 2 error.
Bytes cancelBody(uint32_t id, bool weAreSender, const std::string& text, bool error);
Bytes doneBody(uint32_t id, const std::vector<Digest>& digests);
// verdict 0 with up to 50 saved names; a failure with its reason (written whole).
Bytes resultBody(uint32_t id, uint8_t verdict, const std::vector<std::string>& names, const std::string& reason);

// FILE_DATA plaintext, type byte included, written over `out` so that a sender can keep its buffers.
void fileDataPacket(uint32_t id, uint32_t seq, ByteView chunk, Bytes& out);

// FILE_ACK fields.
struct FileAck {
    struct Range {
        uint32_t start;
        uint16_t length;
    };
    uint32_t id = 0;
    uint32_t cumulative = 0;
    uint32_t latest = 0;
    uint16_t delay = 0;  // units of 10 µs
    std::vector<Range> ranges;

    // Type byte included.
    Bytes encode() const;
    // Reads after the type byte; throws ProtoError when the fixed part is short. At most 16
    // ranges are read, and a range cut short ends the list.
    static FileAck decode(ByteReader& reader);
};

}  // namespace pelix
