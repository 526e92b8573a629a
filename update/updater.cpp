/*
 * Drives an update from the feed to the restarted program as a chain of steps between two queues.
 * Timers on the main queue start a check; the work queue fetches, compares and downloads, then
 * hands its result back through finish(), which publishes it and may start an installation. The
 * swap goes the same way, out to the work queue and back to finishInstall(), which launches the
 * new copy. checking_ and the installing state keep these chains from overlapping.
 */
#include "update/updater.h"

#include "core/support/log.h"
#include "update/update_feed.h"
#include "update/update_fetcher.h"
#include "update/version_rules.h"

#include <utility>

namespace pelix {

Updater::Updater(MainQueue& main, std::shared_ptr<UpdatePlatform> platform, std::function<TimePoint()> now,
                 Settings settings)
    : main_(main), platform_(std::move(platform)), now_(std::move(now)), settings_(std::move(settings)) {}

bool Updater::sessionsBusy(bool hostSession, size_t openViewers, bool connecting,
                           std::optional<TimePoint> lastSessionEnd, TimePoint now) {
    if (hostSession || openViewers > 0 || connecting) return true;
    // With a 120 s quiet time, a session that ended 119 s ago still counts as busy and one that
    // ended 120 s ago does not. Without an earlier session the answer is false.
    return lastSessionEnd && now - *lastSessionEnd < kQuietAfterSessions;
}

std::string Updater::builtInFeedURL() {
    return std::string("https://") + PELIX_UPDATE_HOST + "/pelix-remote/update/latest.json";
}

std::string Updater::feedAddress(const std::map<std::string, std::string>& environment,
                                 const std::optional<std::string>& userDefault, const std::string& builtIn) {
    std::string text = builtIn;
    // The environment variable wins even when a user default is set.
    if (auto it = environment.find("PLXR_UPDATE_URL"); it != environment.end()) {
        text = it->second;
    } else if (userDefault) {
        text = *userDefault;
    }
    try {
        UpdateFetcher::allowedScheme(text, true);
        return text;
    } catch (const std::exception&) {
        return builtIn;
    }
}

// Call this once a shared_ptr owns the object: before that weak_from_this() is empty and the
// timers would do nothing.
void Updater::start(std::chrono::duration<double> firstCheckDelay) {
    // A delay beyond a day is taken as a day: the duration must fit the clock's type.
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::min(firstCheckDelay, std::chrono::duration<double>(86400)));
    std::weak_ptr<Updater> weak = weak_from_this();
    main_.postAfter(delay, [weak] {
        // The first check counts as user-initiated, so its outcome is published even when it
        // failed or found nothing new. The repeated checks below stay quiet in those cases.
        if (auto self = weak.lock()) self->check(true);
    });
    repeat(kCheckInterval, [](Updater& self) { self.check(false); });
    repeat(kInstallInterval, [](Updater& self) { self.installIfIdle(false); });
    Log::info("Tự cập nhật: bật, nguồn " + escapeControl(settings_.feedURL));
}

void Updater::repeat(std::chrono::steady_clock::duration interval, std::function<void(Updater&)> tick) {
    std::weak_ptr<Updater> weak = weak_from_this();
    main_.postAfter(interval, [weak, interval, tick = std::move(tick)] {
        auto self = weak.lock();
        if (!self) return;
        // The next tick is queued before this one runs, so the interval counts from the start of a
        // tick, not from its end. A copy of tick is passed on, which leaves this one usable for
        // the call below.
        self->repeat(interval, tick);
        tick(*self);
    });
}

void Updater::publish(UpdateState state) {
    state_ = std::move(state);
    // state_ is already set here, so a hook that calls state() sees the new value.
    if (onState) onState(state_);
}

