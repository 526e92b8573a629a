#pragma once

#include "update/update_feed.h"
#include "update/update_fetcher.h"
#include "update/update_work_folder.h"

#include <filesystem>
#include <functional>
#include <string>

namespace pelix {

// Fetches the archive a feed names and proves, step by step, that it is exactly that build, made
// by us: length, SHA-256 and the Ed25519 signature over the exact bytes first (nothing is written
// before they pass), then the unpacked folder's identity, version and CodeSignature.json. Only a
// folder that passed everything is returned; it stays in the work folder until it is installed
// (clear) or the next download empties it.
//
// Runs on the updater's work queue, one download at a time, in this process's own work folder
// below the root (UpdateWorkFolder). Holds the whole archive in memory (at most the feed's
// "size", itself at most 512 MiB).
class UpdateDownload {
public:
    // workRoot: the folder that holds every running copy's work folder.
    UpdateDownload(UpdateFetcher& fetcher, std::filesystem::path workRoot, std::string publicKeyBase64)
        : fetcher_(fetcher), workFolder_(std::move(workRoot)), publicKey_(std::move(publicKeyBase64)) {}

    // The unpacked ".app" folder. Throws UpdateError (or std::filesystem::filesystem_error for a
    // work folder that cannot be made or written). `replacing` runs just before the previous
    // download is thrown away, once the archive passed length, digest and signature.
    std::filesystem::path run(const UpdateFeed& feed, const std::function<void()>& replacing = {});

    // Removes what the last download left: its application once it is installed.
    void clear() { workFolder_.empty(); }

    // Whether the version can name a folder: not empty, not "." or "..", no "/", no NUL or other
    // control character.
    static bool isFolderName(const std::string& version);

    // The archive's checks without the fetch: length, digest, signature.
    static void checkArchive(const UpdateFeed& feed, ByteView archive, const std::string& publicKeyBase64);

    // The unpacked folder's checks: the first "*.app" by name, its identity, version and signature.
    static std::filesystem::path checkUnpacked(const std::filesystem::path& folder, const std::string& version,
                                               const std::string& publicKeyBase64);

private:
    UpdateFetcher& fetcher_;
    UpdateWorkFolder workFolder_;
    std::string publicKey_;
};

}  // namespace pelix
