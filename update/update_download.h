#pragma once

#include "update/update_feed.h"
#include "update/update_fetcher.h"

#include <filesystem>
#include <string>

namespace pelix {

// Fetches the archive a feed names and proves, step by step, that it is exactly that build, made
// by us: length, SHA-256 and the Ed25519 signature over the exact bytes first (nothing is written
// before they pass), then the unpacked folder's identity, version and CodeSignature.json. Only a
// folder that passed everything is returned; it stays in the work folder until the next download
// empties it.
//
// Runs on the updater's work queue, one download at a time; the work folder belongs to it while
// it runs. Holds the whole archive in memory (at most the feed's "size", itself at most 512 MiB).
class UpdateDownload {
public:
    UpdateDownload(UpdateFetcher& fetcher, std::filesystem::path workFolder, std::string publicKeyBase64)
        : fetcher_(fetcher), workFolder_(std::move(workFolder)), publicKey_(std::move(publicKeyBase64)) {}

    // The unpacked ".app" folder. Throws UpdateError (or std::filesystem::filesystem_error for a
    // work folder that cannot be made or written).
    std::filesystem::path run(const UpdateFeed& feed);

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
    std::filesystem::path workFolder_;
    std::string publicKey_;
};

}  // namespace pelix
