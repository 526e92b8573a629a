/*
 * Drives an Updater through a fake platform and a hand-moved main queue, so that fetches,
 * downloads, replacements, launches and time go forward only when a test says so. A test usually
 * sets platform->feed, calls check() or start(), and lets settle() pass jobs and results between
 * the two queues. Published states are collected as text in the order they come, and the fake
 * platform keeps what it was asked to fetch, download, replace and launch. The busy flag, read
 * through a callback, decides whether a verified download is installed at once or waits.
 */
#include "update/fake_update_platform.h"
#include "update/update_state.h"
#include "update/updater.h"

#include <gtest/gtest.h>

#include <map>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::FakeMainQueue;
using testing::FakeUpdatePlatform;

// Builds the JSON feed for one version. `extra` is a bare member without braces or a comma,
// because both are supplied here.
Bytes feedDocument(const std::string& version, const std::string& extra = "") {
    std::string text = R"({"version":")" + version +
                       R"(","url":"https://example.org/a.zip","size":10,"sha256":"00","signature":"AA=="})";
    // The insertion point is just before the closing brace: "minimumSystem":"99" ends up after the
    // signature, as ,"minimumSystem":"99"}.
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return Bytes(text.begin(), text.end());
}

// The table tests call SetUp() again for each case to get a new platform and updater. The main
// queue is not replaced, so its clock runs on from case to case; compare durations, not absolute
// times.
class UpdaterTest : public ::testing::Test {
protected:
    // Must reset everything the callbacks write to, since it also runs in the middle of a test
    // body.
    void SetUp() override {
        published.clear();
        busy = false;
        terminated = 0;
        platform = std::make_shared<FakeUpdatePlatform>();
        // The default feed offers the running version, so a test that sets no feed ends with
        // nothing to install.
        platform->feed = [] { return feedDocument("1.0.0"); };
        Updater::Settings settings;
        settings.feedURL = "https://example.org/latest.json";
        settings.bundle = "/opt/Pelix Remote.app";
        settings.runningVersion = "1.0.0";
        settings.arguments = {"--profile", "test"};
        settings.environment = {{"HOME", "/home/u"}, {"PLXR_UPDATE_URL", "https://example.org/latest.json"}};
        // The updater reads its time from the same queue that passTime() moves, which keeps its
        // timestamps and its timers in step.
        updater = std::make_shared<Updater>(main, platform, [this] { return main.now(); }, settings);
        updater->onState = [this](const UpdateState& s) { published.push_back(s.text()); };
        // The flag is read on every call, so a test can change `busy` between two ticks without
        // building a new updater.
        updater->isBusy = [this] { return busy; };
        updater->terminate = [this] { ++terminated; };
    }

    // Lets the main queue and the work queue take turns until neither has anything due now.
    void settle() {
        // The body runs before the test because the work queue may be empty while the main queue
        // holds a callback that is due. The second advance delivers the results of the work just
        // done, and these can queue more work, such as a download after a fetch; hence the loop
        // looks at the work queue only after it.
        do {
            main.advance(0s);
            platform->drainWork();
            main.advance(0s);
        } while (!platform->work.empty());
    }
    // Moves in one-second steps and settles after each, so the work started by one timer is
    // finished before a later timer fires. A single big jump would let several timers fire before
    // any fetch had run.
    void passTime(Clock::duration d) {
        auto step = 1s;
        for (auto t = Clock::duration::zero(); t < d; t += step) {
            // The last step is cut to what is left: 2500 ms goes as 1 s, 1 s and 0.5 s.
            main.advance(std::min<Clock::duration>(step, d - t));
            settle();
        }
    }

    // Declared before the updater and so destroyed after it; the updater's clock callback reads
    // this queue.
    FakeMainQueue main;
    std::shared_ptr<FakeUpdatePlatform> platform;
    std::shared_ptr<Updater> updater;
    std::vector<std::string> published;
    bool busy = false;
    int terminated = 0;
};

