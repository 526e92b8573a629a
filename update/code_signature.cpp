/*
 * Signs an application folder as a list of its items and later checks the folder against that
 * list. lines scans the tree and makes one text line per item, write signs those lines and stores
 * both as JSON in the folder, and verify rebuilds the same text, checks the signature first and
 * only then compares the list with what is on disk. A mismatch ends in an UpdateError whose
 * number, 1 to 8, tells which check failed.
 */
#include "update/code_signature.h"

#include "core/crypto/crypto_util.h"
#include "core/support/app_bundle.h"
#include "platform/file_io.h"
#include "update/update_signing.h"
#include "update/update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace pelix {
namespace fs = std::filesystem;
namespace {

// One item as listed or as found on disk. In a scan, folders and files not read keep the digest
// "-", and anything but a file keeps size 0.
struct Item {
    char kind = '?';  // 'f', 'd', or '?' for anything else
    unsigned mode = 0;
    uint64_t size = 0;
    std::string digest = "-";
};

std::string fileDigest(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(file.string() + ": " + std::strerror(errno));
    Sha256 hash;
    std::vector<uint8_t> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throw std::runtime_error(file.string() + ": " + std::strerror(error));
        }
        if (n == 0) break;
        hash.update(ByteView(buffer.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return UpdateSigning::hex(hash.finish());
}

// Line breaks separate the signed lines, so a name containing one would read as two. Bytes from
// 0x80 up pass, which lets UTF-8 names through; the cast keeps a signed char from making them
// negative and thus below 0x20.
bool writablePath(const std::string& path) {
    return std::none_of(path.begin(), path.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '"' || c == '\\';
    });
}

// Every item below the folder (not following links) except CodeSignature.json at its top, by
// relative path. Digests only when asked.
std::map<std::string, Item> scan(const fs::path& app, bool digests) {
    std::map<std::string, Item> items;
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = it->path().lexically_relative(app).generic_string();
        // The signature file cannot list itself. The whole relative path is compared, so a file of
        // that name deeper down is listed like the others.
        if (relative == CodeSignature::kFileName) continue;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) {
            throw std::runtime_error(it->path().string() + ": " + std::strerror(errno));
        }
        Item item;
        item.mode = st.st_mode & 07777;
        // lstat reports a link itself, so links and special files stay '?': lines refuses them,
        // and in verify no listed kind equals it.
        if (S_ISREG(st.st_mode)) {
            item.kind = 'f';
            item.size = static_cast<uint64_t>(st.st_size);
            if (digests) item.digest = fileDigest(it->path());
        } else if (S_ISDIR(st.st_mode)) {
            item.kind = 'd';
        }
        items[relative] = item;
    }
    return items;
}

std::string modeText(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

[[noreturn]] void unsigned_(int status) {
    throw UpdateError("bản mới không mang chữ ký của Pelix (mã " + std::to_string(status) + ")");
}

[[noreturn]] void unreadable() { throw UpdateError("không đọc được chữ ký mã của bản mới"); }

// One listed line: "f 0644 87 <hex> path" or "d 0755 0 - path".
std::pair<std::string, Item> parseLine(const std::string& line) {
    Item item;
    char kind = 0;
    char mode[8] = {};
    unsigned long long size = 0;
    char digest[68] = {};
    int used = 0;
    // %n gives the offset of the path, which is then taken to the end of the line, inner spaces
    // included: 11 in "d 0755 0 - Contents". A line that ends after the digest has no path and is
    // refused.
    if (std::sscanf(line.c_str(), "%c %7s %llu %66s %n", &kind, mode, &size, digest, &used) != 4 || used <= 0 ||
        static_cast<size_t>(used) >= line.size() || (kind != 'f' && kind != 'd') || std::strlen(mode) != 4) {
        unreadable();
    }
    item.kind = kind;
    item.mode = static_cast<unsigned>(std::strtoul(mode, nullptr, 8));
    item.size = size;
    item.digest = digest;
    return {line.substr(static_cast<size_t>(used)), item};
}

}  // namespace