void Updater::check(bool userInitiated) {
    if (state_.kind == UpdateState::Kind::installing) return;
    // A user's request during a quiet check is merged into it: no second check starts, but the
    // flag makes finish() publish the outcome instead of idle.
    userInitiated_ = userInitiated_ || userInitiated;
    if (checking_) return;
    checking_ = true;
    lastCheckStart_ = now_();
    if (userInitiated_) publish(UpdateState::checking());
    std::weak_ptr<Updater> weak = weak_from_this();
    platform_->runWork([weak] {
        if (auto self = weak.lock()) self->runCheck();
    });
}

// Runs on the work queue, so it leaves the main-queue fields alone and reports through posted
// steps. Each outcome, exceptions included, must reach finish(): it alone clears checking_, and
// while that is set every later check and installation attempt returns early.
void Updater::runCheck() {
    try {
        Bytes document = platform_->get(settings_.feedURL, 20, UpdateFeed::kMaxDocumentBytes);
        // get() hands over at most one byte more than the limit, so a larger size means the
        // document was cut and must not be parsed.
        if (document.size() > UpdateFeed::kMaxDocumentBytes) {
            throw UpdateError("nguồn cập nhật lớn hơn " + std::to_string(UpdateFeed::kMaxDocumentBytes) + " byte");
        }
        UpdateFeed feed = UpdateFeed::parse(document);
        if (!VersionRules::isNewer(feed.version, settings_.runningVersion)) {
            Log::info("Tự cập nhật: đang dùng bản mới nhất (" + escapeControl(settings_.runningVersion) + ")");
            finish(UpdateState::upToDate());
            return;
        }
        if (feed.minimumSystem && !platform_->systemAtLeast(*feed.minimumSystem)) {
            finish(UpdateState::failed("Bản " + feed.version + " cần glibc " + *feed.minimumSystem + " trở lên."));
            return;
        }
        auto ready = readyItem_.get();
        // The same version is already unpacked and still on disk, so it is offered again without
        // another download.
        if (ready && ready->version == feed.version && platform_->exists(ready->app)) {
            finish(UpdateState::ready(feed.version));
            return;
        }
        std::weak_ptr<Updater> weak = weak_from_this();
        main_.post([weak, version = feed.version] {
            if (auto self = weak.lock()) self->publish(UpdateState::downloading(version));
        });
        Log::info("Tự cập nhật: có bản " + escapeControl(feed.version) + ", tải " + escapeControl(feed.url));
        // A verified newer archive replaces the work folder, where a waiting item lies: the item
        // stops waiting first. One that fails its checks leaves the item installable.
        auto app = platform_->download(feed, [this] { readyItem_.set(std::nullopt); });
        // Set before finish(), because the installation attempt made there looks for the item.
        readyItem_.set(ReadyItem{feed.version, app});
        Log::info("Tự cập nhật: bản " + escapeControl(feed.version) + " đã tải và qua đủ các bước kiểm");
        finish(UpdateState::ready(feed.version));
    } catch (const std::exception& e) {
        Log::warn("Tự cập nhật: " + escapeControl(e.what()));
        finish(UpdateState::failed(std::string("Không kiểm tra được bản mới: ") + e.what()));
    }
}

void Updater::finish(UpdateState state) {
    std::weak_ptr<Updater> weak = weak_from_this();
    main_.post([weak, state = std::move(state)] {
        auto self = weak.lock();
        if (!self) return;
        // Read before the reset below, since the choice between idle and the real outcome depends
        // on it.
        bool user = self->userInitiated_;
        self->checking_ = false;
        self->userInitiated_ = false;
        bool quietUnlessUser = state.kind == UpdateState::Kind::failed || state.kind == UpdateState::Kind::upToDate;
        self->publish(quietUnlessUser && !user ? UpdateState::idle() : state);
        // Starting from 2, the count allows two extra checks, each 60 s after a failure. It is
        // never raised again, so later failures wait for the six-hourly check. A retry is not
        // user-initiated, so a further failure shows as idle.
        if (state.kind == UpdateState::Kind::failed && self->retriesLeft_ >= 1) {
            --self->retriesLeft_;
            self->main_.postAfter(kRetryDelay, [weak] {
                if (auto again = weak.lock()) again->check(false);
            });
        }
        // Takes the kept request and clears it in one step, so it is carried out once. checking_
        // is already false here; otherwise installIfIdle() would only store the request again. A
        // forced request goes ahead even after a failed check, since an item from an earlier
        // download may still be waiting.
        bool forced = std::exchange(self->installRequested_, false);
        if (state.kind == UpdateState::Kind::ready || forced) self->installIfIdle(forced);
    });
}

