// The application's side of self-update: every state the updater publishes as the model, the
// notice and the scripted lines show it, and the user's install-now with its question. The updater
// is a real one over a fake platform, on a queue whose time the test moves.
#include "app/app_test_support.h"
#include "app/update_notice.h"

#include "core/crypto/crypto_util.h"
#include "core/session/peer_session.h"
#include "core/wire/device_id.h"
#include "platform/paths.h"
#include "support/time_scale.h"
#include "update/fake_update_platform.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <fstream>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Role = PeerSession::Role;

Bytes feedDocument(const std::string& version) {
    std::string text = R"({"version":")" + version +
                       R"(","url":"https://example.org/a.zip","size":10,"sha256":"00","signature":"AA=="})";
    return Bytes(text.begin(), text.end());
}

// Answers the next modal question with the button of that title, and keeps its texts. A modal
// window it cannot answer (not a message box, a box without that button, or a question after the
// one answered) is closed once it has waited a while, and the test fails with a sentence instead
// of hanging in the window's own loop.
class QuestionAnswerer {
public:
    explicit QuestionAnswerer(QString button) : button_(std::move(button)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start();
    }
    ~QuestionAnswerer() {
        EXPECT_TRUE(unanswered_.empty()) << "a modal window waited " << kLimit.count() << " ms unanswered: \""
                                         << unanswered_ << "\"";
    }

    int asked = 0;
    std::string text;
    std::string informative;
    std::vector<std::string> buttons;

private:
    void look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            stuck_.invalidate();
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box && asked == 0) {
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() != button_) continue;
                ++asked;
                text = box->text().toStdString();
                informative = box->informativeText().toStdString();
                for (QAbstractButton* each : box->buttons()) buttons.push_back(each->text().toStdString());
                stuck_.invalidate();
                b->click();
                return;
            }
        }
        if (!stuck_.isValid()) stuck_.start();
        if (stuck_.elapsed() < kLimit.count()) return;
        unanswered_ = (box ? box->text() : modal->windowTitle()).toStdString();
        stuck_.invalidate();
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    }

    const std::chrono::milliseconds kLimit = scaled(std::chrono::seconds(10));
    QString button_;
    QTimer timer_;
    QElapsedTimer stuck_;
    std::string unanswered_;
};

class UpdateReportingTest : public AppTest {
protected:
    void startWithUpdater(const std::string& offered) {
        platform = std::make_shared<testing::FakeUpdatePlatform>();
        platform->feed = [offered] { return feedDocument(offered); };
        Updater::Settings settings;
        settings.feedURL = "https://example.org/latest.json";
        settings.bundle = "/opt/Pelix Remote.app";
        settings.runningVersion = "1.0.0";
        auto updater = std::make_shared<Updater>(queue, platform, [this] { return queue.now(); }, settings);
        Options options;
        options.profile = "t";
        app = std::make_shared<AppDelegate>(options, desktop.services());
        app->setUpdaterForTest(updater, queue);
        ASSERT_EQ(app->start(loop), std::nullopt);
    }

    // Lets the update queue and the work queue take turns until neither has anything due now.
    void settle() {
        do {
            queue.advance(0s);
            platform->drainWork();
            queue.advance(0s);
        } while (!platform->work.empty());
    }
    void pass(std::chrono::steady_clock::duration d) {
        queue.advance(d);
        settle();
    }

    // A session in the engine's tables, so that closing every session reaches it.
    std::shared_ptr<PeerSession> openEngineSession(Role role, uint32_t peer) {
        PeerSession::Setup setup;
        setup.role = role;
        setup.peerId = peer;
        const Bytes token = CryptoUtil::random(setup.token.size());
        std::copy(token.begin(), token.end(), setup.token.begin());
        setup.peerPublicKey = Bytes(32, 7);
        std::shared_ptr<PeerSession> session;
        app->engine()->q().sync([&] { session = app->engine()->openSession(setup); });
        return session;
    }