std::vector<std::string> CodeSignature::lines(const fs::path& app) {
    // The identifier comes first so that the signature also covers which program this is. The map
    // keeps the paths sorted, so the list does not depend on directory order.
    std::vector<std::string> out{kBundleIdentifier};
    for (const auto& [path, item] : scan(app, true)) {
        if (item.kind == '?') throw std::runtime_error(path + ": only files and folders can be signed");
        if (!writablePath(path)) throw std::runtime_error(path + ": name cannot be signed");
        out.push_back(std::string(1, item.kind) + " " + modeText(item.mode) + " " + std::to_string(item.size) + " " +
                      item.digest + " " + path);
    }
    return out;
}

void CodeSignature::write(const fs::path& app, const std::function<std::string(const std::string&)>& sign) {
    // scan leaves out an existing signature file, so a signed folder can be signed again.
    auto listed = lines(app);
    std::string text;
    for (const auto& line : listed) text += line + "\n";
    nlohmann::json doc = {{"format", 1}, {"lines", listed}, {"signature", sign(text)}};
    if (!writeFileAtomically(app / kFileName, doc.dump(2) + "\n", 0644)) {
        throw std::runtime_error("cannot write " + (app / kFileName).string());
    }
}

void CodeSignature::verify(const fs::path& app, const std::string& publicKeyBase64) {
    auto key = CryptoUtil::base64Decode(publicKeyBase64);
    if (!key || key->size() != 32) throw UpdateError("yêu cầu chữ ký mã hỏng");

    struct stat st;
    // The limit of 16,777,216 bytes is checked before the whole file is parsed into memory.
    if (::lstat((app / kFileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20)) {
        unreadable();
    }
    std::ifstream in(app / kFileName, std::ios::binary);
    // With exceptions off, bad JSON gives a discarded value, which is_object rejects. The check
    // for an empty list keeps listed[0] below valid.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains("lines") || !doc["lines"].is_array() || doc["lines"].empty() ||
        !doc.contains("signature") || !doc["signature"].is_string()) {
        unreadable();
    }
    std::string signedText;
    std::vector<std::string> listed;
    for (const auto& line : doc["lines"]) {
        if (!line.is_string()) unreadable();
        listed.push_back(line.get<std::string>());
        // Must match the text that write signed byte for byte: each line followed by one line
        // break. The layout of the JSON itself does not matter.
        signedText += listed.back() + "\n";
    }
    auto bytes = reinterpret_cast<const uint8_t*>(signedText.data());
    if (!UpdateSigning::verify(publicKeyBase64, doc["signature"].get<std::string>(), ByteView(bytes, signedText.size()))) {
        unsigned_(1);
    }
    // A valid signature over another program's list ends here.
    if (listed[0] != kBundleIdentifier) unsigned_(2);

    std::map<std::string, Item> expected;
    for (size_t i = 1; i < listed.size(); ++i) {
        auto [path, item] = parseLine(listed[i]);
        if (!expected.emplace(path, item).second) unreadable();
    }
    std::map<std::string, Item> actual;
    try {
        actual = scan(app, false);
    } catch (const std::exception&) {
        unreadable();
    }
    // This pass finds listed items that are absent, the next one finds items that are not listed.
    for (const auto& [path, item] : expected) {
        if (!actual.count(path)) unsigned_(3);
    }
    for (const auto& [path, item] : actual) {
        auto it = expected.find(path);
        if (it == expected.end()) unsigned_(4);
        if (item.kind != it->second.kind) unsigned_(5);
        if (item.mode != it->second.mode) unsigned_(6);
        if (item.size != it->second.size) unsigned_(7);
    }
    // Digests last: only files whose kind, mode and size already match are read.
    for (const auto& [path, item] : expected) {
        if (item.kind != 'f') continue;
        std::string digest;
        try {
            digest = fileDigest(app / path);
        } catch (const std::exception&) {
            // A file that has gone or become unreadable since the scan gets the same number as an
            // absent one.
            unsigned_(3);
        }
        if (digest != item.digest) unsigned_(8);
    }
}

}  // namespace pelix
