/*
 * Reads version and build from the running bundle, with fallbacks when there is none, and derives
 * the display texts from them through functions that depend only on their arguments.
 */
#include "core/support/version.h"

#include "core/support/app_bundle.h"

namespace pelix {

std::string appVersion() {
    const auto& bundle = AppBundle::running();
    return bundle ? bundle->info.version : "dev";
}

std::string appBuildNumber() {
    const auto& bundle = AppBundle::running();
    return bundle ? bundle->info.build : "";
}

std::string marketingVersionOf(const std::string& version) {
    size_t start = version.find_first_not_of('-');
    // Empty or all-dash text has no part to cut out and is returned unchanged.
    if (start == std::string::npos) return version;
    size_t end = version.find('-', start);
    // "1.4.0-beta" gives "1.4.0"; leading dashes are skipped, so "--1.2-3" gives "1.2".
    return version.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string versionLabelOf(const std::string& version, const std::string& build) {
    std::string label = "v" + marketingVersionOf(version);
    if (!build.empty()) label += " · bản " + build;
    return label;
}

std::string appMarketingVersion() { return marketingVersionOf(appVersion()); }
std::string appVersionLabel() { return versionLabelOf(appVersion(), appBuildNumber()); }

}  // namespace pelix