    std::string logText() const {
        std::ifstream in(paths::logDir() / "t.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::FakeMainQueue queue;
    std::shared_ptr<testing::FakeUpdatePlatform> platform;
};

TEST_F(UpdateReportingTest, UpToDateTurnsBackToIdleAfterEightSecondsAndASecondOneStartsThemAgain) {
    startWithUpdater("1.0.0");
    pass(1s);  // the first check, shown as the user's
    EXPECT_EQ(model().update(), UpdateState::upToDate());
    pass(5s);
    app->updater()->check(true);
    settle();
    EXPECT_EQ(model().update(), UpdateState::upToDate());
    pass(7s);  // 12 s after the first, 7 s after the second
    EXPECT_EQ(model().update(), UpdateState::upToDate());
    pass(1s);
    EXPECT_EQ(model().update(), UpdateState::idle());
    // The model only: the updater's own state keeps what it said.
    EXPECT_EQ(app->updater()->state(), UpdateState::upToDate());

    // Another state shown within the 8 s is left alone.
    app->showUpdateState(UpdateState::upToDate());
    pass(2s);
    app->showUpdateState(UpdateState::checking());
    pass(10s);
    EXPECT_EQ(model().update(), UpdateState::checking());
}

TEST_F(UpdateReportingTest, EachStateSetsTheModelTheLaunchCheckAndTheNotice) {
    startWithUpdater("1.0.0");
    struct Case {
        UpdateState state;
        bool launchCheck;                        // with the launch check on before
        std::optional<std::string> notice;       // UpdateNotice::readyVersion
        bool keepsUpdatedFrom;
    };
    const std::vector<Case> cases = {
        {UpdateState::checking(), true, std::nullopt, true},
        {UpdateState::downloading("1.0.1"), true, std::nullopt, false},
        {UpdateState::ready("1.0.1"), true, "1.0.1", false},
        {UpdateState::installing("1.0.1"), true, std::nullopt, false},
        {UpdateState::failed("x"), false, std::nullopt, true},
        {UpdateState::idle(), false, std::nullopt, true},
        {UpdateState::upToDate(), false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.text());
        model().setLaunchCheck(true);
        model().setUpdatedFrom("0.9");
        UpdateNotice::readyVersion = "0.9.9";
        app->showUpdateState(c.state);
        EXPECT_EQ(model().update(), c.state);
        EXPECT_EQ(model().launchCheck(), c.launchCheck);
        EXPECT_EQ(UpdateNotice::readyVersion, c.notice);
        EXPECT_EQ(model().updatedFrom().has_value(), c.keepsUpdatedFrom);
    }
}

TEST_F(UpdateReportingTest, LaunchCheckEndsAfterFortyFiveSecondsWhenNoOutcomeCame) {
    startWithUpdater("1.0.0");
    queue.advance(1s);  // the first check starts; its fetch never returns
    EXPECT_EQ(model().update(), UpdateState::checking());
    queue.advance(43s);
    EXPECT_TRUE(model().launchCheck());
    queue.advance(1s);
    EXPECT_FALSE(model().launchCheck());
}

// Without open sessions "Cài ngay" installs at once, without a question (a session that ended a
// minute ago still keeps the automatic installation back).
TEST_F(UpdateReportingTest, InstallNowWithoutSessionsInstallsAtOnce) {
    startWithUpdater("1.0.1");
    auto session = makeSession(Role::host, 111222333);
    app->engineHostSessionStarted(*app->engine(), session);
    app->engineSessionClosed(*app->engine(), session, "x");
    pass(1s);
    ASSERT_EQ(model().update(), UpdateState::ready("1.0.1"));
    pass(30s);
    EXPECT_TRUE(platform->replaced.empty());

    QuestionAnswerer answer("Để sau");
    model().actions.installUpdateNow();
    settle();
    EXPECT_EQ(answer.asked, 0);
    ASSERT_EQ(platform->replaced.size(), 1u);
    EXPECT_EQ(platform->replaced[0].first, "/opt/Pelix Remote.app");
    EXPECT_EQ(model().update(), UpdateState::installing("1.0.1"));
}

// With sessions open the user is asked first; "Để sau" leaves everything, "Cài ngay" closes every
// session with the update reason and installs 0.4 s later, when the goodbyes have left.
TEST_F(UpdateReportingTest, InstallNowWithSessionsAsksClosesEachAndInstallsAfterTheGoodbyes) {
    startWithUpdater("1.0.1");
    auto controlled = openEngineSession(Role::host, 111222333);
    auto other = openEngineSession(Role::viewer, 444555666);
    app->engineHostSessionStarted(*app->engine(), controlled);
    pass(1s);
    ASSERT_EQ(model().update(), UpdateState::ready("1.0.1"));
    pass(60s);
    EXPECT_TRUE(platform->replaced.empty());

    {
        QuestionAnswerer later("Để sau");
        model().actions.installUpdateNow();
        EXPECT_EQ(later.asked, 1);
        EXPECT_EQ(later.text, "Cài bản mới 1.0.1 ngay?");
        EXPECT_EQ(later.informative,
                  "Các phiên điều khiển đang mở sẽ ngắt khoảng 30 giây trong lúc app cài và tự mở lại. "
                  "Mã máy, mật khẩu giữ nguyên, nối lại như cũ.");
        EXPECT_EQ(later.buttons, (std::vector<std::string>{"Cài ngay", "Để sau"}));
        pass(1s);
        EXPECT_TRUE(platform->replaced.empty());
        EXPECT_NE(controlled->state(), PeerSession::State::closed);
    }

    QuestionAnswerer now("Cài ngay");
    model().actions.installUpdateNow();
    EXPECT_EQ(now.asked, 1);
    EXPECT_TRUE(waitFor([&] {
        return controlled->state() == PeerSession::State::closed && other->state() == PeerSession::State::closed;
    }));
    const std::string reason = "Máy kia đang cập nhật Pelix Remote, nối lại sau ít giây";
    EXPECT_TRUE(waitFor([&] {
        const std::string log = logText();
        return log.find("Đóng phiên với 111 222 333: " + reason) != std::string::npos &&
               log.find("Đóng phiên với 444 555 666: " + reason) != std::string::npos;
    })) << logText();
    pass(399ms);
    EXPECT_TRUE(platform->replaced.empty());
    pass(1ms);
    EXPECT_EQ(platform->replaced.size(), 1u);
}

// What is open while an update waits: the session in which this machine is controlled, or a
// window in which this machine controls another.
enum class OpenSession { hostSession, viewerWindow };

void PrintTo(OpenSession kind, std::ostream* os) {
    *os << (kind == OpenSession::hostSession ? "host session" : "viewer window");
}

class UpdateReportingWithSessionTest : public UpdateReportingTest, public ::testing::WithParamInterface<OpenSession> {
protected:
    std::shared_ptr<PeerSession> open(OpenSession kind) {
        if (kind == OpenSession::hostSession) {
            auto session = openEngineSession(Role::host, 111222333);
            app->engineHostSessionStarted(*app->engine(), session);
            return session;
        }
        // An established viewer session gets its viewer client from the application's media
        // factory, and the application opens its window. Each run's peer is another, so that a
        // window of an earlier run still closing is not taken for this one.
        static uint32_t peer = 444555000;
        auto session = openEngineSession(Role::viewer, ++peer);
        app->engine()->q().sync([&] { session->becomeEstablished(); });
        const QString title = QString::fromStdString(formatDeviceId(peer));
        EXPECT_TRUE(waitFor([&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->isVisible() && window->windowTitle().contains(title)) return true;
            }
            return false;
        })) << "no viewer window opened";
        return session;
    }
};

