/*
 * Turns chosen paths into an ordered entry list and then streams the files it lists, hashing them
 * on the way. The walk adds a folder before its contents, so a child's parent index is lower than
 * its own. `files` keeps the order in which the entries were added, and the reader follows it. On
 * the reading side, blocks and file ends go through one queue, `ready_`, to the caller's side, and
 * emptied blocks come back through `spare_`; one lock and one condition variable guard both
 * directions. A caller takes the bytes with `next` and then calls `finish`, without which the last
 * file's end may stay unchecked.
 */
#include "transfer/outgoing_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pelix {

// Copies at most 32 bytes: a longer input is cut and a shorter one leaves zeros at the tail.
Digest toDigest(const Bytes& bytes) {
    Digest out{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

// Hashes zero bytes once, on the first call; the language makes that initialisation safe when
// several threads arrive together.
Digest emptyDigest() {
    static const Digest empty = toDigest(Sha256().finish());
    return empty;
}

namespace {

// True when group and others have no permission bit: 0600 & 077 is 0, while 0640 & 077 leaves 040.
bool isPrivate(mode_t mode) { return (mode & 077) == 0; }

// An empty function counts as "not stopped", which is what the default argument of `build` relies
// on.
void giveUpIfStopped(const OutgoingManifest::Stopped& stopped) {
    if (stopped && stopped()) throw FileTransferError("Đã huỷ");
}

}  // namespace

std::string OutgoingManifest::title() const {
    if (topNames.size() == 1) return topNames.front();
    return std::to_string(topNames.size()) + " mục";
}

OutgoingManifest OutgoingManifest::build(const std::vector<std::string>& locations, const Stopped& stopped) {
    OutgoingManifest m;
    for (const std::string& location : locations) {
        giveUpIfStopped(stopped);
        // The name comes from the path as chosen, so a followed link is sent under its own name
        // and not its target's.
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
            // The folder's entry must exist before its contents are walked, because the children
            // store this index as their parent.
            uint32_t index = m.addDirectory(st, FileEntry::kTopLevel, name);
            m.topNames.push_back(name);
            m.addContents(resolved, index, stopped);
        } else {
            throw FileTransferError("«" + shown + "» không phải tệp hay thư mục thường — không gửi được.");
        }
    }
    if (m.entries.empty()) throw FileTransferError("Không có gì để gửi.");
    return m;
}

// Refuses before anything is added to `entries` or `files`. `totalBytes` has already grown when
// the total is refused, which does no harm because the exception drops the whole manifest `build`
// was filling.
void OutgoingManifest::addFile(const std::string& path, const struct stat& st, uint32_t parent,
                               const std::string& name) {
    if (entries.size() >= kMaxEntries) {
        throw FileTransferError("Quá nhiều tệp (hơn 10 000 mục) — hãy nén thư mục thành tệp .zip rồi gửi.");
    }
    uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A file of exactly 4,294,967,296 bytes still passes; one byte more is refused.
    if (size > kMaxFileSize) {
        throw FileTransferError("«" + name + "» nặng " + formatBytes(size) + " — mỗi tệp tối đa 4 GB.");
    }
    // Asked during the walk so that an unreadable file refuses the transfer up front, instead of
    // failing when the reader reaches it in mid-stream.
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
    // The cast cannot cut anything off: the check above keeps the count at 10,000 or less.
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

// The first listing is only a test and is thrown away. `walk` passes over a folder it cannot list,
// which is right for a subfolder, but an unreadable chosen folder has to fail aloud.
void OutgoingManifest::addContents(const std::string& folder, uint32_t index, const Stopped& stopped) {
    if (!listFolder(folder)) throw FileTransferError("Không đọc được thư mục «" + FileNames::lastComponent(folder) + "».");
    walk(folder, index, 1, stopped);
}

// Depth 1 holds the chosen folder's own children. A subfolder that cannot be listed is sent empty.
void OutgoingManifest::walk(const std::string& folder, uint32_t index, int depth, const Stopped& stopped) {
    auto names = listFolder(folder);
    if (!names) return;
    for (const std::string& raw : *names) {
        giveUpIfStopped(stopped);
        // Checked per item, so an empty folder at the limit passes. The chosen folder's children
        // are depth 1, so items at depth 63 are sent and the first one at depth 64 throws.
        if (depth >= kMaxDepth) throw FileTransferError("Thư mục lồng quá sâu (hơn 64 cấp).");
        const std::string path = folder + "/" + raw;
        struct stat st {};
        // An item that cannot be examined, for example one deleted since the listing, is left out
        // without failing the walk. `lstat` reports a link as a link, so it matches neither branch
        // below.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            uint32_t child = addDirectory(st, index, FileNames::sanitize(raw, false));
            walk(path, child, depth + 1, stopped);
        } else if (S_ISREG(st.st_mode)) {
            if (raw == ".DS_Store") continue;
            addFile(path, st, index, FileNames::sanitize(raw, false));
        }
    }
}

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kBlocks = 2;
// Each waiting end of a non-empty file holds an open descriptor, so this bounds the descriptors a
// run of small files can pile up.
constexpr size_t kWaitingEnds = 16;

}  // namespace

