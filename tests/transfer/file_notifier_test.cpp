// The transfer notifier: off outside an installed application, one question at the first post,
// posts waiting for the answer, and clicks that only ever show items that still exist.
#include "transfer/file_notifier.h"

#include "app/fake_desktop.h"

#include <fstream>

#include <gtest/gtest.h>

namespace pelix {
namespace {

// Drives a FileNotifier through two fakes, so that no real notification is posted and no file
// window opens. Posts go in through the notifier and come out in the center's `added` list, while
// `asked` counts the permission questions. Clicks travel the other way: a test calls the center's
// `onActivated` with paths and reads what reached the file manager's `shownItems`. Each test must
// call `activate(true)` before its posts can get through.
struct NotifierFixture {
    std::shared_ptr<FakeUserNotifications> center = std::make_shared<FakeUserNotifications>();
    std::shared_ptr<FakeFileManager> fileManager = std::make_shared<FakeFileManager>();
    std::shared_ptr<FileNotifier> notifier = std::make_shared<FileNotifier>(center, fileManager);

    std::vector<std::string> identifiers() const {
        std::vector<std::string> ids;
        for (const auto& r : center->added) ids.push_back(r.identifier);
        return ids;
    }
};

TEST(FileNotifier, PostsNothingUntilActivatedFromAnApplicationFolder) {
    NotifierFixture f;
    f.notifier->post("a", "t", "b");
    f.notifier->activate(false);
    // An explicit `activate(false)` leaves posts dropped, not stored: neither of these two turns
    // up after the later activation, where `added` holds one entry.
    f.notifier->post("a", "t", "b");
    EXPECT_EQ(f.center->asked, 0);
    EXPECT_TRUE(f.center->added.empty());

    f.notifier->activate(true);
    f.notifier->post("file-1", "Tiêu đề", "Nội dung", {"/x"});
    EXPECT_EQ(f.center->asked, 1);
    ASSERT_EQ(f.center->added.size(), 1u);
    EXPECT_EQ(f.center->added[0].identifier, "plxr-file-1");
    EXPECT_EQ(f.center->added[0].title, "Tiêu đề");
    EXPECT_EQ(f.center->added[0].body, "Nội dung");
    EXPECT_EQ(f.center->added[0].reveal, std::vector<std::filesystem::path>{"/x"});
    // Granted once: later posts go straight out without asking again.
    f.notifier->post("file-1", "t2", "b2");
    EXPECT_EQ(f.center->asked, 1);
    EXPECT_EQ(f.center->added.size(), 2u);
}

TEST(FileNotifier, PostsWaitForTheAnswer) {
    for (bool granted : {true, false}) {
        NotifierFixture f;
        f.center->answerLater = true;
        f.notifier->activate(true);
        // More posts than the notifier keeps while the question is open: of 25, the first 20
        // survive and 21 to 25 are dropped.
        for (int i = 1; i <= 25; ++i) f.notifier->post(std::to_string(i), "t", "b");
        EXPECT_EQ(f.center->asked, 1);
        EXPECT_TRUE(f.center->added.empty());
        f.center->answer(granted);
        // Sent after the answer, so it skips the waiting list: it follows number 20 if granted,
        // and vanishes without a second question if refused.
        f.notifier->post("26", "t", "b");
        std::vector<std::string> expected;
        if (granted) {
            for (int i = 1; i <= 20; ++i) expected.push_back("plxr-" + std::to_string(i));
            expected.push_back("plxr-26");
        }
        EXPECT_EQ(f.identifiers(), expected) << granted;
        EXPECT_EQ(f.center->asked, 1);
    }
}

TEST(FileNotifier, ClickShowsOnlyItemsThatStillExist) {
    NotifierFixture f;
    f.notifier->activate(true);
    // The process id keeps test processes running at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("pelix-notifier-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "kept") << "x";

    ASSERT_TRUE(f.center->onActivated);
    f.center->onActivated({});
    f.center->onActivated({dir / "gone"});
    EXPECT_TRUE(f.fileManager->shownItems.empty());
    f.center->onActivated({dir / "gone", dir / "kept"});
    ASSERT_EQ(f.fileManager->shownItems.size(), 1u);
    EXPECT_EQ(f.fileManager->shownItems[0], std::vector<std::filesystem::path>{dir / "kept"});
    // Gone with its notifier, a click does nothing.
    auto click = f.center->onActivated;
    // The folder is still there at this point, so only the notifier's absence can explain why
    // "kept" is not shown again.
    f.notifier.reset();
    click({dir / "kept"});
    EXPECT_EQ(f.fileManager->shownItems.size(), 1u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelix
