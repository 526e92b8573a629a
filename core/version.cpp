/*
 * Takes version and build from macros that the build may define as string literals, and derives
 * the display texts from them.
 */
#include "core/version.h"

#ifndef PELIX_VERSION
#define PELIX_VERSION ""
#endif
#ifndef PELIX_BUILD
#define PELIX_BUILD ""
#endif

namespace pelix {

std::string appVersion() {
    std::string v = PELIX_VERSION;
    // An empty version is shown as "dev".
    return v.empty() ? "dev" : v;
}

std::string appBuildNumber() { return PELIX_BUILD; }

std::string marketingVersionOf(const std::string& version) {
    size_t start = version.find_first_not_of('-');
    // Without any character other than a dash there is nothing to extract.
    if (start == std::string::npos) return version;
    size_t end = version.find('-', start);
    // Keeps the text up to the next dash: "2.0.1-rc-4" gives "2.0.1".
    return version.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string versionLabelOf(const std::string& version, const std::string& build) {
    std::string label = "v" + marketingVersionOf(version);
    // An empty build number leaves just the "v" form.
    if (!build.empty()) label += " · bản " + build;
    return label;
}

std::string appMarketingVersion() { return marketingVersionOf(appVersion()); }
std::string appVersionLabel() { return versionLabelOf(appVersion(), appBuildNumber()); }

}  // namespace pelix
