/*
 * Gives a process a private folder and uses flock as the sign that its owner still lives. The
 * kernel drops the lock when a process ends, even by a crash, so the next claim can tell abandoned
 * folders from live ones. path_ marks a finished claim: until it is set, emptying and destruction
 * do nothing.
 */
#include "update/update_work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pelix {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void folderError(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void lockBlocking(int fd, int operation, const fs::path& path) {
    while (::flock(fd, operation) != 0) {
        // A signal can interrupt the wait; the lock is then asked for again.
        if (errno != EINTR) folderError("flock", path);
    }
}

// Whether another process holds the folder; a folder that cannot be opened is nobody's.
bool held(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. If the lock was free, the probe has
    // taken it, and the close below gives it up.
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

}  // namespace

UpdateWorkFolder::~UpdateWorkFolder() {
    if (!path_) return;
    std::error_code ignored;
    // Removed while still locked, so another copy's sweep leaves it alone until it is gone.
    fs::remove_all(*path_, ignored);
    ::close(lock_);
}

const fs::path& UpdateWorkFolder::path() {
    if (path_) return *path_;
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) folderError("open", root_);
    // Closing the descriptor also frees the root lock, on the throwing paths too.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } rootCloser{rootFd};
    lockBlocking(rootFd, LOCK_EX, root_);

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
        // Plain files and symbolic links are never kept; for a link, remove_all deletes the link
        // and not its target.
        if (entry.is_directory(ec) && !entry.is_symlink(ec) && held(entry.path())) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }

    std::string pattern = (root_ / "work-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) folderError("mkdtemp", root_);
    int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) folderError("open", pattern);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close() may overwrite errno, which folderError reads.
        int error = errno;
        ::close(fd);
        errno = error;
        folderError("flock", pattern);
    }
    lock_ = fd;
    path_ = fs::path(pattern);
    return *path_;
}

void UpdateWorkFolder::empty() {
    if (!path_) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*path_, ec)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace pelix
