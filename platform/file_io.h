#pragma once

#include <filesystem>
#include <string_view>

namespace pelix {

// Writes the whole text to a temporary file beside `file`, flushes it to the disk and moves it
// into place, so that a reader sees the old or the new file, never half of one. The file gets
// `mode` (before any byte is written, so a secret is never readable by others). False on any
// failure, with the old file left as it was.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view text, unsigned mode);

}  // namespace pelix
