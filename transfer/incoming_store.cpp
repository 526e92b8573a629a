/*
 * Receives a set of files as one continuous byte stream into a staging folder inside the
 * destination, then moves the finished top-level items out without replacing anything already
 * there. The constructor creates the staging folder, the directories and any leading empty files.
 * append() cuts the stream at the declared file sizes and gathers blocks, which a save thread
 * hashes and writes while the next block fills. Closing a file completes its digest and syncs it
 * to disk. finalize() needs every file closed; it can overlap with discard() on another thread,
 * and placeLock_ settles which of them wins.
 */
#include "transfer/incoming_store.h"

#include "core/support/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <utility>

namespace pelix {

namespace {

// Linux lets ordinary processes set their own attributes on files only under the "user." prefix.
constexpr const char* kQuarantineAttr = "user.pelix.quarantine";
// The end of a finalize that a discard overtook; the transfer has ended by then, so nobody shows it.
constexpr const char* kStopped = "Đã dừng nhận";

std::mutex cleanLock;
// Folders already swept by cleanupStale(), shared by all stores in the process and guarded by
// cleanLock.
std::set<std::string> cleaned;

unsigned folderMode(const FileEntry& e) { return e.privateMode ? 0700 : 0755; }
// The process umask can narrow these modes further. A private executable gets 0700, a private
// plain file 0600.
unsigned fileMode(const FileEntry& e) {
    if (e.executable) return e.privateMode ? 0700 : 0755;
    return e.privateMode ? 0600 : 0644;
}

// Best effort: errors are dropped. Links inside the tree are removed themselves, not followed.
void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace

// The second argument is a verb phrase that is set into the middle of a sentence, so it must read
// naturally there, such as "ghi tệp".
std::string IncomingStore::describe(int error, const std::string& doing) {
    switch (error) {
    case EPERM:
    case EACCES:
        return "Hệ thống chưa cho Pelix Remote " + doing + ".";
    case ENOSPC:
        return "Máy nhận hết dung lượng trống khi " + doing + ".";
    case ENAMETOOLONG:
        return "Tên hoặc đường dẫn quá dài khi " + doing + ".";
    case EDQUOT:
        return "Tài khoản ở máy nhận hết hạn mức dung lượng khi " + doing + ".";
    default:
        return "Không " + doing + " được: " + std::strerror(error) + ".";
    }
}

// Throws FileTransferError if the destination cannot be used. Directories are created in list
// order, so a parent has to come before its children in entries.
IncomingStore::IncomingStore(const std::string& destination, uint32_t id, std::vector<FileEntry> entries)
    : destination_(destination), entries_(std::move(entries)) {
    localPath_.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].kind == FileEntry::Kind::file) fileOrder_.push_back(i);
    }
    std::error_code ec;
    std::filesystem::create_directories(destination_, ec);
    if (ec) {
        // Only these two categories carry an errno value that describe() can word; any other code
        // is reported as EIO.
        int err = ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : EIO;
        throw FileTransferError(describe(err, "tạo thư mục «" + destination_ + "»"));
    }
    struct stat st {};
    // lstat does not follow a link, so a destination that is itself a link is refused.
    if (lstat(destination_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw FileTransferError("«" + destination_ + "» không phải thư mục thường (có thể là liên kết) — đã từ chối nhận.");
    }
    // O_NOFOLLOW repeats the link check at the moment of opening, in case the folder was swapped
    // after lstat. From here on the descriptor stands for the folder, even if its path changes.
    destFd_.reset(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destFd_.valid()) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            throw FileTransferError("«" + destination_ +
                                    "» không phải thư mục thường (có thể là liên kết) — đã từ chối nhận.");
        }
        throw FileTransferError(describe(err, "ghi vào «" + destination_ + "»"));
    }
    // Runs before this store makes its own staging folder, so the sweep cannot meet it.
    cleanupStale(destination_);

    uint16_t random = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
    char name[32];
    // Must keep matching the pattern in cleanupStale(), or leftovers would stay forever. Id 42
    // with random 0xbeef gives ".plxr-0000002a-beef".
    std::snprintf(name, sizeof name, ".plxr-%08x-%04x", id, random);
    if (mkdirat(destFd_.get(), name, 0700) != 0) {
        int err = errno;
        throw FileTransferError(describe(err, "ghi vào «" + destination_ + "»"));
    }
    staging_ = destination_ + "/" + name;
    stagingFd_.reset(openat(destFd_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The lock lasts as long as stagingFd_ is open and tells cleanupStale(), in this or another
    // process, that the folder is in use.
    if (stagingFd_.valid()) flock(stagingFd_.get(), LOCK_EX | LOCK_NB);

    char value[64];
    // One mark serves the whole transfer; its second field is the current time in seconds, in
    // hexadecimal.
    std::snprintf(value, sizeof value, "0081;%08x;Pelix Remote;", static_cast<unsigned>(std::time(nullptr)));
    quarantine_ = value;

    try {
        for (size_t i = 0; i < entries_.size(); ++i) {
            const FileEntry& e = entries_[i];
            if (e.kind != FileEntry::Kind::directory) continue;
            localPath_[i] = createDirectory(parentPath(e), e.name, folderMode(e));
        }
        // Empty files bring no bytes, so append() would never be called for them. A transfer of
        // only empty files is complete when the constructor returns.
        while (cur_ < fileOrder_.size() && entries_[fileOrder_[cur_]].size == 0) {
            openCurrent();
            closeCurrent();
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the staging folder has to be
        // removed here.
        discard();
        throw;
    }
}

// The save thread is joined before the descriptor closes, because it may still be writing to it.
IncomingStore::~IncomingStore() {
    stopSaving();
    if (fd_ >= 0) ::close(fd_);
}

// Uses the path recorded when the parent was created, since a name clash may have given it a
// numbered variant.
std::string IncomingStore::parentPath(const FileEntry& e) const {
    return e.parent == FileEntry::kTopLevel ? staging_ : localPath_[e.parent];
}

// Same order as the stream and as hashes_, so names and digests pair up by index.
std::vector<std::string> IncomingStore::fileNames() const {
    std::vector<std::string> names;
    for (size_t i : fileOrder_) names.push_back(entries_[i].name);
    return names;
}

// Sets the quarantine mark on a created item. A file system without user attributes only costs
// one warning per transfer; any other failure stops the receive.
void IncomingStore::mark(int fd, const std::string& path, const std::string& name) {
    // Without a descriptor the mark is set by path, using the call that does not follow a link.
    int rc = fd >= 0 ? fsetxattr(fd, kQuarantineAttr, quarantine_.data(), quarantine_.size(), 0)
                     : lsetxattr(path.c_str(), kQuarantineAttr, quarantine_.data(), quarantine_.size(), 0);
    if (rc == 0) return;
    if (errno == EOPNOTSUPP) {
        if (!quarantineWarned_) {
            quarantineWarned_ = true;
            Log::warn("Ổ đĩa nhận không hỗ trợ thuộc tính mở rộng, tệp nhận không mang dấu cách ly: " + destination_);
        }
        return;
    }
    throw FileTransferError("Không gắn được dấu cách ly cho «" + name +
                            "» (ổ đĩa không hỗ trợ?) — đã dừng nhận để an toàn.");
}

// Tries the plain name, then up to 1000 numbered variants, and returns the path really made. Only
// EEXIST leads to another try.
std::string IncomingStore::createDirectory(const std::string& parent, const std::string& name, unsigned mode) {
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.valid()) throw FileTransferError(describe(errno, "tạo thư mục «" + name + "»"));
    for (int n = 0; n <= 1000; ++n) {
        std::string candidate = n == 0 ? name : FileNames::variant(name, n, true);
        if (mkdirat(parentFd.get(), candidate.c_str(), mode) == 0) {
            UniqueFd fd(openat(parentFd.get(), candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            std::string path = parent + "/" + candidate;
            mark(fd.get(), path, name);
            return path;
        }
        if (errno != EEXIST || n == 1000) {
            const int err = errno;
            throw FileTransferError(describe(err, "tạo thư mục «" + name + "»"));
        }
    }
    throw FileTransferError(describe(EEXIST, "tạo thư mục «" + name + "»"));
}

// Needs cur_ to be a valid index and no file open. The name on disk may be a variant, which
// localPath_ records for finalize().
void IncomingStore::openCurrent() {
    size_t index = fileOrder_[cur_];
    const FileEntry& e = entries_[index];
    const std::string parent = parentPath(e);
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.valid()) throw FileTransferError(describe(errno, "tạo tệp «" + e.name + "»"));
    for (int n = 0; n <= 1000; ++n) {
        std::string candidate = n == 0 ? e.name : FileNames::variant(e.name, n, false);
        // O_EXCL makes the open fail with EEXIST when the name is taken, so nothing existing is
        // opened or truncated.
        int fd = openat(parentFd.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode(e));
        if (fd >= 0) {
            // Stored before mark(), so that if marking throws, discard() or the destructor still
            // closes the descriptor.
            fd_ = fd;
            localPath_[index] = parent + "/" + candidate;
            mark(fd_, localPath_[index], e.name);
            left_ = e.size;
            written_ = 0;
            hasher_ = Sha256();
            return;
        }
        if (errno != EEXIST || n == 1000) {
            const int err = errno;
            throw FileTransferError(describe(err, "tạo tệp «" + e.name + "»"));
        }
    }
}

// For files of 3, 0 and 5 bytes, one call with 8 bytes takes 3 and closes the first file, creates
// and closes the empty one, then opens the third for the remaining 5. Bytes beyond the last file
// throw.
void IncomingStore::append(ByteView data) {
    size_t pos = 0;
    while (pos < data.size()) {
        if (fd_ < 0) {
            if (cur_ >= fileOrder_.size()) throw FileTransferError("Máy kia gửi thừa dữ liệu.");
            openCurrent();
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(data.size() - pos, left_));
        pending_.insert(pending_.end(), data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + take));
        pos += take;
        left_ -= take;
        if (pending_.size() >= (1u << 20)) flush();
        // Closes on the last byte instead of on the next call, since no further data may come.
        if (left_ == 0) {
            closeCurrent();
            while (cur_ < fileOrder_.size() && entries_[fileOrder_[cur_]].size == 0) {
                openCurrent();
                closeCurrent();
            }
        }
    }
}

// Hands the block over once the one before it is saved; the emptied buffer of that one becomes
// the next pending block.
void IncomingStore::flush() {
    if (pending_.empty()) return;
    // After this the save thread no longer touches saving_, so it can be swapped. An error from
    // the previous block is thrown here.
    waitSaved();
    {
        std::lock_guard guard(saveLock_);
        std::swap(saving_, pending_);
        // The block's offset in the file: with blocks of 1,050,000 bytes it is 0, then 1,050,000.
        saveAt_ = written_;
        handed_ = true;
        // Started at the first full block, so a transfer whose files all stay under 1 MiB never
        // has a save thread.
        if (!saver_.joinable()) saver_ = std::thread([this] { save(); });
    }
    saveChanged_.notify_all();
    written_ += saving_.size();
    pending_.clear();
}

// Handles one block at a time, so the digest sees the bytes in file order. A block already handed
// over is still written when a stop is requested.
void IncomingStore::save() {
    pthread_setname_np(pthread_self(), "plxr.files.save");
    std::unique_lock guard(saveLock_);
    for (;;) {
        saveChanged_.wait(guard, [&] { return handed_ || saveStopping_; });
        if (!handed_) return;
        // Hashing and writing run unlocked. Until handed_ is cleared, saving_, hasher_ and fd_
        // must not be changed by the other side.
        guard.unlock();
        hasher_.update(saving_);
        const int error = writeAt(fd_, saving_, saveAt_);
        guard.lock();
        // The first error is kept and never reset, so every later waitSaved() throws it.
        if (error != 0 && saveError_ == 0) saveError_ = error;
        handed_ = false;
        saveChanged_.notify_all();
    }
}

void IncomingStore::waitSaved() {
    std::unique_lock guard(saveLock_);
    saveChanged_.wait(guard, [&] { return !handed_; });
    if (saveError_ != 0) throw FileTransferError(describe(saveError_, "ghi tệp"));
}

// Can be called repeatedly: the flag stays set and a joined thread is not joined again.
void IncomingStore::stopSaving() {
    {
        std::lock_guard guard(saveLock_);
        saveStopping_ = true;
    }
    saveChanged_.notify_all();
    if (saver_.joinable()) saver_.join();
}

// Positioned writes: file data is the only thing written that way, so a test can fail exactly
// these writes from outside (strace's fault injection). Returns 0 or the error.
int IncomingStore::writeAt(int fd, const Bytes& data, uint64_t at) {
    size_t done = 0;
    while (done < data.size()) {
        // pwrite may write less than asked, so the loop carries on from the bytes done, and an
        // interrupted call is repeated.
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void IncomingStore::closeCurrent() {
    // The rest of the file (less than a block) is written here: handing it over would cost a
    // thread hop per file in a folder of many small ones.
    waitSaved();
    // The save thread is idle by now, so the digest can be continued on this thread.
    if (!pending_.empty()) {
        hasher_.update(pending_);
        if (int error = writeAt(fd_, pending_, written_)) throw FileTransferError(describe(error, "ghi tệp"));
        written_ += pending_.size();
        pending_.clear();
    }
    const FileEntry& e = entries_[fileOrder_[cur_]];
    // Set after the last write, which would otherwise change the time again. A time of zero or
    // less is left alone, and a failure here does not fail the receive.
    if (e.mtime > 0) {
        struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
        futimens(fd_, times);
    }
    // Each file reaches the disk before it counts as received, so that placing the items later is
    // only renames and a write-back error fails the receive. A write-back error may also only show
    // at close; the file is then not what was sent.
    if (fdatasync(fd_) != 0 && errno != EINVAL) {
        const int error = errno;
        ::close(std::exchange(fd_, -1));
        throw FileTransferError(describe(error, "ghi tệp"));
    }
    int rc = ::close(fd_);
    // Lets append() open the next file and finalize() see that none is open. On Linux an
    // interrupted close has already released the descriptor, so it is not retried.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) throw FileTransferError(describe(errno, "ghi tệp"));
    hashes_.push_back(toDigest(hasher_.finish()));
    ++cur_;
}

// The exclusive move of one top-level item; on EEXIST the numbered variants are tried. Kernels or
// file systems without RENAME_NOREPLACE fall back to forms that never replace either: a file is
// linked under the new name and then unlinked; a folder is moved onto an empty folder made
// exclusively under the new name.
void IncomingStore::place(const std::string& from, const std::string& name, bool isDirectory, std::string& placedName) {
    const std::string source = FileNames::lastComponent(from);
    for (int n = 0; n <= 10'000; ++n) {
        std::string candidate = n == 0 ? name : FileNames::variant(name, n, isDirectory);
        int rc = renameat2(stagingFd_.get(), source.c_str(), destFd_.get(), candidate.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            if (!isDirectory) {
                rc = linkat(stagingFd_.get(), source.c_str(), destFd_.get(), candidate.c_str(), 0);
                if (rc == 0) unlinkat(stagingFd_.get(), source.c_str(), 0);
            } else {
                // A rename onto a folder succeeds only while that folder is empty, so anything put
                // there in between makes it fail instead of being lost.
                rc = mkdirat(destFd_.get(), candidate.c_str(), 0700);
                if (rc == 0) {
                    rc = renameat(stagingFd_.get(), source.c_str(), destFd_.get(), candidate.c_str());
                    if (rc != 0) {
                        // Removing the folder may overwrite errno, which the test after the
                        // fallback still needs.
                        int err = errno;
                        unlinkat(destFd_.get(), candidate.c_str(), AT_REMOVEDIR);
                        errno = err;
                    }
                }
            }
        }
        if (rc == 0) {
            placedName = candidate;
            return;
        }
        if (errno != EEXIST || n == 10'000) throw FileTransferError(describe(errno, "lưu «" + name + "»"));
    }
}

// Moves either all top-level items or none; nested ones travel with their folder. Throws if data
// is still missing or if discard() came first.
std::vector<std::string> IncomingStore::finalize() {
    {
        std::lock_guard guard(placeLock_);
        if (placement_ == Placement::discarded) throw FileTransferError(kStopped);
        if (fd_ >= 0 || cur_ < fileOrder_.size()) throw FileTransferError("Chưa nhận đủ dữ liệu.");
        placement_ = Placement::placing;
        moved_.clear();
    }
    std::vector<std::string> result;
    size_t step = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const FileEntry& e = entries_[i];
        if (e.parent != FileEntry::kTopLevel) continue;
        // Called without the lock held, so a hook can itself call discard().
        if (placeHook_) placeHook_(step);
        ++step;
        // Locked per item, so discard() waits for one move at most and can step in between two;
        // the state is therefore tested again each time.
        std::lock_guard guard(placeLock_);
        if (placement_ == Placement::discarded) throw FileTransferError(kStopped);
        std::string placedName;
        try {
            place(localPath_[i], e.name, e.kind == FileEntry::Kind::directory, placedName);
        } catch (...) {
            // Takes back the items already moved. The state returns to open, so discard() can
            // still clear the staging folder.
            unplace();
            placement_ = Placement::open;
            throw;
        }
        // The name in the destination paired with the name in staging, which unplace() needs to
        // reverse the move.
        moved_.emplace_back(placedName, FileNames::lastComponent(localPath_[i]));
        result.push_back(destination_ + "/" + placedName);
    }
    {
        std::lock_guard guard(placeLock_);
        if (placement_ == Placement::discarded) throw FileTransferError(kStopped);
        // Removes the folder only if it is empty, which it should be once its top-level items have
        // moved out.
        unlinkat(destFd_.get(), FileNames::lastComponent(staging_).c_str(), AT_REMOVEDIR);
        placement_ = Placement::placed;
        discarded_ = true;
        moved_.clear();
        placedPaths_ = result;
    }
    if (placeHook_) placeHook_(step);
    return result;
}

// Back into the staging folder under the names they had there (free again: they came from
// there); an item that cannot go back is removed where it stands, since this store made it.
void IncomingStore::unplace() {
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
        if (renameat2(destFd_.get(), it->first.c_str(), stagingFd_.get(), it->second.c_str(), RENAME_NOREPLACE) == 0) continue;
        if ((errno == EINVAL || errno == ENOSYS) &&
            renameat(destFd_.get(), it->first.c_str(), stagingFd_.get(), it->second.c_str()) == 0) {
            continue;
        }
        removeTree(destination_ + "/" + it->first);
    }
    moved_.clear();
}

// Returns false only when every item is already in place, and then changes nothing. Otherwise the
// receive is undone, and a finalize() under way throws at its next check.
bool IncomingStore::discard() {
    std::lock_guard guard(placeLock_);
    if (placement_ == Placement::placed) return false;
    placement_ = Placement::discarded;
    // Items go back into staging first, so that removing that folder below deletes them too.
    unplace();
    stopSaving();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (discarded_) return true;
    discarded_ = true;
    if (!staging_.empty()) removeTree(staging_);
    return true;
}

// Empty until finalize() has placed everything.
std::vector<std::string> IncomingStore::placedPaths() const {
    std::lock_guard guard(placeLock_);
    return placedPaths_;
}

// The folder may not exist yet, so the nearest existing parent is measured: for "/a/b/c" with only
// "/a" present, that is "/a". Counts the space open to ordinary users; no value if the query
// fails.
std::optional<uint64_t> IncomingStore::freeBytes(const std::string& folder) {
    std::filesystem::path p(folder);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && std::distance(p.begin(), p.end()) >= 2) p = p.parent_path();
    struct statvfs vfs {};
    if (statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void IncomingStore::resetCleanupForTest() {
    std::lock_guard guard(cleanLock);
    cleaned.clear();
}

// Sweeps each folder once per process, removing staging folders left by receives that never ended
// properly.
void IncomingStore::cleanupStale(const std::string& folder) {
    {
        std::lock_guard guard(cleanLock);
        if (!cleaned.insert(folder).second) return;
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    static const std::regex pattern("^\\.plxr-[0-9a-f]{8}-[0-9a-f]{4}$");
    std::vector<std::string> names;
    while (struct dirent* d = readdir(dir)) {
        if (std::regex_match(d->d_name, pattern)) names.emplace_back(d->d_name);
    }
    closedir(dir);
    const time_t now = std::time(nullptr);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Only folders unchanged for over an hour qualify, and one dated in the future is left
        // alone.
        if (!(st.st_mtime < now && now - st.st_mtime > 3600)) continue;
        // A store that still works in it holds its lock.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A lock belongs to the open descriptor, so this fails for a store in the same process
        // too. It is held until after the removal.
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (free) {
            removeTree(path);
            Log::info("Xoá thư mục nhận dở còn sót: " + name);
        }
        ::close(fd);
    }
}

}  // namespace pelix
