#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelix {

// The local paths of a copied file list: `text/uri-list` (one URL a line, "#" lines are comments)
// or `x-special/gnome-copied-files` (a first line "copy" or "cut", then one URL a line). Only
// "file://" URLs whose host is empty or "localhost" count, percent-decoded; any other URL, and
// one that decodes to a NUL or a relative path, is skipped.
std::vector<std::string> parseCopiedFiles(std::string_view mimeType, std::string_view text);

}  // namespace pelix
