#pragma once

#include <filesystem>

namespace pelix {

// Zips a folder the way update archives are made: the folder itself at the top of the archive
// ("Pelix Remote.app/…"), every file and folder below it with its Unix permission bits, files
// deflated. Only files and folders: a link or special file is an error. Throws
// std::runtime_error.
struct ArchiveWriter {
    static void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive);
};

}  // namespace pelix
