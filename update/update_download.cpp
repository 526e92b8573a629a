/*
 * Turns a feed into an unpacked application folder that has passed its checks. run fetches the
 * archive into memory, has checkArchive compare it with the feed, and only then empties the work
 * folder, writes the zip and unpacks it into a folder named after the version. checkUnpacked
 * examines the result and gives the path that run returns. A failed check throws UpdateError, so
 * the caller gets no path.
 */
#include "update/update_download.h"

#include "core/crypto/crypto_util.h"
#include "core/support/app_bundle.h"
#include "update/code_signature.h"
#include "update/update_signing.h"
#include "update/update_state.h"
#include "update/zip_unpacker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

namespace pelix {
namespace fs = std::filesystem;
namespace {

void writeArchive(const fs::path& file, ByteView bytes) {
    // O_EXCL needs the name to be free, which is why run empties the work folder before it calls
    // this.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("update.zip", file, std::error_code(errno, std::generic_category()));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            throw fs::filesystem_error("update.zip", file, ec);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

bool UpdateDownload::isFolderName(const std::string& version) {
    if (version.empty() || version == "." || version == "..") return false;
    return std::none_of(version.begin(), version.end(), [](char c) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        auto u = static_cast<unsigned char>(c);
        return c == '/' || u < 0x20 || u == 0x7f;
    });
}

void UpdateDownload::checkArchive(const UpdateFeed& feed, ByteView archive, const std::string& publicKey) {
    if (archive.size() != feed.size) {
        throw UpdateError("gói tải về sai kích thước (" + std::to_string(archive.size()) + " ≠ " +
                          std::to_string(feed.size) + ")");
    }
    std::string wanted = feed.sha256;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
    if (UpdateSigning::sha256Hex(archive) != wanted) throw UpdateError("gói tải về sai mã SHA-256");
    if (!UpdateSigning::verify(publicKey, feed.signature, archive)) {
        throw UpdateError("chữ ký gói cập nhật không hợp lệ");
    }
}

fs::path UpdateDownload::checkUnpacked(const fs::path& folder, const std::string& version, const std::string& publicKey) {
    std::vector<fs::path> apps;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".app") apps.push_back(entry.path());
    }
    if (apps.empty()) throw UpdateError("gói cập nhật không chứa app");
    // Directory order is unspecified, so the smallest file name is taken to make the choice
    // repeatable: of b.app and a.app, a.app is used.
    fs::path app = *std::min_element(apps.begin(), apps.end(),
                                     [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    // symlink_status does not follow links, so a link with an .app name is refused.
    if (!fs::is_directory(fs::symlink_status(app))) throw UpdateError("gói cập nhật không chứa app");
    auto info = readBundleFields(app);
    if (!info || info->identifier != kBundleIdentifier) throw UpdateError("gói cập nhật không phải Pelix Remote");
    // The archive's signature does not cover the feed's version, so this match stops an older
    // signed build listed under a newer number.
    if (info->version != version) throw UpdateError("số phiên bản trong gói không khớp");
    CodeSignature::verify(app, publicKey);
    return app;
}

fs::path UpdateDownload::run(const UpdateFeed& feed, const std::function<void()>& replacing) {
    // feed.size caps the fetch. For a size of 1000 and a longer answer, get returns 1001 bytes and
    // checkArchive refuses the length.
    Bytes archive = fetcher_.get(feed.url, 300, feed.size);
    checkArchive(feed, archive, publicKey_);

    // Only now, with a proven archive, is the previous download thrown away.
    const fs::path& work = workFolder_.path();
    if (replacing) replacing();
    workFolder_.empty();
    std::error_code ignored;
    fs::path zip = work / "update.zip";
    writeArchive(zip, archive);
    // Gives the memory back before unpacking, which reads the zip from disk.
    archive = Bytes();

    if (!isFolderName(feed.version)) {
        fs::remove(zip, ignored);
        throw UpdateError("số phiên bản \"" + feed.version + "\" không dùng làm tên thư mục được");
    }
    fs::path destination = work / feed.version;
    try {
        ZipUnpacker::unpack(zip, destination);
    } catch (...) {
        fs::remove(zip, ignored);
        throw;
    }
    fs::remove(zip, ignored);
    return checkUnpacked(destination, feed.version, publicKey_);
}

}  // namespace pelix