// A user check announces itself with "checking" and shows its outcome, good or bad. A background
// check speaks up only for a newer version and otherwise falls back to "idle", even when it
// failed.
TEST_F(UpdaterTest, PublishedStatesByCheckKindAndOutcome) {
    struct Case {
        std::string name;
        bool user;
        std::function<void(FakeUpdatePlatform&)> arrange;
        // The complete expected sequence. An entry left empty stands for a failure whose exact
        // wording is not fixed here.
        std::vector<std::string> states;
    };
    // Nothing is busy in these cases, so a verified version goes straight from ready to
    // installing. It stays there because no case reports the launch as done. The oversized feed is
    // one byte above kMaxDocumentBytes, the limit that the expected message prints.
    std::vector<Case> cases = {
        {"user, same version", true, [](auto&) {}, {"checking", "upToDate"}},
        {"background, same version", false, [](auto&) {}, {"idle"}},
        {"user, fetch fails", true,
         [](auto& p) { p.feed = []() -> Bytes { throw UpdateError("máy chủ trả mã 404"); }; },
         {"checking", "failed(\"Không kiểm tra được bản mới: máy chủ trả mã 404\")"}},
        {"background, fetch fails", false,
         [](auto& p) { p.feed = []() -> Bytes { throw UpdateError("máy chủ trả mã 404"); }; }, {"idle"}},
        {"user, feed not JSON", true, [](auto& p) { p.feed = [] { return Bytes{'x'}; }; }, {"checking", ""}},
        {"user, system too old", true,
         [](auto& p) {
             // The minimum given here is the 99 in the expected message. The refusal comes before
             // any "downloading" state.
             p.feed = [] { return feedDocument("1.0.1", R"("minimumSystem":"99")"); };
             p.systemOk = false;
         },
         {"checking", "failed(\"Bản 1.0.1 cần glibc 99 trở lên.\")"}},
        {"user, newer", true, [](auto& p) { p.feed = [] { return feedDocument("1.0.1"); }; },
         {"checking", "downloading(\"1.0.1\")", "ready(\"1.0.1\")", "installing(\"1.0.1\")"}},
        {"background, newer", false, [](auto& p) { p.feed = [] { return feedDocument("1.0.1"); }; },
         {"downloading(\"1.0.1\")", "ready(\"1.0.1\")", "installing(\"1.0.1\")"}},
        {"background, download fails", false,
         [](auto& p) {
             // Feed and download are set apart: the check must find 1.0.1 and publish
             // "downloading" before the error comes.
             p.feed = [] { return feedDocument("1.0.1"); };
             p.downloadStep = [](const UpdateFeed&) -> fs::path { throw UpdateError("gói tải về sai mã SHA-256"); };
         },
         {"downloading(\"1.0.1\")", "idle"}},
        {"user, feed too large", true, [](auto& p) { p.feed = [] { return Bytes(UpdateFeed::kMaxDocumentBytes + 1, ' '); }; },
         {"checking", "failed(\"Không kiểm tra được bản mới: nguồn cập nhật lớn hơn 1048576 byte\")"}},
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange(*platform);
        updater->check(c.user);
        settle();
        // Fatal on purpose: the loop below indexes `published` by the expected length and would
        // read past its end if states were missing.
        ASSERT_EQ(published.size(), c.states.size()) << c.name;
        for (size_t i = 0; i < c.states.size(); ++i) {
            if (c.states[i].empty()) {
                // rfind with position 0 can match only at the start, so this is a prefix test; the
                // reason after the colon may vary.
                EXPECT_EQ(published[i].rfind("failed(\"Không kiểm tra được bản mới: ", 0), 0u) << c.name;
            } else {
                EXPECT_EQ(published[i], c.states[i]) << c.name;
            }
        }
        // Holds for the cases that end in "installing" too: the check is over once the
        // installation takes over.
        EXPECT_FALSE(updater->checking()) << c.name;
    }
}

