#include "update/zip_unpacker.h"

#include "core/support/unique_fd.h"
#include "update/update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pelix {
namespace fs = std::filesystem;
namespace {

struct ZipClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void refuse(const std::string& what, const std::string& name) {
    throw UpdateError("gói cập nhật có " + what + ": " + name);
}

[[noreturn]] void systemFailure(const std::string& name) {
    throw UpdateError("không giải nén được " + name + ": " + std::strerror(errno));
}

// The components of a relative entry name; refuses every name that could leave the folder.
std::vector<std::string> components(const std::string& name) {
    if (name.empty() || name[0] == '/') refuse("mục không an toàn", name);
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) refuse("mục không an toàn", name);
    }
    std::string trimmed = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t slash = trimmed.find('/', start);
        std::string part = trimmed.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") refuse("mục không an toàn", name);
        parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Opens (making it 0755 when missing, whatever the umask) each folder of the path below the root,
// never following a link.
UniqueFd openFolders(int root, const std::vector<std::string>& parts, size_t count, const std::string& name) {
    UniqueFd current(::dup(root));
    for (size_t i = 0; i < count; ++i) {
        bool made = ::mkdirat(current.get(), parts[i].c_str(), 0755) == 0;
        if (!made && errno != EEXIST) systemFailure(name);
        int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) systemFailure(name);
        if (made && ::fchmod(next, 0755) != 0) {
            int error = errno;
            ::close(next);
            errno = error;
            systemFailure(name);
        }
        current = UniqueFd(next);
    }
    return current;
}

}  // namespace

void ZipUnpacker::unpack(const fs::path& archivePath, const fs::path& destination, Limits limits) {
    int error = 0;
    std::unique_ptr<zip_t, ZipClose> archive(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        std::string text = zip_error_strerror(&details);
        zip_error_fini(&details);
        throw UpdateError("gói cập nhật không đọc được: " + text);
    }
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<uint64_t>(count) > limits.maxEntries) {
        throw UpdateError("gói cập nhật có quá nhiều mục");
    }

    if (::mkdir(destination.c_str(), 0700) != 0) systemFailure(destination.string());
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) systemFailure(destination.string());

    std::set<std::string> seen;
    struct FolderMode {
        std::vector<std::string> parts;
        mode_t mode;
    };
    std::vector<FolderMode> folderModes;
    uint64_t written = 0;
    std::vector<char> buffer(1 << 16);

    for (zip_int64_t index = 0; index < count; ++index) {
        const char* rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        if (!rawName) throw UpdateError("gói cập nhật không đọc được");
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
            throw UpdateError("gói cập nhật không đọc được");
        }
        std::string name = rawName;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes);

        auto parts = components(name);
        bool folder = name.back() == '/';
        mode_t mode = folder ? 0755 : 0644;
        if (system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
            mode_t unixMode = attributes >> 16;
            mode_t type = unixMode & S_IFMT;
            if (type == S_IFDIR) {
                folder = true;
            } else if (type != S_IFREG && type != 0) {
                refuse("liên kết hoặc tệp đặc biệt", name);
            }
            if (unixMode & (S_ISUID | S_ISGID | S_ISVTX)) refuse("quyền setuid, setgid hoặc sticky", name);
            mode = unixMode & 0777;
        }
        std::string key;
        for (const auto& part : parts) key += "/" + part;
        if (!seen.insert(key).second) refuse("mục trùng tên", name);

        if (folder) {
            UniqueFd parent = openFolders(root.get(), parts, parts.size() - 1, name);
            if (::mkdirat(parent.get(), parts.back().c_str(), 0755) != 0 && errno != EEXIST) systemFailure(name);
            folderModes.push_back({parts, mode});
            continue;
        }

        UniqueFd parent = openFolders(root.get(), parts, parts.size() - 1, name);
        UniqueFd out(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
        if (out.get() < 0) {
            if (errno == EEXIST) refuse("mục trùng tên", name);
            systemFailure(name);
        }
        std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive.get(), index, 0));
        if (!in) throw UpdateError("gói cập nhật không đọc được: " + name);
        while (true) {
            zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0) throw UpdateError("gói cập nhật hỏng: " + name);
            if (n == 0) break;
            written += static_cast<uint64_t>(n);
            if (written > limits.maxBytes) throw UpdateError("gói cập nhật giải nén ra quá lớn");
            for (zip_int64_t done = 0; done < n;) {
                ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    systemFailure(name);
                }
                done += w;
            }
        }
        if (::fchmod(out.get(), mode) != 0) systemFailure(name);
    }

    // Deepest folders first, so a folder without write permission is closed only after its
    // contents are in place.
    std::stable_sort(folderModes.begin(), folderModes.end(),
                     [](const FolderMode& a, const FolderMode& b) { return a.parts.size() > b.parts.size(); });
    for (const auto& folder : folderModes) {
        UniqueFd parent = openFolders(root.get(), folder.parts, folder.parts.size() - 1, folder.parts.back());
        UniqueFd self(::openat(parent.get(), folder.parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (self.get() < 0 || ::fchmod(self.get(), folder.mode) != 0) systemFailure(folder.parts.back());
    }
}

}  // namespace pelix
