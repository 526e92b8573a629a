// The host's capture against a screen that changes under it: a grab that fails because the root
// shrank before its notice was read is tried again with the bounds read anew, and capture goes on;
// a capture that stops (grabs that keep failing, a display that goes away) ends the session with
// the reason. A rate from the viewer's feedback reaches the running encoder, the pacer and the
// encoder made for the next picture size.
#include "streaming/host_streamer.h"

#include "core/config/config_store.h"
#include "core/fakes.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "platform/pumped_main_queue.h"
#include "streaming/host_messages.h"
#include "streaming/video_messages.h"
#include "support/time_scale.h"
#include "support/x_server.h"
#include "test_pictures.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A screen of 1920 × 1080 that is really 1280 × 720 by now: a grab of the old area fails until the
// bounds are read again. With `broken`, every grab fails.
class ShrunkScreen : public ScreenCapture {
public:
    struct Counts {
        std::atomic<int> grabs{0};
        std::atomic<int> refreshes{0};
    };

    ShrunkScreen(std::shared_ptr<Counts> counts, bool broken)
        : counts_(std::move(counts)), broken_(broken), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          pixels_(size_t(1280) * 720 * 4, 0x80) {}
    ~ShrunkScreen() override { ::close(fd_); }

    DisplayRect bounds() const override { return bounds_; }
    int eventFd() const override { return fd_; }
    Events processEvents() override { return {}; }
    bool refreshBounds() override {
        ++counts_->refreshes;
        const DisplayRect before = bounds_;
        bounds_ = {0, 0, 1280, 720};
        return bounds_ != before;
    }
    bool grab(GrabbedImage& image, std::string& error) override {
        ++counts_->grabs;
        if (broken_ || bounds_.width != 1280) {
            error = "lỗi X 8 khi chụp màn hình";
            return false;
        }
        image = {pixels_.data(), 1280 * 4, 1280, 720, true, {}};
        return true;
    }

private:
    std::shared_ptr<Counts> counts_;
    const bool broken_;
    const int fd_;
    std::vector<uint8_t> pixels_;
    DisplayRect bounds_{0, 0, 1920, 1080};
};

// A real capture that counts its successful grabs.
class CountedCapture : public ScreenCapture {
public:
    CountedCapture(std::unique_ptr<ScreenCapture> capture, std::shared_ptr<std::atomic<int>> grabs)
        : capture_(std::move(capture)), grabs_(std::move(grabs)) {}
    DisplayRect bounds() const override { return capture_->bounds(); }
    int eventFd() const override { return capture_->eventFd(); }
    Events processEvents() override { return capture_->processEvents(); }
    bool refreshBounds() override { return capture_->refreshBounds(); }
    bool grab(GrabbedImage& image, std::string& error) override {
        if (!capture_->grab(image, error)) return false;
        ++*grabs_;
        return true;
    }

private:
    std::unique_ptr<ScreenCapture> capture_;
    std::shared_ptr<std::atomic<int>> grabs_;
};

// A still screen of 1280 × 720 that every grab reads whole.
class StillScreen : public ScreenCapture {
public:
    StillScreen() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), pixels_(size_t(1280) * 720 * 4, 0x80) {}
    ~StillScreen() override { ::close(fd_); }
    DisplayRect bounds() const override { return {0, 0, 1280, 720}; }
    int eventFd() const override { return fd_; }
    Events processEvents() override { return {}; }
    bool refreshBounds() override { return false; }
    bool grab(GrabbedImage& image, std::string&) override {
        image = {pixels_.data(), 1280 * 4, 1280, 720, true, {}};
        return true;
    }

private:
    const int fd_;
    std::vector<uint8_t> pixels_;
};

// The rates the host's compression sessions were given: the one each opened with (and its picture
// width), and each change while running. Written on the capture queue, read by the test.
struct SessionRates {
    struct Opened {
        int width;
        int64_t rate;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Opened> opened;
    std::vector<int64_t> live;

    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock g(lock);
        return changed.wait_for(g, scaled(20s), pred);
    }
};

