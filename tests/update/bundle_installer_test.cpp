#include "core/support/app_bundle.h"
#include "update/bundle_installer.h"
#include "update/update_fixtures.h"
#include "update/update_signing.h"
#include "update/update_state.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readBundleVersion(const fs::path& app) {
    auto info = readBundleInfo(app);
    return info ? info->version : "";
}

size_t entriesIn(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(BundleInstaller, ExchangesTheBundleAndLeavesNoSibling) {
    TempFolder installed;
    TempFolder work;
    auto bundle = testing::makeBundle(installed.path(), "1.0.0");
    auto app = testing::makeBundle(work.path(), "1.0.1");
    BundleInstaller::replace(bundle, app, UpdateSigning::builtInPublicKey());
    EXPECT_EQ(readBundleVersion(bundle), "1.0.1");
    EXPECT_EQ(entriesIn(installed.path()), 1u);
}

TEST(BundleInstaller, ChecksTheCopyAgainAndLeavesTheBundleWhenItFails) {
    TempFolder installed;
    TempFolder work;
    auto bundle = testing::makeBundle(installed.path(), "1.0.0");
    auto app = testing::makeBundle(work.path(), "1.0.1");
    std::ofstream(app / "bin/pelix-remote", std::ios::app) << "echo changed\n";
    EXPECT_THROW(BundleInstaller::replace(bundle, app, UpdateSigning::builtInPublicKey()), UpdateError);
    EXPECT_EQ(readBundleVersion(bundle), "1.0.0");
    EXPECT_EQ(entriesIn(installed.path()), 1u);
}

TEST(BundleInstaller, RemovesOnlyItsOwnLeftovers) {
    TempFolder installed;
    auto bundle = testing::makeBundle(installed.path(), "1.0.0");
    fs::create_directories(installed / ".Pelix Remote.app.update-0a1b2c/bin");
    fs::create_directories(installed / ".Other.app.update-0a1b2c");
    std::ofstream(installed / "notes.txt") << "x";
    BundleInstaller::removeLeftovers(bundle);
    EXPECT_FALSE(fs::exists(installed / ".Pelix Remote.app.update-0a1b2c"));
    EXPECT_TRUE(fs::exists(installed / ".Other.app.update-0a1b2c"));
    EXPECT_TRUE(fs::exists(installed / "notes.txt"));
    EXPECT_TRUE(fs::exists(bundle / "Info.json"));
}

}  // namespace
}  // namespace pelix
