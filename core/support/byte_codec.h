#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelix {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Malformed input. `short_`: a read needed more bytes than remain; `malformed`: a value outside its
// allowed range (thrown by message readers, never by ByteReader itself).
class ProtoError : public std::runtime_error {
public:
    enum class Kind { short_, malformed };

    explicit ProtoError(Kind kind)
        : std::runtime_error(kind == Kind::short_ ? "short read" : "malformed value"), kind_(kind) {}

    static ProtoError tooShort() { return ProtoError(Kind::short_); }
    static ProtoError malformed() { return ProtoError(Kind::malformed); }

    Kind kind() const { return kind_; }
    bool operator==(const ProtoError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Big-endian reading cursor over bytes it does not own: the viewed bytes must outlive it.
// A read that needs more bytes than remain leaves the position unchanged.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();

    // All unread bytes, possibly none; the cursor moves to the end.
    Bytes rest();
    // The next n bytes, or none (cursor unchanged) when fewer remain.
    std::optional<Bytes> bytes(size_t n);

    size_t pos() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ >= data_.size(); }
    ByteView data() const { return data_; }

private:
    uint64_t readBigEndian(size_t width);

    ByteView data_;
    size_t pos_ = 0;
};

// Field readers shared by the message codecs. Each throws ProtoError: `short_` when the message
// ends before the field, `malformed` for a type byte other than the expected one.
inline void expectType(ByteReader& reader, uint8_t type) {
    if (reader.u8() != type) throw ProtoError::malformed();
}

inline Bytes readBytes(ByteReader& reader, size_t n) {
    auto bytes = reader.bytes(n);
    if (!bytes) throw ProtoError::tooShort();
    return std::move(*bytes);
}

template <size_t N>
std::array<uint8_t, N> readArray(ByteReader& reader) {
    auto bytes = reader.bytes(N);
    if (!bytes) throw ProtoError::tooShort();
    std::array<uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Encoders refuse fields of the wrong size: a caller's mistake, never input from the wire.
inline void requireSize(const Bytes& bytes, size_t size, const char* what) {
    if (bytes.size() != size) throw std::invalid_argument(what);
}

// Growable buffer in which a binary message is built in field order, big-endian.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(size_t reserve) { data_.reserve(reserve); }

    ByteWriter& u8(uint8_t v) {
        data_.push_back(v);
        return *this;
    }
    ByteWriter& u16(uint16_t v);
    ByteWriter& u32(uint32_t v);
    ByteWriter& u64(uint64_t v);
    ByteWriter& bytes(ByteView b) {
        data_.insert(data_.end(), b.begin(), b.end());
        return *this;
    }

    const Bytes& data() const& { return data_; }
    Bytes data() && { return std::move(data_); }
    Bytes take() { return std::move(data_); }
    size_t size() const { return data_.size(); }

private:
    Bytes data_;
};

}  // namespace pelix
