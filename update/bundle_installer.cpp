/*
 * Replaces an installed bundle by a copy made beside it. replace locks the parent folder, copies
 * the tree through directory descriptors, checks the copy and swaps the two names, after which the
 * sibling name refers to the old bundle and is deleted. The copying helpers throw with errno at
 * the first failure, and replace then removes the partial copy. removeLeftovers finds abandoned
 * siblings by the name prefix that replace gives them.
 */
#include "update/bundle_installer.h"

#include "core/crypto/crypto_util.h"
#include "update/code_signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace pelix {
namespace fs = std::filesystem;
namespace {

// Owns one descriptor and closes it on destruction; a negative value means none. Moving from an
// object into a new one leaves -1 behind, so that no descriptor is closed twice.
class HeldFile {
public:
    explicit HeldFile(int fd = -1) : fd_(fd) {}
    ~HeldFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldFile& operator=(HeldFile&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so nothing that may change it can come between the failed call and this one.
[[noreturn]] void copyError(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// O_NOFOLLOW makes a link in the last path component an error instead of opening its target.
HeldFile openFolder(int at, const fs::path& path) {
    HeldFile fd(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) copyError("open", path);
    return fd;
}

void copyBytes(int from, int to, const fs::path& path) {
    std::vector<char> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) copyError("read", path);
        if (n == 0) return;
        // write may take fewer bytes than asked; the loop goes on from where it stopped.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) copyError("write", path);
            done += w;
        }
    }
}

// Copies what the folder `from` holds into the empty folder `to`. Items are made owner-only and
// given their source's bits (07777) with fchmod afterwards, since mkdir and open go through the
// umask; a folder gets its bits after its contents, so a read-only one is still filled. The
// verified tree holds only files and folders: anything else is refused.
void copyContents(int from, int to, const fs::path& path) {
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    // closedir also closes the descriptor given to fdopendir. Listing a duplicate leaves `from`
    // open for the calls below and for its owner.
    int copyOfFrom = ::dup(from);
    std::unique_ptr<DIR, CloseDir> listing(copyOfFrom >= 0 ? ::fdopendir(copyOfFrom) : nullptr);
    if (!listing) {
        // close may overwrite the errno that copyError reports.
        int error = errno;
        if (copyOfFrom >= 0) ::close(copyOfFrom);
        errno = error;
        copyError("opendir", path);
    }
    while (true) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) copyError("readdir", path);
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path item = path / name;
        struct stat st;
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) copyError("stat", item);
        const mode_t bits = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name.c_str(), 0700) != 0) copyError("mkdir", item);
            HeldFile source = openFolder(from, name);
            HeldFile copy = openFolder(to, name);
            copyContents(source.get(), copy.get(), item);
            if (::fchmod(copy.get(), bits) != 0) copyError("chmod", item);
        } else if (S_ISREG(st.st_mode)) {
            HeldFile source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (source.get() < 0) copyError("open", item);
            HeldFile copy(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (copy.get() < 0) copyError("create", item);
            copyBytes(source.get(), copy.get(), item);
            if (::fchmod(copy.get(), bits) != 0) copyError("chmod", item);
        } else {
            errno = EINVAL;
            copyError("only files and folders are copied", item);
        }
    }
}

void copyTree(const fs::path& app, const fs::path& sibling) {
    HeldFile source = openFolder(AT_FDCWD, app);
    struct stat st;
    if (::fstat(source.get(), &st) != 0) copyError("stat", app);
    if (::mkdir(sibling.c_str(), 0700) != 0) copyError("mkdir", sibling);
    HeldFile copy = openFolder(AT_FDCWD, sibling);
    copyContents(source.get(), copy.get(), sibling);
    // Set last, as for the inner folders: a copy already at 0555 would refuse new items from an
    // ordinary user.
    if (::fchmod(copy.get(), st.st_mode & 07777) != 0) copyError("chmod", sibling);
}

}  // namespace

std::string BundleInstaller::siblingPrefix(const fs::path& bundle) {
    return "." + bundle.filename().string() + ".update-";
}

bool BundleInstaller::canReplace(const fs::path& bundle) {
    // The exchange changes entries of the parent folder, so write access to the bundle alone is
    // not enough.
    return ::access(bundle.c_str(), W_OK) == 0 && ::access(bundle.parent_path().c_str(), W_OK) == 0;
}

void BundleInstaller::replace(const fs::path& bundle, const fs::path& app, const std::string& publicKey) {
    HeldFile folder = openFolder(AT_FDCWD, bundle.parent_path());
    // Held until the function returns: another copy's clean-up leaves our sibling alone meanwhile.
    while (::flock(folder.get(), LOCK_SH) != 0) {
        if (errno != EINTR) copyError("flock", bundle.parent_path());
    }
    std::string suffix;
    // Each byte gives one digit from its low four bits (0xa7 gives '7'), six digits in all.
    for (uint8_t b : CryptoUtil::random(6)) suffix += "0123456789abcdef"[b & 15];
    fs::path sibling = bundle.parent_path() / (siblingPrefix(bundle) + suffix);
    try {
        copyTree(app, sibling);
        // The copy is what runs next: it is checked, not the folder it came from.
        CodeSignature::verify(sibling, publicKey);
        // Both names must exist, on one file system. Up to here the bundle is untouched;
        // afterwards errors in removing the old copy are ignored, and what remains is left to
        // removeLeftovers.
        if (::renameat2(AT_FDCWD, sibling.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
            copyError("renameat2", sibling);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(sibling, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(sibling, ignored);
}

void BundleInstaller::removeLeftovers(const fs::path& bundle) {
    HeldFile folder(::open(bundle.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // LOCK_NB returns at once instead of waiting for a replacement. The lock lasts until `folder`
    // is closed on return, and a replace that starts meanwhile waits for it.
    if (folder.get() < 0 || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;
    std::error_code ec;
    std::string prefix = siblingPrefix(bundle);
    for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
        // rfind from position 0 matches only at the start of the name.
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

}  // namespace pelix
