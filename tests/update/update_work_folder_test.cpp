#include "update/update_fixtures.h"
#include "update/update_work_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Two running copies (flocks are per open file, so two objects here behave like two processes):
// each gets a folder of its own, emptying one leaves the other alone, and a new claim removes
// only what nobody holds.
TEST(UpdateWorkFolder, EachCopyHasItsOwnFolderAndStaleOnesGo) {
    TempFolder cache;
    const fs::path root = cache / "update";
    // What an older layout and a crashed copy left.
    fs::create_directories(root / "1.0.1/Pelix Remote.app");
    std::ofstream(root / "update.zip") << "PK";
    fs::create_directories(root / "work-crashd/1.0.2");

    std::optional<UpdateWorkFolder> first(root);
    const fs::path a = first->path();
    EXPECT_EQ(a.parent_path(), root);
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
    fs::create_directories(a / "1.0.3/Pelix Remote.app");

    UpdateWorkFolder second(root);
    const fs::path b = second.path();
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::exists(a / "1.0.3/Pelix Remote.app"));
    std::ofstream(b / "update.zip") << "PK";
    first->empty();
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::is_empty(a));
    EXPECT_TRUE(fs::exists(b / "update.zip"));

    first.reset();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b / "update.zip"));
}

}  // namespace
}  // namespace pelix
