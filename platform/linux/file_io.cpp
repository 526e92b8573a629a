/*
 * Replaces a file's contents by filling a .tmp sibling and renaming it over the target, so readers
 * see the old text or the new, and a failure leaves the target alone.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelix {

bool writeFileAtomically(const std::filesystem::path& file, std::string_view text, unsigned mode) {
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // open() applies the umask and ignores the mode for a leftover .tmp, so the mode is set
    // explicitly.
    bool ok = ::fchmod(fd, mode) == 0;
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // write() may take only part of the text; the loop continues with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename makes it visible.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace pelix
