#pragma once

#include "platform/serial_queue.h"
#include "update/relauncher.h"
#include "update/update_download.h"
#include "update/update_fetcher.h"
#include "update/update_platform.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelix {

// The updater's real world: the work queue "plxr.update", libcurl, this process's work folder
// below $XDG_CACHE_HOME/app.pelix.remote/update, the bundle swap, the user default "updatedFrom" and
// the relaunch. Destroying it aborts a running fetch and waits for the work queue and for a
// relaunch that is still being watched (at most three seconds).
class SystemUpdatePlatform : public UpdatePlatform {
public:
    // extraAuthority: a test CA (PEM) added to the system's authorities for the fetches.
    SystemUpdatePlatform(std::string userAgent, std::optional<std::filesystem::path> extraAuthority,
                         std::filesystem::path workRoot, std::string publicKeyBase64);
    ~SystemUpdatePlatform() override;

    // Aborts a running fetch and stops the work queue, waiting for its step. Main thread;
    // idempotent. Nothing runs on the work queue afterwards.
    void shutdown();

    void runWork(std::function<void()> step) override;
    Bytes get(const std::string& url, double timeoutSeconds, uint64_t maxBytes) override;
    std::filesystem::path download(const UpdateFeed& feed, const std::function<void()>& replacing) override;
    bool systemAtLeast(const std::string& minimum) override;
    bool exists(const std::filesystem::path& path) override;
    bool canReplace(const std::filesystem::path& bundle) override;
    void replace(const std::filesystem::path& bundle, const std::filesystem::path& app) override;
    void recordUpdatedFrom(const std::string& version) override;
    void launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment,
                std::function<void(std::optional<std::string> error)> done) override;

private:
    UpdateFetcher fetcher_;
    std::string publicKey_;
    UpdateDownload download_;
    Relauncher relauncher_;
    SerialQueue work_{"plxr.update"};  // last: stopped first
};

}  // namespace pelix
