#pragma once

#include "core/support/byte_codec.h"

#include <optional>

namespace pelix {

// A PNG of straight-alpha RGBA pixels (4 bytes each, rows without padding), through libavcodec's
// PNG encoder; none when it cannot encode.
std::optional<Bytes> encodePng(const uint8_t* rgba, int width, int height);

}  // namespace pelix
