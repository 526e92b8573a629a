#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelix {

// One file or folder of a transfer, as the offer lists it. Entries form a list in which a folder
// comes before everything it contains; `parent` is the index of the containing folder, or
// kTopLevel. The file entries, in list order, are the order of the one continuous byte stream.
struct FileEntry {
    enum class Kind : uint8_t { file = 0, directory = 1 };
    static constexpr uint32_t kTopLevel = 0xFFFFFFFF;

    Kind kind = Kind::file;
    uint32_t parent = kTopLevel;
    uint64_t size = 0;    // 0 for a folder
    int64_t mtime = 0;    // whole seconds since 1970
    bool executable = false;
    bool privateMode = false;  // no permission bit for group and others
    std::string name;          // one path component, already sanitized

    // The kind of a received byte; none for anything but 0 and 1.
    static std::optional<Kind> kindFrom(uint8_t byte);

    bool operator==(const FileEntry&) const = default;
};

// A failed transfer step with its finished Vietnamese sentence, shown to the user and sent to the
// peer as it stands.
class FileTransferError : public std::runtime_error {
public:
    explicit FileTransferError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A byte count as the user reads it: decimal units, a comma as decimal separator ("1,5 KB").
std::string formatBytes(uint64_t n);

// The name rules of transfers. Pure functions over UTF-8 text; any thread.
namespace FileNames {

// The safe single path component of any name: NFC, no control or direction-changing characters,
// no "/", ":" or "\", trimmed, at most 255 bytes; a top-level name never begins with a dot; an
// empty result, "." or ".." becomes "Không tên".
std::string sanitize(std::string_view name, bool topLevel);
// The name cut to at most maxBytes UTF-8 bytes at a character boundary, keeping an extension of at
// most 16 bytes.
std::string truncate(std::string_view name, size_t maxBytes);
// The n-th numbered alternative of a taken name: "report (1).pdf", "Album (1)".
std::string variant(std::string_view name, int n, bool isDirectory);
// A text from the peer on one line: control and invisible characters become blanks, runs of
// blanks collapse, and more than maxChars characters are cut with "…".
std::string cleanText(std::string_view text, size_t maxChars);
// The last component of a path, trailing slashes left out ("/a/b/" → "b").
std::string lastComponent(std::string_view path);
// The extension by the usual path rule (text after the last "."; none for a name whose only dot
// leads it).
std::string extension(std::string_view name);

}  // namespace FileNames

}  // namespace pelix
