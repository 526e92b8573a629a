#include "core/support/app_bundle.h"
#include "update/bundle_installer.h"
#include "update/code_signature.h"
#include "update/update_fixtures.h"
#include "update/update_signing.h"
#include "update/update_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

// Whatever the umask of the user, the copy beside the bundle carries exactly the signed bits, so
// the strict check passes and the bundle that results is the one that was signed. The new build
// has a read-only folder and a private file besides the usual items.
TEST(BundleInstaller, ExchangesTheBundleUnderEveryUmaskAndLeavesNoSibling) {
    for (mode_t mask : {0022, 0027, 0077}) {
        SCOPED_TRACE(mask);
        TempFolder installed;
        TempFolder work;
        auto bundle = testing::makeBundle(installed.path(), "1.0.0");
        auto app = testing::makeBundle(work.path(), "1.0.1");
        fs::create_directories(app / "share");
        std::ofstream(app / "share/notes.txt") << "x";
        std::ofstream(app / "bin/private") << "y";
        fs::permissions(app / "bin/private", fs::perms(0600));
        fs::permissions(app / "share", fs::perms(0555));
        testing::signBundle(app);

        Umask strict(mask);
        BundleInstaller::replace(bundle, app, UpdateSigning::builtInPublicKey());
        EXPECT_EQ(readBundleVersion(bundle), "1.0.1");
        EXPECT_NO_THROW(CodeSignature::verify(bundle, UpdateSigning::builtInPublicKey()));
        EXPECT_EQ(modeOf(bundle), 0755u);
        EXPECT_EQ(modeOf(bundle / "share"), 0555u);
        EXPECT_EQ(modeOf(bundle / "bin/private"), 0600u);
        EXPECT_EQ(entriesIn(installed.path()), 1u);
    }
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

    // Only files and folders are copied: a link in the source stops the copy.
    app = testing::makeBundle(work.path() / "link", "1.0.1");
    fs::create_symlink("/etc/passwd", app / "bin/passwd");
    EXPECT_THROW(BundleInstaller::replace(bundle, app, UpdateSigning::builtInPublicKey()), fs::filesystem_error);
    EXPECT_EQ(readBundleVersion(bundle), "1.0.0");
    EXPECT_EQ(entriesIn(installed.path()), 1u);
}

TEST(BundleInstaller, RemovesOnlyItsOwnLeftoversAndNoneWhileAReplacementRuns) {
    TempFolder installed;
    auto bundle = testing::makeBundle(installed.path(), "1.0.0");
    fs::create_directories(installed / ".Pelix Remote.app.update-0a1b2c/bin");
    fs::create_directories(installed / ".Other.app.update-0a1b2c");
    std::ofstream(installed / "notes.txt") << "x";

    // Another running copy is making its sibling: it holds the folder shared.
    int folder = ::open(installed.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_SH), 0);
    BundleInstaller::removeLeftovers(bundle);
    EXPECT_TRUE(fs::exists(installed / ".Pelix Remote.app.update-0a1b2c"));
    ::close(folder);

    BundleInstaller::removeLeftovers(bundle);
    EXPECT_FALSE(fs::exists(installed / ".Pelix Remote.app.update-0a1b2c"));
    EXPECT_TRUE(fs::exists(installed / ".Other.app.update-0a1b2c"));
    EXPECT_TRUE(fs::exists(installed / "notes.txt"));
    EXPECT_TRUE(fs::exists(bundle / "Info.json"));
}

}  // namespace
}  // namespace pelix