// Traces the fetches on the clock: one at 0 s, retries at 60 s and 120 s, then silence until the
// six-hour timer.
TEST_F(UpdaterTest, FailedChecksRetryTwiceAfterAMinuteThenWaitForTheSixHourTimer) {
    platform->feed = []() -> Bytes { throw UpdateError("không tải được"); };
    updater->start(0s);
    settle();
    ASSERT_EQ(platform->fetched.size(), 1u);
    // The check made by start() counts as a user check, so its failure is shown.
    EXPECT_EQ(published, (std::vector<std::string>{"checking", "failed(\"Không kiểm tra được bản mới: không tải được\")"}));

    // One second short of the retry, to pin the minute from below.
    passTime(59s);
    EXPECT_EQ(platform->fetched.size(), 1u);
    passTime(1s);
    EXPECT_EQ(platform->fetched.size(), 2u);
    EXPECT_EQ(published.back(), "idle");  // retries are background checks
    passTime(60s);
    EXPECT_EQ(platform->fetched.size(), 3u);
    EXPECT_EQ(updater->retriesLeft(), 0);
    // Both retries are spent, so ten more minutes must bring no fetch.
    passTime(10min);
    EXPECT_EQ(platform->fetched.size(), 3u);
    // Exactly one more fetch in six hours, although that one fails as well.
    passTime(6h);
    EXPECT_EQ(platform->fetched.size(), 4u);
}

TEST_F(UpdaterTest, FirstCheckComesAfterTheDelayAndCountsAsUserInitiated) {
    updater->start(2500ms);
    passTime(2s);
    EXPECT_TRUE(platform->fetched.empty());
    // 2 s have passed and 500 ms complete the 2500 ms delay. The clock is moved straight to the
    // due time, and settle() adds no time, which is why the check's start can be compared with
    // main.now() below.
    main.advance(500ms);
    settle();
    EXPECT_EQ(published, (std::vector<std::string>{"checking", "upToDate"}));
    EXPECT_EQ(updater->lastCheckStart(), main.now());
}

// A user check that meets a running background check does not start a second one; it turns the
// running one into a check whose outcome is shown.
TEST_F(UpdaterTest, UserCheckDuringBackgroundCheckShowsTheOutcome) {
    updater->check(false);
    EXPECT_TRUE(updater->checking());
    updater->check(true);
    // Joining publishes nothing by itself, so "checking" is missing from the final list as well.
    EXPECT_TRUE(published.empty());
    // Still the one job of the first check; a second entry would mean a second fetch.
    EXPECT_EQ(platform->work.size(), 1u);
    settle();
    EXPECT_EQ(published, (std::vector<std::string>{"upToDate"}));
}

// Follows an update to its end: the bundle is replaced, the new copy is launched with the old
// one's arguments and environment, and the old process quits only after the launch is reported
// good.
TEST_F(UpdaterTest, NewerVersionInstallsWithArgumentsEnvironmentAndStartVersion) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    updater->check(false);
    settle();
    ASSERT_EQ(platform->replaced.size(), 1u);
    EXPECT_EQ(platform->replaced[0].first, "/opt/Pelix Remote.app");
    // The version that was running before the replacement, not the new one.
    EXPECT_EQ(platform->updatedFrom, "1.0.0");
    ASSERT_EQ(platform->launches.size(), 1u);
    // A reference into the fake's list of launches, valid only while no further launch is added.
    const auto& launch = platform->launches[0];
    EXPECT_EQ(launch.executable, "/opt/Pelix Remote.app/bin/pelix-remote");
    EXPECT_EQ(launch.arguments, (std::vector<std::string>{"--profile", "test"}));
    EXPECT_EQ(launch.environment.at("HOME"), "/home/u");
    // The item is used up by the replacement, so a later tick cannot install it twice.
    EXPECT_FALSE(updater->readyItem());

    // Quitting before the new copy is known to live could leave the user with no running app.
    EXPECT_EQ(terminated, 0);
    // No error text means that the new copy lives.
    launch.done(std::nullopt);
    settle();
    EXPECT_EQ(terminated, 1);

    // While installing, checks do nothing at all.
    auto lastStart = updater->lastCheckStart();
    // Time must move first: a check that did start would otherwise record the same start time and
    // the comparison would not notice it.
    main.advance(10s);
    updater->check(true);
    EXPECT_EQ(updater->lastCheckStart(), lastStart);
    EXPECT_TRUE(platform->work.empty());
}

// The replacement succeeded but the new copy did not stay up. The old process goes on and asks the
// user to reopen the app; the reason given to done() does not appear in that message.
TEST_F(UpdaterTest, NewCopyThatDoesNotLiveLeavesTheOldProcessRunning) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    updater->check(true);
    settle();
    ASSERT_EQ(platform->launches.size(), 1u);
    platform->launches[0].done(std::string("bản mới thoát ngay với mã 1"));
    settle();
    EXPECT_EQ(terminated, 0);
    EXPECT_EQ(published.back(), "failed(\"Đã cài bản 1.0.1, hãy mở lại Pelix Remote.\")");
}

// The first half waits for a tick that finds nothing busy, the second forces the installation
// while busy.
TEST_F(UpdaterTest, InstallationWaitsWhileBusyUnlessForced) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    busy = true;
    updater->start(0s);
    settle();
    EXPECT_EQ(published.back(), "ready(\"1.0.1\")");
    // Ticks at 30, 60 and 90 s all find the updater busy.
    passTime(90s);
    EXPECT_TRUE(platform->replaced.empty());
    busy = false;
    // Clearing the flag triggers nothing by itself. This reaches 119 s, one second before the tick
    // at 120 s.
    passTime(29s);
    EXPECT_TRUE(platform->replaced.empty());
    passTime(1s);  // the next 30 s tick
    EXPECT_EQ(platform->replaced.size(), 1u);

    SetUp();
    platform->feed = [] { return feedDocument("1.0.1"); };
    busy = true;
    updater->check(true);
    settle();
    // True overrides the busy flag, which is still set.
    updater->installIfIdle(true);
    updater->installIfIdle(true);  // installing already
    settle();
    EXPECT_EQ(platform->replaced.size(), 1u);
}

// "Cài ngay" while a background check runs: the sessions are already closed, so the request is
// kept and carried out when the check ends, with whatever item is ready then.
TEST_F(UpdaterTest, InstallNowDuringACheckInstallsWhenTheCheckEnds) {
    struct Case {
        std::string name;
        std::function<void(FakeUpdatePlatform&)> arrange;  // what the running check meets
        // The app folder expected as the source of the replacement; its version tells which
        // download was installed.
        std::string installed;
    };
    std::vector<Case> cases = {
        {"same version still offered", [](auto&) {}, "/work/1.0.1/Pelix Remote.app"},
        {"feed unreachable", [](auto& p) { p.feed = []() -> Bytes { throw UpdateError("không tải được"); }; },
         "/work/1.0.1/Pelix Remote.app"},
        {"newer version downloaded", [](auto& p) { p.feed = [] { return feedDocument("1.0.2"); }; },
         "/work/1.0.2/Pelix Remote.app"},
        {"newer version fails its checks",
         [](auto& p) {
             p.feed = [] { return feedDocument("1.0.2"); };
             p.downloadStep = [](const UpdateFeed&) -> fs::path { throw UpdateError("chữ ký không khớp"); };
         },
         "/work/1.0.1/Pelix Remote.app"},
    };
    for (const auto& c : cases) {
        SetUp();
        platform->feed = [] { return feedDocument("1.0.1"); };
        // Busy keeps 1.0.1 at ready, so each case begins with a verified item in hand.
        busy = true;
        updater->check(false);
        settle();
        ASSERT_TRUE(updater->readyItem()) << c.name;

        c.arrange(*platform);
        updater->check(false);  // the six-hour check: its fetch has not run yet
        updater->installIfIdle(true);
        // The request is held back while the check runs, since that check may still swap the item.
        EXPECT_TRUE(platform->replaced.empty()) << c.name;
        settle();
        ASSERT_EQ(platform->replaced.size(), 1u) << c.name;
        EXPECT_EQ(platform->replaced[0].second, c.installed) << c.name;
        // One launch shows that the kept request was carried out once and then forgotten.
        EXPECT_EQ(platform->launches.size(), 1u) << c.name;
    }

    // A download that fails and nothing verified before it: nothing to install, the request ends
    // with the check.
    SetUp();
    platform->feed = [] { return feedDocument("1.0.2"); };
    busy = true;
    platform->downloadStep = [](const UpdateFeed&) -> fs::path { throw UpdateError("gói tải về sai mã SHA-256"); };
    updater->check(false);
    updater->installIfIdle(true);
    settle();
    EXPECT_TRUE(platform->replaced.empty());
    // An empty function takes the failing step away, so the next download can succeed.
    platform->downloadStep = {};
    updater->check(false);  // a later background check downloads and waits for a quiet moment
    settle();
    // Still busy: a request left over from the failed check would have forced this installation.
    EXPECT_TRUE(platform->replaced.empty());
    EXPECT_EQ(published.back(), "ready(\"1.0.2\")");
}

