#include "transfer/outgoing_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace pelix {

Digest toDigest(const Bytes& bytes) {
    Digest out{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

Digest emptyDigest() {
    static const Digest empty = toDigest(Sha256().finish());
    return empty;
}

namespace {

bool isPrivate(mode_t mode) { return (mode & 077) == 0; }

}  // namespace

std::string OutgoingManifest::title() const {
    if (topNames.size() == 1) return topNames.front();
    return std::to_string(topNames.size()) + " mục";
}

OutgoingManifest OutgoingManifest::build(const std::vector<std::string>& locations) {
    OutgoingManifest m;
    for (const std::string& location : locations) {
        const std::string shown = FileNames::lastComponent(location);
        char resolvedBuf[PATH_MAX];
        struct stat st {};
        if (!realpath(location.c_str(), resolvedBuf)) {
            // A dangling link is "neither file nor folder"; anything else cannot be examined.
            if (lstat(location.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                throw FileTransferError("«" + shown + "» không phải tệp hay thư mục thường — không gửi được.");
            }
            throw FileTransferError("Không đọc được «" + shown + "».");
        }
        const std::string resolved = resolvedBuf;
        if (lstat(resolved.c_str(), &st) != 0) throw FileTransferError("Không đọc được «" + shown + "».");
        const std::string name = FileNames::sanitize(shown, true);
        if (S_ISREG(st.st_mode)) {
            m.addFile(resolved, st, FileEntry::kTopLevel, name);
            m.topNames.push_back(name);
        } else if (S_ISDIR(st.st_mode)) {
            uint32_t index = m.addDirectory(st, FileEntry::kTopLevel, name);
            m.topNames.push_back(name);
            m.addContents(resolved, index);
        } else {
            throw FileTransferError("«" + shown + "» không phải tệp hay thư mục thường — không gửi được.");
        }
    }
    if (m.entries.empty()) throw FileTransferError("Không có gì để gửi.");
    return m;
}

void OutgoingManifest::addFile(const std::string& path, const struct stat& st, uint32_t parent,
                               const std::string& name) {
    if (entries.size() >= kMaxEntries) {
        throw FileTransferError("Quá nhiều tệp (hơn 10 000 mục) — hãy nén thư mục thành tệp .zip rồi gửi.");
    }
    uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (size > kMaxFileSize) {
        throw FileTransferError("«" + name + "» nặng " + formatBytes(size) + " — mỗi tệp tối đa 4 GB.");
    }
    if (access(path.c_str(), R_OK) != 0) throw FileTransferError("Không có quyền đọc «" + name + "».");
    totalBytes += size;
    if (totalBytes > kMaxTotal) throw FileTransferError("Tổng dung lượng quá lớn (tối đa 1 TB mỗi lần).");
    FileEntry e;
    e.kind = FileEntry::Kind::file;
    e.parent = parent;
    e.size = size;
    e.mtime = st.st_mtim.tv_sec;
    e.executable = (st.st_mode & 0111) != 0;
    e.privateMode = isPrivate(st.st_mode);
    e.name = name;
    entries.push_back(std::move(e));
    files.push_back({path, size, name});
}

uint32_t OutgoingManifest::addDirectory(const struct stat& st, uint32_t parent, const std::string& name) {
    if (entries.size() >= kMaxEntries) {
        throw FileTransferError("Quá nhiều tệp (hơn 10 000 mục) — hãy nén thư mục thành tệp .zip rồi gửi.");
    }
    FileEntry e;
    e.kind = FileEntry::Kind::directory;
    e.parent = parent;
    e.mtime = st.st_mtim.tv_sec;
    e.privateMode = isPrivate(st.st_mode);
    e.name = name;
    entries.push_back(std::move(e));
    return static_cast<uint32_t>(entries.size() - 1);
}

namespace {

// The names in a folder, sorted so that a walk is repeatable; none when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (struct dirent* d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names.emplace_back(d->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void OutgoingManifest::addContents(const std::string& folder, uint32_t index) {
    if (!listFolder(folder)) throw FileTransferError("Không đọc được thư mục «" + FileNames::lastComponent(folder) + "».");
    walk(folder, index, 1);
}

// Depth 1 holds the chosen folder's own children. A subfolder that cannot be listed is sent empty.
void OutgoingManifest::walk(const std::string& folder, uint32_t index, int depth) {
    auto names = listFolder(folder);
    if (!names) return;
    for (const std::string& raw : *names) {
        if (depth >= kMaxDepth) throw FileTransferError("Thư mục lồng quá sâu (hơn 64 cấp).");
        const std::string path = folder + "/" + raw;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            uint32_t child = addDirectory(st, index, FileNames::sanitize(raw, false));
            walk(path, child, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            if (raw == ".DS_Store") continue;
            addFile(path, st, index, FileNames::sanitize(raw, false));
        }
    }
}

SourceReader::SourceReader(std::vector<OutgoingManifest::SourceFile> files) : files_(std::move(files)) {}

SourceReader::~SourceReader() { closeHandle(); }

void SourceReader::closeHandle() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Bytes SourceReader::next(size_t max) {
    Bytes out;
    next(max, out);
    return out;
}

void SourceReader::next(size_t max, Bytes& out) {
    out.clear();
    out.reserve(max);
    while (out.size() < max) {
        if (bufPos_ < buf_.size()) {
            size_t take = std::min(max - out.size(), buf_.size() - bufPos_);
            out.insert(out.end(), buf_.begin() + static_cast<long>(bufPos_),
                       buf_.begin() + static_cast<long>(bufPos_ + take));
            bufPos_ += take;
        } else if (toRead_ > 0) {
            refill();
        } else {
            finishFile();
            if (!openNext()) break;
        }
    }
}

bool SourceReader::openNext() {
    for (;;) {
        ++index_;
        if (index_ >= static_cast<long>(files_.size())) {
            index_ = static_cast<long>(files_.size());
            return false;
        }
        const auto& file = files_[static_cast<size_t>(index_)];
        hasher_ = Sha256();
        toRead_ = file.size;
        buf_.clear();
        bufPos_ = 0;
        if (file.size == 0) {
            hashes_.push_back(emptyDigest());
            continue;
        }
        int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw FileTransferError("Không mở được «" + file.name + "» để đọc.");
        fd_ = fd;
        struct stat st {};
        if (fstat(fd_, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                closeHandle();
                throw FileTransferError("Không mở được «" + file.name + "» để đọc.");
            }
            uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
            if (size != file.size) {
                closeHandle();
                throw FileTransferError("«" + file.name + "» đã bị sửa trong lúc gửi — lưu xong tệp rồi gửi lại.");
            }
            openedSec_ = st.st_mtim.tv_sec;
            openedNsec_ = st.st_mtim.tv_nsec;
        }
        return true;
    }
}

void SourceReader::refill() {
    if (fd_ < 0) throw FileTransferError("«" + name() + "» đã bị sửa (ngắn đi) trong lúc gửi.");
    size_t want = static_cast<size_t>(std::min<uint64_t>(toRead_, 1 << 20));
    buf_.resize(want);
    ssize_t n;
    do {
        n = ::read(fd_, buf_.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        buf_.clear();
        throw FileTransferError("Đọc «" + name() + "» lỗi: " + std::strerror(err));
    }
    if (n == 0) {
        buf_.clear();
        throw FileTransferError("«" + name() + "» đã bị sửa (ngắn đi) trong lúc gửi.");
    }
    buf_.resize(static_cast<size_t>(n));
    hasher_.update(buf_);
    toRead_ -= static_cast<uint64_t>(n);
    bufPos_ = 0;
}

void SourceReader::finishFile() {
    if (index_ < 0 || fd_ < 0) return;
    const auto& file = files_[static_cast<size_t>(index_)];
    struct stat st {};
    bool unchanged = true;
    if (fstat(fd_, &st) == 0) {
        uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        unchanged = size == file.size && st.st_mtim.tv_sec == openedSec_ && st.st_mtim.tv_nsec == openedNsec_;
    }
    closeHandle();
    if (!unchanged) throw FileTransferError("«" + file.name + "» đã bị sửa trong lúc gửi — lưu xong tệp rồi gửi lại.");
    hashes_.push_back(toDigest(hasher_.finish()));
}

void SourceReader::finish() {
    if (!next(1).empty()) throw FileTransferError("Tệp nguồn đã đổi trong lúc gửi.");
}

}  // namespace pelix
