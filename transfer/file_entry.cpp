/*
 * Turns bytes, numbers and names into the forms a transfer uses, with no shared state beyond
 * constants. The name functions work on UTF-8: text is normalized or repaired first, then walked
 * with nextScalar and rebuilt with appendScalar, so those two can rely on well-formed input. Names
 * are then trimmed and cut by bytes, texts from the peer by characters. Both kinds of cut fall on
 * grapheme boundaries, so a letter never loses its accent. A name left with nothing usable becomes
 * kUnnamed.
 */
#include "transfer/file_entry.h"

#include "core/support/output_lines.h"
#include "platform/unicode_text.h"

#include <algorithm>

namespace pelix {

std::optional<FileEntry::Kind> FileEntry::kindFrom(uint8_t byte) {
    if (byte == 0) return Kind::file;
    if (byte == 1) return Kind::directory;
    return std::nullopt;
}

// Divides by 1000 until the value drops below 1000 or TB is reached, so huge counts stay in TB.
// One decimal is shown below 100 and none from there on: 2,500,000 gives 2500, then 2.5, and reads
// "2,5 MB".
std::string formatBytes(uint64_t n) {
    if (n < 1000) return std::to_string(n) + " byte";
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(n) / 1000.0;
    size_t unit = 0;
    while (value >= 1000 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    // Written with the point whatever the user's locale (Qt sets LC_NUMERIC from it), then shown
    // with the comma.
    std::string text = formatFixed(value, value >= 100 ? 0 : 1);
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " " + units[unit];
}

namespace {

const std::string kUnnamed = "Không tên";

// Decodes one scalar at `i` of valid UTF-8 (the caller repaired it) and advances `i`.
char32_t nextScalar(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    i += len;
    return c;
}

void appendScalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Control characters and the invisible or direction-changing ones that names and peer texts lose.
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// U+200C and U+200D are not in the list, because some scripts and joined emoji need them to
// display properly.
bool isInvisible(char32_t c) {
    return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string trimWhite(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    // Leading: decode forward.
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        if (!unicode::isWhiteSpaceOrNewline(nextScalar(s, i))) {
            begin = at;
            break;
        }
        // Moves along with the white space, so a text of nothing else ends with `begin` at its
        // size and the result is empty.
        begin = i;
    }
    // Trailing: find the last scalar that is not white.
    size_t lastEnd = begin;
    i = begin;
    while (i < s.size()) {
        char32_t c = nextScalar(s, i);
        // `i` already stands behind the scalar just read, so this keeps the end of the last one
        // that is not white and leaves inner blanks alone.
        if (!unicode::isWhiteSpaceOrNewline(c)) lastEnd = i;
    }
    end = lastEnd;
    return s.substr(begin, end - begin);
}

// Drops whole characters from the end of `base` while base + suffix is longer than the limit.
std::string shortenBase(const std::string& base, size_t suffixBytes, size_t limit) {
    if (base.size() + suffixBytes <= limit) return base;
    std::vector<size_t> bounds = unicode::graphemeBoundaries(base);
    // bounds: character starts and the end; keep the longest prefix that fits.
    for (size_t k = bounds.size(); k-- > 0;) {
        if (bounds[k] + suffixBytes <= limit) return base.substr(0, bounds[k]);
    }
    // Reached when the suffix alone is over the limit, so that not even an empty base fits.
    return {};
}

}  // namespace

namespace FileNames {

// The loop stops at one character, so "/" survives it and then gives an empty string.
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::string truncate(std::string_view name, size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    std::string ext = extension(name);
    // A longer "extension" is probably just text after a dot, so it is cut like the rest of the
    // name. With a limit of 255, a 300-byte name ending in ".pdf" keeps those 4 bytes and at most
    // 251 of its base.
    std::string suffix = (!ext.empty() && ext.size() <= 16) ? "." + ext : "";
    std::string base(name.substr(0, name.size() - suffix.size()));
    return shortenBase(base, suffix.size(), maxBytes) + suffix;
}

std::string sanitize(std::string_view name, bool topLevel) {
    std::string composed = unicode::nfc(name);
    std::string out;
    out.reserve(composed.size());
    for (size_t i = 0; i < composed.size();) {
        char32_t c = nextScalar(composed, i);
        // Dropped before the checks below, so a nested name of dot, U+200B, dot is recognized as
        // ".." at the end.
        if (isControl(c) || isInvisible(c)) continue;
        if (c == '/' || c == ':' || c == '\\') c = '-';
        appendScalar(out, c);
    }
    out = trimWhite(out);
    out = truncate(out, 255);
    if (topLevel) {
        size_t dots = out.find_first_not_of('.');
        out = dots == std::string::npos ? std::string() : out.substr(dots);
        out = trimWhite(out);
    }
    // Joined to a path, these would mean no new item, the folder itself or its parent.
    if (out.empty() || out == "." || out == "..") return kUnnamed;
    return out;
}

std::string variant(std::string_view name, int n, bool isDirectory) {
    std::string ext;
    // A folder's dot starts no extension: "Album.v2" becomes "Album.v2 (1)", while the file
    // "report.pdf" is split into "report" and " (1).pdf".
    if (!isDirectory) {
        ext = extension(name);
        if (!ext.empty() && ext.size() + 1 >= name.size()) ext.clear();
    }
    std::string suffix = " (" + std::to_string(n) + ")" + (ext.empty() ? "" : "." + ext);
    // At least one of the 255 bytes must remain for the base; otherwise the extension is given up
    // along with the name.
    if (suffix.size() > 254) return kUnnamed + " (" + std::to_string(n) + ")";
    std::string base(name.substr(0, name.size() - (ext.empty() ? 0 : ext.size() + 1)));
    base = shortenBase(base, suffix.size(), 255);
    if (base.empty()) base = kUnnamed;
    return base + suffix;
}

std::string cleanText(std::string_view text, size_t maxChars) {
    std::string repaired = unicode::repairUtf8(text);
    std::string blanked;
    blanked.reserve(repaired.size());
    for (size_t i = 0; i < repaired.size();) {
        char32_t c = nextScalar(repaired, i);
        // Blanks instead of removal keep words apart: "a", newline, "b" becomes "a b", where
        // sanitize would give "ab".
        appendScalar(blanked, isControl(c) || isInvisible(c) ? U' ' : c);
    }
    std::string joined;
    size_t i = 0;
    while (i < blanked.size()) {
        while (i < blanked.size() && blanked[i] == ' ') ++i;
        size_t start = i;
        while (i < blanked.size() && blanked[i] != ' ') ++i;
        if (i > start) {
            if (!joined.empty()) joined += ' ';
            joined.append(blanked, start, i - start);
        }
    }
    std::vector<size_t> bounds = unicode::graphemeBoundaries(joined);
    // The boundaries include the end, so there is one more of them than characters. For "abcdefg"
    // and a limit of 5 there are 8 boundaries and 7 characters, and the cut at bounds[5] gives
    // "abcde…".
    size_t chars = bounds.size() - 1;
    if (chars <= maxChars) return joined;
    return joined.substr(0, bounds[maxChars]) + "…";
}

}  // namespace FileNames

}  // namespace pelix
