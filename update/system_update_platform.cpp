/*
 * Connects the updater's platform interface to the real fetcher, installer, work queue and
 * relauncher. Several calls are plain forwards; what this class adds is the order of a shutdown
 * and the clean-up after an install. One public key serves both the download checks and the
 * install.
 */
#include "update/system_update_platform.h"

#include "platform/user_defaults.h"
#include "update/bundle_installer.h"
#include "update/version_rules.h"

namespace pelix {

// Members are initialised in declaration order, so publicKey_ copies the key before download_
// moves it away, and download_ can keep a reference to the already built fetcher_.
SystemUpdatePlatform::SystemUpdatePlatform(std::string userAgent, std::optional<std::filesystem::path> extraAuthority,
                                           std::filesystem::path workFolder, std::string publicKeyBase64)
    : fetcher_(std::move(userAgent), std::move(extraAuthority)),
      publicKey_(publicKeyBase64),
      download_(fetcher_, std::move(workFolder), std::move(publicKeyBase64)) {}

SystemUpdatePlatform::~SystemUpdatePlatform() { shutdown(); }

void SystemUpdatePlatform::shutdown() {
    // The abort comes first so that a step blocked in a fetch ends soon; stop then waits for that
    // step.
    fetcher_.abort();
    work_.stop();
}

void SystemUpdatePlatform::runWork(std::function<void()> step) { work_.post(std::move(step)); }

Bytes SystemUpdatePlatform::get(const std::string& url, double timeoutSeconds, uint64_t maxBytes) {
    return fetcher_.get(url, timeoutSeconds, maxBytes);
}

std::filesystem::path SystemUpdatePlatform::download(const UpdateFeed& feed, const std::function<void()>& replacing) {
    return download_.run(feed, replacing);
}

bool SystemUpdatePlatform::systemAtLeast(const std::string& minimum) { return VersionRules::systemAtLeast(minimum); }

bool SystemUpdatePlatform::exists(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    return std::filesystem::exists(path, ec);
}

bool SystemUpdatePlatform::canReplace(const std::filesystem::path& bundle) { return BundleInstaller::canReplace(bundle); }

void SystemUpdatePlatform::replace(const std::filesystem::path& bundle, const std::filesystem::path& app) {
    BundleInstaller::replace(bundle, app, publicKey_);
    // The bundle now holds its own copy: the unpacked one is not needed again.
    download_.clear();
}

void SystemUpdatePlatform::recordUpdatedFrom(const std::string& version) {
    UserDefaults::setString("updatedFrom", version);
}

void SystemUpdatePlatform::launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment,
                                  std::function<void(std::optional<std::string>)> done) {
    relauncher_.launch(executable, arguments, environment, std::move(done));
}

}  // namespace pelix
