/*
 * Exercises the credential file, the profile name check and the queues with real files, threads
 * and clocks. Work on a SerialQueue is observed in two ways: `sync` runs a step on the queue and
 * waits for it, and waitUntil polls atomics that the queue's steps change. Timers are created,
 * cancelled and destroyed inside `sync`, so that this happens on the queue's own thread. The
 * PumpedMainQueue has its steps run by the test itself, through runUntil.
 */
#include "platform/linux/file_credential_store.h"
#include "platform/paths.h"
#include "platform/pumped_main_queue.h"
#include "platform/serial_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until `done` holds or 10 s pass; false on the time-out.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        // The deadline is looked at only after `done` has failed, so a condition that came true
        // during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(FileCredentialStore, TellsMissingFromUnreadable) {
    fs::path dir = fs::temp_directory_path() / ("pelix-creds-" + std::to_string(::getpid()));
    // An earlier process with the same id may have left a folder behind, and its credentials would
    // break the notFound check.
    fs::remove_all(dir);
    fs::create_directories(dir);
    FileCredentialStore store(dir / "credentials.json");

    EXPECT_EQ(store.get("identity").status, CredentialStore::Status::notFound);
    ASSERT_TRUE(store.set("identity", "secret"));
    ASSERT_TRUE(store.set("host-222333444", "pw"));
    // "identity" was stored first but is expected last: the accounts come back sorted by name.
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"host-222333444", "identity"}));
    ASSERT_TRUE(store.remove("host-222333444"));
    EXPECT_EQ(store.get("identity").secret, "secret");
    struct stat st{};
    ::stat((dir / "credentials.json").c_str(), &st);
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(store.remove("identity"));
    EXPECT_EQ(store.get("identity").status, CredentialStore::Status::notFound);

    // Truncates the store's file and leaves invalid JSON. From here the store must answer
    // `unavailable`, not notFound, or a caller could take a damaged file for an empty one.
    std::ofstream(dir / "credentials.json") << "{ broken";
    EXPECT_EQ(store.get("identity").status, CredentialStore::Status::unavailable);
    EXPECT_FALSE(store.set("identity", "new"));  // never overwrites what it cannot read
    // No list at all, as distinct from an empty list.
    EXPECT_FALSE(store.accounts());
    fs::remove_all(dir);
}

TEST(Paths, ProfileMustBeOnePlainComponent) {
    // Dots are refused only when they are the whole name: "a..b" and ".hidden" pass, "." and ".."
    // do not.
    for (const char* ok : {"default", "t", "máy làm việc", ".hidden", "a..b"}) EXPECT_TRUE(paths::isPlainPathComponent(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs", "tab\there"}) {
        EXPECT_FALSE(paths::isPlainPathComponent(bad)) << bad;
    }
}

TEST(SerialQueue, RunsStepsInOrderOnItsNamedThread) {
    SerialQueue queue("plxr.test");
    std::vector<int> order;
    // Linux limits a thread name to 16 bytes with its terminator.
    char name[16] = {};
    for (int i = 0; i < 100; ++i) queue.post([&order, i] { order.push_back(i); });
    // Queued behind the 100 steps, so once it returns they have all run and `order` can be read
    // here without a lock.
    queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    EXPECT_STREQ(name, "plxr.test");
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, RepeatingTimerTicksUntilCancelled) {
    SerialQueue queue("plxr.timer");
    std::atomic<int> ticks{0};
    std::unique_ptr<RepeatingTimer> timer;
    queue.sync([&] {
        timer = std::make_unique<RepeatingTimer>(queue, 1ms, [&] { ++ticks; });
        timer->start();
    });
    const bool ticked = waitUntil([&] { return ticks.load() >= 5; });
    // Cancelled in a step of the queue, so the count read afterwards is final.
    queue.sync([&] { timer->cancel(); });
    EXPECT_TRUE(ticked) << "the timer ticked " << ticks.load() << " times";
    int stopped = ticks.load();
    std::atomic<bool> later{false};
    // 20 ms is twenty intervals of the timer, enough for one still running to raise the count
    // before this step is seen.
    queue.postAfter(20ms, [&] { later = true; });
    EXPECT_TRUE(waitUntil([&] { return later.load(); })) << "a step posted for later never ran";
    EXPECT_EQ(ticks.load(), stopped);
    queue.sync([&] { timer.reset(); });
}

// A tick that runs longer than the interval: after it, afterTick waits a whole interval again,
// steady ticks at once. The smallest of several pauses decides, so a slow scheduler cannot make a
// steady timer look like an afterTick one by chance, and the afterTick bound holds on any machine.
TEST(SerialQueue, RepeatingTimerPacing) {
    constexpr auto kInterval = 20ms;
    for (auto pacing : {RepeatingTimer::Pacing::afterTick, RepeatingTimer::Pacing::steady}) {
        SerialQueue queue("plxr.timer");
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> runs;
        std::atomic<int> ticks{0};
        std::unique_ptr<RepeatingTimer> timer;
        queue.sync([&] {
            timer = std::make_unique<RepeatingTimer>(
                queue, kInterval,
                [&] {
                    const auto start = std::chrono::steady_clock::now();
                    // The tick lasts at least 30 ms against an interval of 20 ms, so the next
                    // steady tick is already overdue when it ends.
                    std::this_thread::sleep_for(kInterval + 10ms);
                    runs.emplace_back(start, std::chrono::steady_clock::now());
                    // Counted after the run is recorded, so a count of 6 means that `runs` holds
                    // at least six entries and thus five pauses.
                    ++ticks;
                },
                pacing);
            timer->start();
        });
        ASSERT_TRUE(waitUntil([&] { return ticks.load() >= 6; }));
        // Destroying the timer on the queue ends the ticks before this thread reads `runs`, which
        // has no lock.
        queue.sync([&] { timer.reset(); });
        auto pause = std::chrono::steady_clock::duration::max();
        // A pause goes from the end of one tick to the start of the next. With a tick from 0 to 30
        // ms, afterTick starts the next at 50 ms or later, a pause of at least 20 ms.
        for (size_t i = 1; i < runs.size(); ++i) pause = std::min(pause, runs[i].first - runs[i - 1].second);
        if (pacing == RepeatingTimer::Pacing::afterTick) {
            EXPECT_GE(pause, kInterval);
        } else {
            EXPECT_LT(pause, kInterval);
        }
    }
}

TEST(PumpedMainQueue, RunsDelayedStepsWhenDue) {
    PumpedMainQueue main;
    std::vector<int> order;
    // Posted first but due later, so the expected order is the reverse of the order of posting.
    main.postAfter(30ms, [&] { order.push_back(2); });
    // The join ensures that the step from the other thread is queued before runUntil starts.
    std::thread([&] { main.post([&] { order.push_back(1); }); }).join();
    EXPECT_TRUE(main.runUntil([&] { return order.size() == 2; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace pelix