// A compression session that writes down its rates and makes a one-byte frame of every picture.
class RateRecordingSession final : public EncoderSession {
public:
    RateRecordingSession(std::shared_ptr<SessionRates> rates, int width) : rates_(std::move(rates)), width_(width) {}
    int setProperty(EncoderProperty, int64_t) override { return 0; }
    void setBitrate(int64_t bitsPerSecond, bool) override {
        if (!prepared_) {
            rate_ = bitsPerSecond;
            return;
        }
        std::lock_guard g(rates_->lock);
        rates_->live.push_back(bitsPerSecond);
        rates_->changed.notify_all();
    }
    int prepare() override {
        prepared_ = true;
        std::lock_guard g(rates_->lock);
        rates_->opened.push_back({width_, rate_});
        rates_->changed.notify_all();
        return 0;
    }
    std::string identifier() const override { return "rate-recording"; }
    int encode(const Picture&, int64_t, bool forceKey, std::vector<Output>& out,
               const std::vector<PictureRows>*) override {
        Output frame;
        frame.data = {0, 0, 0, 1, 0x26};
        frame.isKey = forceKey;
        out.push_back(std::move(frame));
        return 0;
    }
    void flush(std::vector<Output>&) override {}

private:
    std::shared_ptr<SessionRates> rates_;
    const int width_;
    int64_t rate_ = 0;
    bool prepared_ = false;
};

// A host session that is not connected to anyone, with a streamer the test makes.
class HostCaptureBase : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pelix-host-capture-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        store_ = std::make_unique<ConfigStore>(dir_, std::make_unique<FakeCredentialStore>());
        Options options;
        options.server = "127.0.0.1:9";
        options.allowWS = false;
        engine_ = Engine::create(options, *store_, main_);
        engine_->setDelegate(reports_);
        PeerSession::Setup setup;
        setup.role = PeerSession::Role::host;
        setup.token.fill(9);
        setup.peerId = 123456789;
        setup.peerPublicKey = Bytes(32, 1);
        session_ = onQueue([&] { return engine_->openSession(setup); });
    }
    void TearDown() override {
        if (streamer_) onQueue([&] { streamer_->stop(); });
        streamer_.reset();
        if (session_) onQueue([&] { session_->detach(); });
        session_.reset();
        engine_.reset();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    PumpedMainQueue main_;
    std::unique_ptr<ConfigStore> store_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    std::shared_ptr<PeerSession> session_;
    std::shared_ptr<HostStreamer> streamer_;
};

class HostCaptureTest : public HostCaptureBase, public ::testing::WithParamInterface<bool> {};

