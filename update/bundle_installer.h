#pragma once

#include <filesystem>
#include <string>

namespace pelix {

// Puts a verified application folder in the place of the running bundle without a moment in
// which the bundle is missing or half written: the new folder is copied beside the bundle (same
// file system), checked again there, exchanged with the bundle in one renameat2(RENAME_EXCHANGE),
// and the old copy, now beside it, is removed. A copy left by an interrupted replacement is
// removed at the next start.
//
// The copy gives every item exactly the permission bits of its source, whatever the umask: the
// check compares them with the signed list. Every running copy of the program (one per profile)
// may replace the bundle or clean up beside it: a replacement holds a shared flock on the bundle's
// folder while it works, and the clean-up, which needs it exclusively, skips its turn while
// anyone holds it. Runs on the updater's work queue (the copy and the check read the whole bundle).
struct BundleInstaller {
    // Whether this user may write the bundle and the folder that holds it.
    static bool canReplace(const std::filesystem::path& bundle);

    // Throws (std::filesystem::filesystem_error, or UpdateError when the copy fails its check);
    // the bundle is unchanged then.
    static void replace(const std::filesystem::path& bundle, const std::filesystem::path& app,
                        const std::string& publicKeyBase64);

    // Removes every sibling a replacement of this bundle made, unless a replacement runs now;
    // errors are ignored.
    static void removeLeftovers(const std::filesystem::path& bundle);

    // The name prefix of those siblings: ".<bundle name>.update-".
    static std::string siblingPrefix(const std::filesystem::path& bundle);
};

}  // namespace pelix
