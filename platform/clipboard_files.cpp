/*
 * Turns the text of a copied file list into local paths in one pass. Each line is cut out,
 * stripped at its end and handed to the URL check, which also does the percent-decoding. A line
 * that fails adds nothing and does not stop the ones after it; order and duplicates are kept.
 */
#include "platform/clipboard_files.h"

#include <optional>

namespace pelix {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> localPath(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    // Cuts before decoding, so an escaped "%23" stays in the file name as "#" instead of ending
    // the path.
    if (const size_t cut = encoded.find_first_of("?#"); cut != std::string_view::npos) encoded = encoded.substr(0, cut);
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands. "%20" gives 2 * 16 + 0 = 32,
        // a space.
        if (encoded[i] == '%' && i + 2 < encoded.size() && hexValue(encoded[i + 1]) >= 0 &&
            hexValue(encoded[i + 2]) >= 0) {
            path += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
            i += 2;
        } else {
            path += encoded[i];
        }
    }
    // Tested after decoding, because "%00" becomes a NUL only there.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

}  // namespace

std::vector<std::string> parseCopiedFiles(std::string_view mimeType, std::string_view text) {
    std::vector<std::string> paths;
    const bool gnome = mimeType == "x-special/gnome-copied-files";
    bool first = true;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // On the last line this moves past the text's size, which ends the loop.
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.remove_suffix(1);
        const bool header = gnome && first;
        first = false;
        if (header || line.empty() || line.front() == '#') continue;
        if (auto path = localPath(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

}  // namespace pelix