// The copy and check of the bundle run on the work queue; the main thread only publishes.
TEST_F(UpdaterTest, ReplacementRunsOnTheWorkQueueAndKeepsChecksAway) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    busy = true;
    updater->check(false);
    settle();
    busy = false;
    updater->installIfIdle(false);
    // The state is published at once, before the queued job has touched the bundle.
    EXPECT_EQ(published.back(), "installing(\"1.0.1\")");
    EXPECT_TRUE(platform->replaced.empty());
    ASSERT_EQ(platform->work.size(), 1u);
    // Both calls are dropped, not postponed: the work queue stays at one job, and the fetch count
    // is still 1 after it has run.
    updater->check(true);
    updater->installIfIdle(true);
    EXPECT_EQ(platform->work.size(), 1u);
    settle();
    EXPECT_EQ(platform->replaced.size(), 1u);
    EXPECT_EQ(platform->fetched.size(), 1u);
    EXPECT_FALSE(updater->readyItem());
}

TEST_F(UpdaterTest, BusyRuleCountsSessionsAndTwoQuietMinutes) {
    // One hour past the clock's epoch, so that t - 1h below does not go before it.
    auto t = Clock::time_point{} + 1h;
    struct Case {
        bool host;
        size_t viewers;
        bool connecting;
        std::optional<Clock::time_point> lastEnd;
        bool busy;
    };
    // Any single session sign is enough to be busy. The quiet period ends at exactly two minutes:
    // 119 s after the last session is busy, 120 s is not.
    for (const auto& c : std::vector<Case>{{false, 0, false, std::nullopt, false},
                                           {true, 0, false, std::nullopt, true},
                                           {false, 1, false, std::nullopt, true},
                                           {false, 0, true, std::nullopt, true},
                                           {false, 0, false, t - 119s, true},
                                           {false, 0, false, t - 120s, false},
                                           {false, 0, false, t - 1h, false}}) {
        EXPECT_EQ(Updater::sessionsBusy(c.host, c.viewers, c.connecting, c.lastEnd, t), c.busy);
    }
}

// A folder that cannot be written to is not a fault of the download, so the item is kept and each
// tick tries again. The /opt in the message is the parent of the bundle path from SetUp().
TEST_F(UpdaterTest, NotWritableBundleKeepsTheReadyItemAndSaysSoAtEveryTick) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    platform->writable = false;
    updater->start(0s);
    settle();
    const std::string message =
        "failed(\"Tài khoản này không được thay app trong /opt; cần tài khoản quản trị cài bản 1.0.1.\")";
    EXPECT_EQ(published.back(), message);
    ASSERT_TRUE(updater->readyItem());
    published.clear();
    // Covers exactly one tick, so the message must come exactly once.
    passTime(30s);
    EXPECT_EQ(published, (std::vector<std::string>{message}));
    EXPECT_TRUE(platform->replaced.empty());
}

// Unlike a bundle that is not writable, a replacement that was tried and failed gives up the item.
TEST_F(UpdaterTest, FailedReplacementDropsTheReadyItem) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    platform->replaceError = "đĩa đầy";
    updater->check(false);
    settle();
    EXPECT_EQ(published.back(), "failed(\"Không thay được app: đĩa đầy\")");
    EXPECT_FALSE(updater->readyItem());
    // The old version is recorded only for a replacement that worked.
    EXPECT_FALSE(platform->updatedFrom);
    published.clear();
    passTime(30s);
    EXPECT_TRUE(published.empty());
}

TEST_F(UpdaterTest, VerifiedVersionStillPresentIsNotDownloadedAgain) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    // Busy holds the item at ready; otherwise it would be installed before the second check.
    busy = true;
    updater->check(false);
    settle();
    EXPECT_EQ(platform->downloads, 1);
    updater->check(true);
    settle();
    EXPECT_EQ(platform->downloads, 1);
    EXPECT_EQ(published.back(), "ready(\"1.0.1\")");
}

TEST_F(UpdaterTest, ReadyItemWhoseFolderVanishedIsDownloadedAgain) {
    platform->feed = [] { return feedDocument("1.0.1"); };
    busy = true;
    updater->check(false);
    settle();
    ASSERT_EQ(platform->downloads, 1);
    // Makes the fake report the item's app folder as gone, although the updater still holds the
    // item.
    platform->missing.insert(updater->readyItem()->app);
    updater->check(true);
    settle();
    EXPECT_EQ(platform->downloads, 2);
    // One list for both checks: the background one starts at "downloading", the user one adds
    // "checking" before it.
    EXPECT_EQ(published, (std::vector<std::string>{"downloading(\"1.0.1\")", "ready(\"1.0.1\")", "checking",
                                                   "downloading(\"1.0.1\")", "ready(\"1.0.1\")"}));
}

// A newer build appears while 1.0.1 waits: while the check runs, the 30 s tick must leave the item
// alone. A newer archive that passes its checks drops the item before it empties the work folder
// and is installed; one that fails leaves the verified item where it was, ready to install.
TEST_F(UpdaterTest, ANewerDownloadReplacesTheReadyItemOnlyOnceItIsVerified) {
    struct Case {
        std::string name;
        bool verified;
        std::string installed;
    };
    const Case cases[] = {
        {"newer archive verified", true, "/work/1.0.2/Pelix Remote.app"},
        {"newer archive fails its checks", false, "/work/1.0.1/Pelix Remote.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        platform->feed = [] { return feedDocument("1.0.1"); };
        busy = true;
        updater->check(false);
        settle();
        ASSERT_TRUE(updater->readyItem());

        platform->feed = [] { return feedDocument("1.0.2"); };
        busy = false;
        if (!c.verified) {
            platform->downloadStep = [](const UpdateFeed&) -> fs::path { throw UpdateError("gói tải về sai mã SHA-256"); };
        }
        // Starts out holding a value, so the check for an empty optional below passes only if the
        // emptying callback ran and saw no item.
        std::optional<Updater::ReadyItem> seenWhileEmptying{Updater::ReadyItem{}};
        platform->emptying = [&] { seenWhileEmptying = updater->readyItem(); };
        updater->check(false);
        // Nothing is busy now, so only the running check holds this installation back.
        updater->installIfIdle(false);
        EXPECT_TRUE(platform->replaced.empty());
        settle();
        // Counts attempts: the download that fails is the second one too.
        EXPECT_EQ(platform->downloads, 2);
        if (c.verified) {
            EXPECT_FALSE(seenWhileEmptying);
        }
        updater->installIfIdle(false);  // the next 30 s tick
        settle();
        // One replacement in both cases, so the extra tick must not repeat an installation that
        // has already begun.
        ASSERT_EQ(platform->replaced.size(), 1u);
        EXPECT_EQ(platform->replaced[0].second, c.installed);
    }
}

// A usable environment variable beats the user default, and the built-in address comes last. A
// variable that is no address, such as "not a url", is not an error: the built-in address is used.
TEST(UpdaterFeedAddress, EnvironmentThenUserDefaultThenBuiltIn) {
    const std::string builtIn = "https://updates.example/pelix-remote/update/latest.json";
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> userDefault;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {{{"PLXR_UPDATE_URL", "http://127.0.0.1:9/f.json"}}, "https://d/x", "http://127.0.0.1:9/f.json"},
             {{}, "https://d/x", "https://d/x"},
             {{}, std::nullopt, builtIn},
             {{{"PLXR_UPDATE_URL", ""}}, "https://d/x", builtIn},
             {{{"PLXR_UPDATE_URL", "not a url"}}, std::nullopt, builtIn}}) {
        EXPECT_EQ(Updater::feedAddress(c.env, c.userDefault, builtIn), c.expected);
    }
}

}  // namespace
}  // namespace pelix
