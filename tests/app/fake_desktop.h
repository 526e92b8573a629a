#pragma once

// Doubles of the desktop services that record what the application asked for.

#include "app/desktop_services.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelix {

class FakePowerAssertions : public PowerAssertions {
public:
    struct Assertion {
        std::string kind;  // "display" or "idle"
        std::string reason;
    };
    Id preventDisplaySleep(const std::string& reason) override { return take("display", reason); }
    Id preventIdleSleep(const std::string& reason) override { return take("idle", reason); }
    void release(Id id) override {
        if (held.erase(id)) ++released;
    }
    // What is held now, and how many were ever taken and given back.
    std::map<Id, Assertion> held;
    int taken = 0;
    int released = 0;

private:
    Id take(const std::string& kind, const std::string& reason) {
        ++taken;
        held[next_] = {kind, reason};
        return next_++;
    }
    Id next_ = 1;
};

class FakeLoginItem : public LoginItem {
public:
    bool enabled() override { return on; }
    void setEnabled(bool value) override {
        if (refuse) throw std::runtime_error(refuse);
        on = value;
    }
    bool on = false;
    const char* refuse = nullptr;  // set: every change throws with this reason
};

class FakeFileManager : public FileManager {
public:
    void showItems(const std::vector<std::filesystem::path>& items) override { shownItems.push_back(items); }
    void showFolder(const std::filesystem::path& folder) override { shownFolders.push_back(folder); }
    std::vector<std::vector<std::filesystem::path>> shownItems;
    std::vector<std::filesystem::path> shownFolders;
};

// Counts the readings per thread: on X11 each one is a connection to the display.
class FakePermissions : public Permissions {
public:
    bool screenCapture() override {
        record();
        return screen;
    }
    bool accessibility() override {
        record();
        return input;
    }
    // Readings made on the given thread, and in all.
    int readingsOn(std::thread::id thread) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto id : threads_) n += id == thread;
        return n;
    }
    int readings() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(threads_.size());
    }
    std::atomic<bool> screen{true};
    std::atomic<bool> input{true};

private:
    void record() {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// Grants at once unless `answerLater`; then the test calls answer().
class FakeUserNotifications : public UserNotifications {
public:
    void requestPermission(std::function<void(bool)> answer) override {
        ++asked;
        if (answerLater) {
            pending = std::move(answer);
        } else {
            answer(grant);
        }
    }
    void add(const Request& request) override { added.push_back(request); }
    void answer(bool granted) {
        auto step = std::move(pending);
        pending = nullptr;
        if (step) step(granted);
    }
    bool grant = true;
    bool answerLater = false;
    int asked = 0;
    std::function<void(bool)> pending;
    std::vector<Request> added;
};

struct FakeDesktop {
    std::shared_ptr<FakePowerAssertions> power = std::make_shared<FakePowerAssertions>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeFileManager> fileManager = std::make_shared<FakeFileManager>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeUserNotifications> notifications = std::make_shared<FakeUserNotifications>();
    // Whether a tray host shows the tray item.
    std::shared_ptr<bool> tray = std::make_shared<bool>(true);

    DesktopServices services() const {
        return {power, loginItem, fileManager, permissions, notifications, [tray = tray] { return *tray; }};
    }
};

}  // namespace pelix
