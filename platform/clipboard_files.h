#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelix {

// The local files and folders copied to the desktop's clipboard, for the host's clipboard watcher.
// Main thread only.
class ClipboardFiles {
public:
    virtual ~ClipboardFiles() = default;
    // Counts every change of the clipboard since the object was made; nothing is read.
    virtual uint64_t changeCount() const = 0;
    // The copied local paths, in order; empty when nothing usable is copied or reading fails.
    virtual std::vector<std::string> filePaths() = 0;
};

// The local paths of a copied file list: `text/uri-list` (one URL a line, "#" lines are comments)
// or `x-special/gnome-copied-files` (a first line "copy" or "cut", then one URL a line). Only
// "file://" URLs whose host is empty or "localhost" count, percent-decoded; any other URL, and
// one that decodes to a NUL or a relative path, is skipped.
std::vector<std::string> parseCopiedFiles(std::string_view mimeType, std::string_view text);

}  // namespace pelix