// While the user's own session is open the automatic installation waits, and "Cài ngay" asks
// before it cuts the session.
TEST_P(UpdateReportingWithSessionTest, AutomaticInstallWaitsAndInstallNowAsksFirst) {
    startWithUpdater("1.0.1");
    auto session = open(GetParam());
    pass(1s);  // the first check ends ready and tries to install
    EXPECT_TRUE(platform->replaced.empty()) << "installed while the session was open";
    ASSERT_EQ(model().update(), UpdateState::ready("1.0.1")) << model().update().text();
    pass(60s);  // two ticks of the installation timer
    EXPECT_TRUE(platform->replaced.empty()) << "installed while the session was open";

    {
        QuestionAnswerer later("Để sau");
        model().actions.installUpdateNow();
        EXPECT_EQ(later.asked, 1) << "installed without asking";
        pass(1s);
        EXPECT_TRUE(platform->replaced.empty());
        EXPECT_NE(session->state(), PeerSession::State::closed);
    }

    QuestionAnswerer now("Cài ngay");
    model().actions.installUpdateNow();
    EXPECT_EQ(now.asked, 1);
    EXPECT_TRUE(waitFor([&] { return session->state() == PeerSession::State::closed; })) << "the session stayed open";
    pass(400ms);
    EXPECT_EQ(platform->replaced.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, UpdateReportingWithSessionTest,
                         ::testing::Values(OpenSession::hostSession, OpenSession::viewerWindow),
                         [](const ::testing::TestParamInfo<OpenSession>& info) {
                             return info.param == OpenSession::hostSession ? "HostSession" : "ViewerWindow";
                         });

}  // namespace
}  // namespace pelix
