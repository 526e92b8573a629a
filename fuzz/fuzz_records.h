#pragma once

// Stateful harnesses read their input as a run of records, each a 2-byte big-endian length and
// that many bytes (the last one cut short by the input's end), so that a mutation changes one
// message of a conversation and leaves the others whole.

#include "core/support/byte_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelix {

inline Bytes fuzzRecords(const std::vector<Bytes>& records) {
    Bytes out;
    for (const auto& r : records) {
        out.push_back(static_cast<uint8_t>(r.size() >> 8));
        out.push_back(static_cast<uint8_t>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

template <class Visit>
void forEachFuzzRecord(const uint8_t* data, size_t size, Visit&& visit) {
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = std::min(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        at += 2;
        visit(ByteView(data + at, length));
        at += length;
    }
}

}  // namespace pelix
