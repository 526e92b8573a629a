#pragma once

#include "core/support/byte_codec.h"
#include "update/update_feed.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// Everything the updater does to the world outside its own state: the work queue, the network,
// the disk and processes. The program uses LinuxUpdatePlatform; tests put fakes in its place.
class UpdatePlatform {
public:
    virtual ~UpdatePlatform() = default;

    // Runs the step on the work queue "plxr.update", after every step posted before it.
    virtual void runWork(std::function<void()> step) = 0;

    // Work queue. The blocking fetch: at most maxBytes + 1 bytes of the body (throws UpdateError).
    virtual Bytes get(const std::string& url, double timeoutSeconds, uint64_t maxBytes) = 0;
    // Work queue. Fetches, verifies and unpacks the feed's archive; the ".app" folder (throws).
    // `replacing` runs once the archive passed its checks, just before the previous download is
    // thrown away; an archive that fails them leaves that one in place.
    virtual std::filesystem::path download(const UpdateFeed& feed, const std::function<void()>& replacing) = 0;
    virtual bool systemAtLeast(const std::string& minimum) = 0;
    virtual bool exists(const std::filesystem::path& path) = 0;

    // Main thread. Whether this user may replace the bundle and write its folder.
    virtual bool canReplace(const std::filesystem::path& bundle) = 0;
    // Work queue. Puts app in the bundle's place and removes what the download left behind
    // (throws; the bundle is unchanged then).
    virtual void replace(const std::filesystem::path& bundle, const std::filesystem::path& app) = 0;
    // Main thread. Remembers the version that ran before the update for the next start.
    virtual void recordUpdatedFrom(const std::string& version) = 0;
    // Main thread. Starts the program; done is called (on any thread) with none once the new
    // process lives, or with the description of why it did not start or ended at once.
    virtual void launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment,
                        std::function<void(std::optional<std::string> error)> done) = 0;
};

}  // namespace pelix
