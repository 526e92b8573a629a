#pragma once

#include <string>

namespace pelix {

// The version strings, from the Info.json of the bundle the program runs from (read once at
// start): "dev" and an empty build number outside a bundle.
std::string appVersion();
std::string appBuildNumber();
std::string appMarketingVersion();
std::string appVersionLabel();

// Pure forms used by the above, for any version and build text.
std::string marketingVersionOf(const std::string& version);
std::string versionLabelOf(const std::string& version, const std::string& build);

}  // namespace pelix
