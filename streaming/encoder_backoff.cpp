/*
 * Doubles the retry wait per consecutive failure: 2,000,000 µs after the third, 8,000,000 from the
 * fifth.
 */
#include "streaming/encoder_backoff.h"

#include <algorithm>

namespace pelix {

void EncoderBackoff::failed(uint64_t nowUs) {
    ++failures_;
    uint64_t delay = kFirstDelayUs;
    for (int i = 1; i < failures_ && delay < kMaxDelayUs; ++i) delay *= 2;
    retryAtUs_ = nowUs + std::min(delay, kMaxDelayUs);
}

}  // namespace pelix
