/*
 * Writes a folder into a new zip archive through libzip: it lists and sorts the tree, then adds
 * each item under a name relative to the folder's parent, with its Unix mode. Failed lstat and
 * libzip calls after the opening go through one lambda that discards the archive and throws.
 */
#include "update/archive_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelix {
namespace fs = std::filesystem;

void ArchiveWriter::zipFolder(const fs::path& folder, const fs::path& archivePath) {
    int error = 0;
    std::error_code ignored;
    // ZIP_EXCL refuses an existing file, so an earlier archive has to go first.
    fs::remove(archivePath, ignored);
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive) throw std::runtime_error("cannot create " + archivePath.string());
    auto fail = [&](const std::string& what) {
        zip_discard(archive);
        throw std::runtime_error(what);
    };

    std::vector<fs::path> items{folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) items.push_back(entry.path());
    // Puts each folder before its contents, whatever order the listing gave.
    std::sort(items.begin(), items.end());
    fs::path base = folder.parent_path();
    for (const auto& item : items) {
        struct stat st;
        if (::lstat(item.c_str(), &st) != 0) fail("cannot read " + item.string());
        std::string name = item.lexically_relative(base).generic_string();
        zip_int64_t index;
        if (S_ISDIR(st.st_mode)) {
            index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else if (S_ISREG(st.st_mode)) {
            zip_source_t* source = zip_source_file(archive, item.c_str(), 0, -1);
            if (!source) fail("cannot read " + item.string());
            index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            // libzip owns the source only after a successful add.
            if (index < 0) zip_source_free(source);
        } else {
            fail(item.string() + ": only files and folders go into an update archive");
        }
        if (index < 0) fail("cannot add " + name);
        // The upper 16 bits hold the Unix mode: 0100644 is 0x81A4 and is stored as 0x81A40000.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(st.st_mode) << 16);
    }
    // File contents are read here, so a read error may surface only now; a failed close leaves the
    // archive for fail to discard.
    if (zip_close(archive) != 0) fail("cannot write " + archivePath.string());
}

}  // namespace pelix
