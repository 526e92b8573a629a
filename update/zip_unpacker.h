#pragma once

#include <cstdint>
#include <filesystem>

namespace pelix {

// Unpacks an update archive (zip) into a new destination folder, refusing everything an archive
// could use to write outside it or to plant something other than plain files and folders.
//
// Refused, before anything of the entry is written: absolute names, "." or ".." components,
// empty components, names with NUL or control characters, symbolic links, devices, pipes and
// sockets, setuid, setgid and sticky bits, two entries of one name, and more entries or
// unpacked bytes than the limits (bytes are counted as they are written, not taken from the
// archive's headers). Every file is created with openat(O_CREAT|O_EXCL|O_NOFOLLOW) below a
// folder opened with O_NOFOLLOW, so nothing already there is followed or overwritten.
//
// A NUL byte ends a name as libzip reports it, so what follows it is never used.
//
// Permission bits come from the entries' Unix attributes (0644 for files and 0755 for folders
// without them); folders get theirs once everything is written. Folders implied by a file's
// name are made 0755. A failure leaves what was written so far; the caller removes the folder.
// Not thread-safe for one destination; otherwise any thread.
struct ZipUnpacker {
    struct Limits {
        uint64_t maxEntries = 100000;
        uint64_t maxBytes = 2ull << 30;
    };

    // Throws UpdateError with a Vietnamese description. The destination must not exist; its
    // parent must.
    static void unpack(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       Limits limits);
    static void unpack(const std::filesystem::path& archive, const std::filesystem::path& destination) {
        unpack(archive, destination, Limits{});
    }
};

}  // namespace pelix