SourceReader::SourceReader(std::vector<OutgoingManifest::SourceFile> files) : files_(std::move(files)) {}

// The thread has to be joined before the descriptors are closed, since it still uses `fd_` and
// `ready_`. Setting the flag under the lock keeps a waiting thread from missing the wake-up.
SourceReader::~SourceReader() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (Piece& piece : ready_) closeQuietly(piece.fd);
    closeQuietly(fd_);
}

void SourceReader::closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

Bytes SourceReader::next(size_t max) {
    Bytes out;
    next(max, out);
    return out;
}

// Chunks ignore block and file borders: with `max` 10 and 4 bytes left in the block, those 4 are
// copied, `advance` fetches the next piece and 6 more follow. A file end brings no bytes, so the
// loop simply advances again.
void SourceReader::next(size_t max, Bytes& out) {
    out.clear();
    out.reserve(max);
    while (out.size() < max) {
        if (currentPos_ < current_.size()) {
            size_t take = std::min(max - out.size(), current_.size() - currentPos_);
            out.insert(out.end(), current_.begin() + static_cast<long>(currentPos_),
                       current_.begin() + static_cast<long>(currentPos_ + take));
            currentPos_ += take;
        } else if (!advance()) {
            break;
        }
    }
}

// Takes the next piece of the stream: false at its end; a file end is checked here.
bool SourceReader::advance() {
    Piece piece;
    {
        std::unique_lock guard(lock_);
        // The thread starts with the first request for data, so a reader that is never asked opens
        // no file.
        if (!thread_.joinable()) thread_ = std::thread([this] { read(); });
        // Hands the emptied block back before waiting. With only two blocks in existence, keeping
        // it could leave the reading without one to fill. There is no capacity before the first
        // block or after a file end, hence the test.
        if (current_.capacity() > 0) {
            spare_.push_back(std::move(current_));
            changed_.notify_all();
        }
        current_ = Bytes();
        currentPos_ = 0;
        changed_.wait(guard, [&] { return !ready_.empty() || exhausted_ || error_; });
        // The error is looked at only when the queue is empty, so pieces read before the failure
        // are still delivered.
        if (ready_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        piece = std::move(ready_.front());
        ready_.pop_front();
        if (piece.fileEnd) --waitingEnds_;
    }
    // Wakes a `hand` that waits for room among the file ends.
    changed_.notify_all();
    if (piece.fileEnd) {
        passFileEnd(piece);
    } else {
        current_ = std::move(piece.data);
    }
    return true;
}

// Compares the size with the walk's and the modification time, to the nanosecond, with the one
// noted at opening. The digest is added only after that, so `hashes_` grows in file order.
void SourceReader::passFileEnd(Piece& end) {
    if (end.fd < 0) {
        hashes_.push_back(end.digest);
        return;
    }
    const auto& file = files_[end.file];
    struct stat st {};
    bool unchanged = true;
    if (fstat(end.fd, &st) == 0) {
        uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        unchanged = size == file.size && st.st_mtim.tv_sec == end.sec && st.st_mtim.tv_nsec == end.nsec;
    }
    // Closed before the throw: the piece has already left `ready_`, so the destructor would not
    // find this descriptor.
    closeQuietly(end.fd);
    if (!unchanged) throw FileTransferError("«" + file.name + "» đã bị sửa trong lúc gửi — lưu xong tệp rồi gửi lại.");
    hashes_.push_back(end.digest);
}

// Takes over the piece's descriptor, and closes it when the reader is stopping. Only file ends
// wait here; blocks of data are already limited by `blocks_`.
bool SourceReader::hand(Piece piece) {
    {
        std::unique_lock guard(lock_);
        if (piece.fileEnd) changed_.wait(guard, [&] { return stopping_ || waitingEnds_ < kWaitingEnds; });
        if (stopping_) {
            closeQuietly(piece.fd);
            return false;
        }
        waitingEnds_ += piece.fileEnd;
        ready_.push_back(std::move(piece));
    }
    changed_.notify_all();
    return true;
}

// The reading thread: the whole stream, block by block, then the end mark.
void SourceReader::read() {
    // Linux allows 15 characters and a terminator; this name uses all 15, and a longer one would
    // be refused.
    pthread_setname_np(pthread_self(), "plxr.files.read");
    try {
        for (;;) {
            // A 2.5 MiB file normally gives blocks of 1, 1 and 0.5 MiB; then `toRead_` is 0 and
            // its end is handed over before the next file opens.
            if (fd_ >= 0 && toRead_ == 0) {
                Piece end;
                end.fileEnd = true;
                end.file = static_cast<size_t>(index_);
                // The descriptor moves into the piece, so that it has one owner and is not closed
                // twice.
                end.fd = std::exchange(fd_, -1);
                end.digest = toDigest(hasher_.finish());
                end.sec = openedSec_;
                end.nsec = openedNsec_;
                if (!hand(std::move(end))) return;
            }
            if (fd_ < 0 && !openNext()) break;
            if (fd_ < 0) continue;

            Bytes block;
            {
                std::unique_lock guard(lock_);
                // Prefers an emptied block and creates a new one only while fewer than two exist;
                // `blocks_` never goes down.
                changed_.wait(guard, [&] { return stopping_ || !spare_.empty() || blocks_ < kBlocks; });
                if (stopping_) return;
                if (!spare_.empty()) {
                    block = std::move(spare_.back());
                    spare_.pop_back();
                } else {
                    ++blocks_;
                }
            }
            const std::string& name = files_[static_cast<size_t>(index_)].name;
            // Never asks for more than the walk's size, so a file that grows cannot lengthen the
            // stream.
            size_t want = static_cast<size_t>(std::min<uint64_t>(toRead_, kBlock));
            block.resize(want);
            ssize_t n;
            do {
                n = ::read(fd_, block.data(), want);
            } while (n < 0 && errno == EINTR);
            if (n < 0) throw FileTransferError("Đọc «" + name + "» lỗi: " + std::strerror(errno));
            if (n == 0) throw FileTransferError("«" + name + "» đã bị sửa (ngắn đi) trong lúc gửi.");
            block.resize(static_cast<size_t>(n));
            hasher_.update(block);
            toRead_ -= static_cast<uint64_t>(n);
            Piece piece;
            piece.data = std::move(block);
            if (!hand(std::move(piece))) return;
        }
        std::lock_guard guard(lock_);
        exhausted_ = true;
    } catch (...) {
        // An exception must not leave the thread function, as that would end the process; it is
        // kept for `advance` to rethrow on the caller's side.
        std::lock_guard guard(lock_);
        error_ = std::current_exception();
    }
    changed_.notify_all();
}

// Opens the next file that has bytes; an empty file is handed over as its end at once.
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
        if (file.size == 0) {
            Piece end;
            end.fileEnd = true;
            end.file = static_cast<size_t>(index_);
            end.digest = emptyDigest();
            if (!hand(std::move(end))) return false;
            continue;
        }
        // Without O_NONBLOCK, opening a FIFO would wait for a writer and never reach the
        // regular-file check below.
        int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw FileTransferError("Không mở được «" + file.name + "» để đọc.");
        fd_ = fd;
        struct stat st {};
        if (fstat(fd_, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                closeQuietly(std::exchange(fd_, -1));
                throw FileTransferError("Không mở được «" + file.name + "» để đọc.");
            }
            uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
            // The sizes in the entry list are already fixed, so a different length would shift
            // every later file in the stream.
            if (size != file.size) {
                closeQuietly(std::exchange(fd_, -1));
                throw FileTransferError("«" + file.name + "» đã bị sửa trong lúc gửi — lưu xong tệp rồi gửi lại.");
            }
            openedSec_ = st.st_mtim.tv_sec;
            openedNsec_ = st.st_mtim.tv_nsec;
        }
        return true;
    }
}

// `next` can return the last byte without reaching the file end queued behind it. Asking for one
// more byte passes the remaining ends, with their checks and digests, and must yield nothing.
void SourceReader::finish() {
    if (!next(1).empty()) throw FileTransferError("Tệp nguồn đã đổi trong lúc gửi.");
}

}  // namespace pelix
