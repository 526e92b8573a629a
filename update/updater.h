#pragma once

#include "core/support/locked.h"
#include "platform/main_queue.h"
#include "update/update_platform.h"
#include "update/update_state.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// The self-updater of a program that runs from a bundle: checks the signed feed at start and
// every six hours, has a newer build downloaded and verified, and installs it when nothing needs
// the machine (the owner's busy test) or when the user forces it, then starts the new copy and
// asks the owner to quit.
//
// Lives on the main queue: every field but readyItem is touched only there, and every state is
// published there. Only the feed fetch, the download and the bundle swap (a copy and a check of
// the whole bundle) run on the platform's work queue, one at a time; readyItem, which that queue
// sets, sits in its own Locked box. Must be owned by a
// std::shared_ptr: timers and work steps hold it weakly, so destroying it stops everything but
// a running fetch, which the platform's owner aborts.
//
// It does not read the clock or the environment itself: both come in, so every rule can be run
// with a table of times.
class Updater : public std::enable_shared_from_this<Updater> {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Settings {
        std::string feedURL;
        std::filesystem::path bundle;         // the ".app" folder taken at start
        std::string runningVersion;           // appVersion, read at start
        std::vector<std::string> arguments;   // the program's arguments, without the program path
        std::map<std::string, std::string> environment;  // passed whole to the new copy
    };

    struct ReadyItem {
        std::string version;
        std::filesystem::path app;
    };

    Updater(MainQueue& main, std::shared_ptr<UpdatePlatform> platform, std::function<TimePoint()> now,
            Settings settings);

    // Owner's hooks, set before start(); both called on the main queue.
    std::function<bool()> isBusy = [] { return false; };
    std::function<void(const UpdateState&)> onState;
    // Asked to quit the program by its normal path once the new copy lives.
    std::function<void()> terminate;

    // The first check after the delay, the six-hourly checks and the 30 s installation attempts.
    void start(std::chrono::duration<double> firstCheckDelay);
    void check(bool userInitiated);
    // Installs the ready item unless the owner is busy (force skips that test). A forced request
    // that meets a running check is kept and carried out when the check ends: the user has
    // confirmed, and the sessions are already closed.
    void installIfIdle(bool force);

    const UpdateState& state() const { return state_; }
    std::optional<TimePoint> lastCheckStart() const { return lastCheckStart_; }
    // The clock the check times are read from.
    TimePoint now() const { return now_(); }
    bool checking() const { return checking_; }
    int retriesLeft() const { return retriesLeft_; }
    std::optional<ReadyItem> readyItem() const { return readyItem_.get(); }
    const Settings& settings() const { return settings_; }

    // The feed address: PLXR_UPDATE_URL, else the user default "updateURL", else the built-in
    // one; a text that is not an http(s) URL falls back to the built-in one.
    static std::string feedAddress(const std::map<std::string, std::string>& environment,
                                   const std::optional<std::string>& userDefault, const std::string& builtIn);

    // The owner's busy test: this machine is being controlled, a viewer session is open, a
    // connection is being set up, or the last session ended less than two minutes ago.
    static bool sessionsBusy(bool hostSession, size_t openViewers, bool connecting,
                             std::optional<TimePoint> lastSessionEnd, TimePoint now);
    static constexpr auto kQuietAfterSessions = std::chrono::seconds(120);

    // https://<PELIX_UPDATE_HOST>/pelix-remote/update/latest.json
    static std::string builtInFeedURL();

    static constexpr auto kCheckInterval = std::chrono::hours(6);
    static constexpr auto kInstallInterval = std::chrono::seconds(30);
    static constexpr auto kRetryDelay = std::chrono::seconds(60);

private:
    void runCheck();
    void finish(UpdateState state);
    void publish(UpdateState state);
    void finishInstall(const std::string& version, const std::optional<std::string>& error);
    void repeat(std::chrono::steady_clock::duration interval, std::function<void(Updater&)> tick);

    MainQueue& main_;
    std::shared_ptr<UpdatePlatform> platform_;
    std::function<TimePoint()> now_;
    Settings settings_;

    UpdateState state_;
    bool userInitiated_ = false;
    bool checking_ = false;
    bool installRequested_ = false;  // a forced installation waits for the running check
    std::optional<TimePoint> lastCheckStart_;
    int retriesLeft_ = 2;
    Locked<std::optional<ReadyItem>> readyItem_;
};

}  // namespace pelix
