#pragma once

#include <filesystem>
#include <string>

namespace pelix {

// Puts a verified application folder in the place of the running bundle without a moment in
// which the bundle is missing or half written: the new folder is copied beside the bundle (same
// file system), checked again there, exchanged with the bundle in one renameat2(RENAME_EXCHANGE),
// and the old copy, now beside it, is removed. A copy left by an interrupted replacement is
// removed at the next start. Main thread; nothing else writes beside the bundle.
struct BundleInstaller {
    // Whether this user may write the bundle and the folder that holds it.
    static bool canReplace(const std::filesystem::path& bundle);

    // Throws (std::filesystem::filesystem_error, or UpdateError when the copy fails its check);
    // the bundle is unchanged then.
    static void replace(const std::filesystem::path& bundle, const std::filesystem::path& app,
                        const std::string& publicKeyBase64);

    // Removes every sibling a replacement of this bundle made; errors are ignored.
    static void removeLeftovers(const std::filesystem::path& bundle);

    // The name prefix of those siblings: ".<bundle name>.update-".
    static std::string siblingPrefix(const std::filesystem::path& bundle);
};

}  // namespace pelix
