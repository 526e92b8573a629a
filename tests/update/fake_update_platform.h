#pragma once

// Doubles of the updater's world: a main queue whose time moves only when the test says, and a
// platform whose work queue, network, disk and processes are lists the test reads and fills.

#include "platform/main_queue.h"
#include "update/update_platform.h"
#include "update/update_state.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelix::testing {

namespace fs = std::filesystem;

// A main queue on a clock of its own: steps run only when the test advances the time.
class FakeMainQueue : public MainQueue {
public:
    void post(std::function<void()> step) override { postAfter(Duration::zero(), std::move(step)); }
    void postAfter(Duration delay, std::function<void()> step) override {
        steps_.push_back({now_ + delay, next_++, std::move(step)});
    }
    // Runs every step due up to now + d, in time order, moving the clock along.
    void advance(Duration d) {
        auto end = now_ + d;
        while (true) {
            auto it = std::min_element(steps_.begin(), steps_.end(), [](const auto& a, const auto& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (it == steps_.end() || it->due > end) break;
            now_ = std::max(now_, it->due);
            auto step = std::move(it->step);
            steps_.erase(it);
            step();
        }
        now_ = end;
    }
    std::chrono::steady_clock::time_point now() const { return now_; }

private:
    struct Step {
        std::chrono::steady_clock::time_point due;
        uint64_t order;
        std::function<void()> step;
    };
    std::chrono::steady_clock::time_point now_{};
    uint64_t next_ = 0;
    std::vector<Step> steps_;
};

struct FakeUpdatePlatform : UpdatePlatform {
    std::deque<std::function<void()>> work;
    std::function<Bytes()> feed;
    // The fetch and checks of the archive, which name the folder it unpacks to; a throw is an
    // archive that fails them. Then `emptying` runs where the previous download is thrown away.
    std::function<fs::path(const UpdateFeed&)> downloadStep;
    std::function<void()> emptying;
    std::vector<std::string> fetched;
    int downloads = 0;
    bool systemOk = true;
    bool writable = true;
    std::optional<std::string> replaceError;
    std::vector<std::pair<fs::path, fs::path>> replaced;
    std::optional<std::string> updatedFrom;
    struct Launch {
        fs::path executable;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::function<void(std::optional<std::string>)> done;
    };
    std::vector<Launch> launches;

    void runWork(std::function<void()> step) override { work.push_back(std::move(step)); }
    void drainWork() {
        while (!work.empty()) {
            auto step = std::move(work.front());
            work.pop_front();
            step();
        }
    }
    Bytes get(const std::string& url, double, uint64_t) override {
        fetched.push_back(url);
        return feed();
    }
    fs::path download(const UpdateFeed& f, const std::function<void()>& replacing) override {
        ++downloads;
        fs::path app = downloadStep ? downloadStep(f) : fs::path("/work/" + f.version + "/Pelix Remote.app");
        replacing();
        if (emptying) emptying();
        return app;
    }
    bool systemAtLeast(const std::string&) override { return systemOk; }
    // Paths that have vanished since they were handed out; everything else exists.
    std::set<fs::path> missing;
    bool exists(const fs::path& path) override { return !missing.count(path); }
    bool canReplace(const fs::path&) override { return writable; }
    void replace(const fs::path& bundle, const fs::path& app) override {
        if (replaceError) throw UpdateError(*replaceError);
        replaced.emplace_back(bundle, app);
    }
    void recordUpdatedFrom(const std::string& version) override { updatedFrom = version; }
    void launch(const fs::path& executable, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment,
                std::function<void(std::optional<std::string>)> done) override {
        launches.push_back({executable, arguments, environment, std::move(done)});
    }
};

}  // namespace pelix::testing
