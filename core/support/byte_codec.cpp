/*
 * Converts between integers and big-endian bytes, most significant byte first. Reads of every
 * width share one bounds-checked loop, and writers append at the end of the buffer, so call order
 * is field order.
 */
#include "core/support/byte_codec.h"

namespace pelix {

uint64_t ByteReader::readBigEndian(size_t width) {
    if (remaining() < width) throw ProtoError::tooShort();
    uint64_t v = 0;
    // Bytes 01 02 with width 2 give v = 0x01, then 0x0102 (258).
    for (size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return v;
}

uint8_t ByteReader::u8() { return static_cast<uint8_t>(readBigEndian(1)); }
uint16_t ByteReader::u16() { return static_cast<uint16_t>(readBigEndian(2)); }
uint32_t ByteReader::u32() { return static_cast<uint32_t>(readBigEndian(4)); }
uint64_t ByteReader::u64() { return readBigEndian(8); }

Bytes ByteReader::rest() {
    Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.end());
    pos_ = data_.size();
    return out;
}

std::optional<Bytes> ByteReader::bytes(size_t n) {
    // Comparing n with what remains, rather than pos_ + n with the size, cannot overflow for a
    // huge n.
    if (remaining() < n) return std::nullopt;
    Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

ByteWriter& ByteWriter::u16(uint16_t v) {
    data_.push_back(static_cast<uint8_t>(v >> 8));
    data_.push_back(static_cast<uint8_t>(v));
    return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v) {
    // The shift must be signed: it ends the loop by reaching -8. 0x01020304 is appended as 01 02
    // 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

ByteWriter& ByteWriter::u64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) data_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

}  // namespace pelix