TEST_P(HostCaptureTest, AFailedGrabIsTriedOnceMoreWithTheBoundsReadAgain) {
    const bool broken = GetParam();
    auto counts = std::make_shared<ShrunkScreen::Counts>();
    HostServices services;
    services.openCapture = [counts, broken](std::string&) -> std::unique_ptr<ScreenCapture> {
        return std::make_unique<ShrunkScreen>(counts, broken);
    };
    streamer_ = HostStreamer::create(session_, services);
    onQueue([&] { streamer_->start(); });
    auto closed = [&] { return onQueue([&] { return session_->state() == PeerSession::State::closed; }); };
    const auto until = std::chrono::steady_clock::now() + 20s;
    if (broken) {
        // Tried twice, the second time with the bounds read again, and failed twice: the session ends.
        while (!closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(closed());
        EXPECT_EQ(counts->grabs, 2);
        EXPECT_EQ(counts->refreshes, 1);
    } else {
        // The second grab works, and capture goes on at the new size.
        while (counts->grabs < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_GE(counts->grabs, 3);
        EXPECT_EQ(counts->refreshes, 1);
        EXPECT_FALSE(closed());
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, HostCaptureTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Broken") : std::string("Shrunk"); });

struct CaptureStopCase {
    const char* name;
    bool display;       // a real display that goes away, else grabs that keep failing
    const char* error;  // the capture's own words for it
};
void PrintTo(const CaptureStopCase& c, std::ostream* out) { *out << c.name; }

class CaptureStopTest : public HostCaptureBase, public ::testing::WithParamInterface<CaptureStopCase> {};

// A capture that stops after it has started is logged and closes the session with the reason.
TEST_P(CaptureStopTest, ClosesTheSessionWithTheReason) {
    const CaptureStopCase& c = GetParam();
    std::unique_ptr<XServer> x;
    auto grabs = std::make_shared<std::atomic<int>>(0);
    HostServices services;
    if (c.display) {
        x = std::make_unique<XServer>("640x480x24");
        services.openCapture = [display = x->display(), grabs](std::string& error) -> std::unique_ptr<ScreenCapture> {
            auto capture = ScreenCapture::open(display.c_str(), error);
            if (!capture) return nullptr;
            return std::make_unique<CountedCapture>(std::move(capture), grabs);
        };
    } else {
        services.openCapture = [](std::string&) -> std::unique_ptr<ScreenCapture> {
            return std::make_unique<ShrunkScreen>(std::make_shared<ShrunkScreen::Counts>(), true);
        };
    }
    test::StderrCapture log;
    streamer_ = HostStreamer::create(session_, services);
    onQueue([&] { streamer_->start(); });
    if (x) {
        // Capturing, with its first picture taken: then the display ends.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (*grabs == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_GT(*grabs, 0) << log.take();
        x->process().stop();
    }
    const bool closed = main_.runUntil([&] { return !reports_->closed.empty(); }, 20s);
    const std::string logged = log.take();
    ASSERT_TRUE(closed) << logged;
    EXPECT_EQ(reports_->closed, std::vector<std::string>{std::string("Máy đích dừng quay màn hình: ") + c.error});
    EXPECT_NE(logged.find(std::string("LOI  Quay màn hình dừng: ") + c.error), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(Stops, CaptureStopTest,
                         ::testing::Values(CaptureStopCase{"DisplayGoesAway", true, "mất kết nối với màn hình X"},
                                           CaptureStopCase{"GrabsKeepFailing", false, "lỗi X 8 khi chụp màn hình"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A report of 10 % loss cuts the rate by a fifth, and the cut reaches everything that keeps to the
// rate: the running encoder, the pacer (four times the byte rate) and the encoder made when the
// viewer's longest edge changes the picture size.
class HostBitrateTest : public HostCaptureBase {};

TEST_F(HostBitrateTest, AFeedbackRateReachesTheEncoderThePacerAndTheNextEncoder) {
    auto rates = std::make_shared<SessionRates>();
    HostServices services;
    services.openCapture = [](std::string&) -> std::unique_ptr<ScreenCapture> {
        return std::make_unique<StillScreen>();
    };
    services.encoderParts.makeSession = [rates](const EncoderAttempt&, int width, int, int,
                                                int& status) -> std::unique_ptr<EncoderSession> {
        status = 0;
        return std::make_unique<RateRecordingSession>(rates, width);
    };
    streamer_ = HostStreamer::create(session_, services);
    onQueue([&] { streamer_->start(); });
    ASSERT_TRUE(rates->waitFor([&] { return !rates->opened.empty(); })) << "no encoder was made";
    {
        std::lock_guard g(rates->lock);
        EXPECT_EQ(rates->opened.front().width, 1280);
        EXPECT_EQ(rates->opened.front().rate, BitrateControl::kStart);
    }
    EXPECT_DOUBLE_EQ(streamer_->pacerRateForTest(), 8'000'000);

    const Bytes feedback = writeFeedback({100, 0, 16'000, 20});
    onQueue([&] { streamer_->handleDatagram(VideoDatagram::feedback, ByteView(feedback).subspan(1)); });
    EXPECT_DOUBLE_EQ(streamer_->pacerRateForTest(), 6'400'000) << "the pacer kept its rate";
    EXPECT_TRUE(rates->waitFor([&] { return !rates->live.empty(); })) << "the running encoder kept its rate";
    {
        std::lock_guard g(rates->lock);
        EXPECT_EQ(rates->live, std::vector<int64_t>{12'800'000});
    }

    onQueue([&] { streamer_->handleMessage(MediaMessage::viewerSettings, toBytes(R"({"maxLongEdge": 1000})")); });
    ASSERT_TRUE(rates->waitFor([&] { return rates->opened.size() >= 2; })) << "no encoder for the new size";
    std::lock_guard g(rates->lock);
    EXPECT_EQ(rates->opened.back().width, 1000);
    EXPECT_EQ(rates->opened.back().rate, 12'800'000) << "the new encoder started at the old rate";
}

}  // namespace
}  // namespace pelix
