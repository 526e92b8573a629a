#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelix::unicode {

// Unicode text rules the file names and peer texts need, over UTF-8 strings. Invalid UTF-8 in the
// input is replaced by U+FFFD first. Pure; any thread.

// Canonical composition (NFC).
std::string nfc(std::string_view text);
// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);
// The byte offsets at which the text's user-perceived characters (extended grapheme clusters)
// begin, followed by the text's length. An empty text gives {0}.
std::vector<size_t> graphemeBoundaries(std::string_view text);
// Whether the code point is white space or a line break: the space separators, line and
// paragraph separators, U+0009 to U+000D and U+0085.
bool isWhiteSpaceOrNewline(char32_t c);

}  // namespace pelix::unicode