void Updater::installIfIdle(bool force) {
    if (state_.kind == UpdateState::Kind::installing) return;
    // A running check may be about to empty the work folder the item lies in.
    if (checking_) {
        // An unforced attempt is simply dropped, as the 30 s timer brings another.
        if (force) installRequested_ = true;
        return;
    }
    auto ready = readyItem_.get();
    if (!ready) return;
    if (!force && isBusy()) return;
    const auto& bundle = settings_.bundle;
    // Only a folder named like a bundle is replaced; for another path the item stays ready and no
    // state is published.
    if (bundle.extension() != ".app") return;

    const std::string version = ready->version;
    if (!platform_->canReplace(bundle)) {
        publish(UpdateState::failed("Tài khoản này không được thay app trong " + bundle.parent_path().string() +
                                    "; cần tài khoản quản trị cài bản " + version + "."));
        return;
    }
    publish(UpdateState::installing(version));
    Log::info("Tự cập nhật: thay " + escapeControl(bundle.string()) + " bằng bản " + escapeControl(version));
    // The copy and its check read the whole bundle: off the main thread. While the state is
    // installing, no check starts and no other attempt runs.
    std::weak_ptr<Updater> weak = weak_from_this();
    MainQueue* main = &main_;
    platform_->runWork([weak, main, bundle, app = ready->app, version] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<std::string> error;
        try {
            self->platform_->replace(bundle, app);
        } catch (const std::exception& e) {
            // Carried to the main queue as text, because states are published only there.
            error = e.what();
        }
        main->post([weak, version, error] {
            if (auto self = weak.lock()) self->finishInstall(version, error);
        });
    });
}

void Updater::finishInstall(const std::string& version, const std::optional<std::string>& error) {
    // Dropped on success and on failure alike. After a failed swap the 30 s timer therefore finds
    // nothing to install, and the next check has to download the build again.
    readyItem_.set(std::nullopt);
    if (error) {
        // Leaving the installing state also lets checks start again.
        publish(UpdateState::failed("Không thay được app: " + *error));
        return;
    }
    // The version read at start: the files on disk already belong to the new one.
    platform_->recordUpdatedFrom(settings_.runningVersion);

    std::weak_ptr<Updater> weak = weak_from_this();
    MainQueue* main = &main_;
    // The path is the same as before the swap, but it now leads to the new build.
    platform_->launch(settings_.bundle / "bin" / "pelix-remote", settings_.arguments, settings_.environment,
                      [weak, main, version](std::optional<std::string> error) {
                          // The callback may come on any thread, so it touches no member and only
                          // posts. The queue is captured by pointer and must therefore outlive the
                          // launch.
                          main->post([weak, version, error] {
                              auto self = weak.lock();
                              if (!self) return;
                              if (!error) {
                                  Log::info("Tự cập nhật: đã mở bản " + escapeControl(version) + ", thoát bản cũ");
                                  // The state stays installing on this path, so no check or second
                                  // swap begins while the program is quitting.
                                  if (self->terminate) self->terminate();
                                  return;
                              }
                              Log::error("Tự cập nhật: không mở được bản mới: " + escapeControl(*error));
                              // The new build is already in place at this point, so the message
                              // asks for a manual restart and nothing is rolled back.
                              self->publish(
                                  UpdateState::failed("Đã cài bản " + version + ", hãy mở lại Pelix Remote."));
                          });
                      });
}

}  // namespace pelix
