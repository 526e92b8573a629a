// The desktop's power and notification services as the program calls them over D-Bus, in this
// process, against the desktop doubles on private buses: what the desktop ends up holding and
// showing when its answers come later than the program's next step.
#include "e2e/desktop_fixture.h"
#include "platform/linux/desktop/dbus_power_assertions.h"
#include "platform/linux/desktop/dbus_user_notifications.h"
#include "support/time_scale.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <stdlib.h>

#include <functional>
#include <optional>
#include <regex>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

// This process connects to the session and system buses once, at their first use, and keeps those
// connections: every test here shares one desktop, which lasts until the process ends.
class DBusDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("Xvfb") || !onPath("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
        desktop_ = &shared();
        calls_ = &desktop_->services();
        from_ = calls_->lineCount(Stream::out);
    }

    // Runs this process's event loop until the doubles print a line, since the test began, that
    // `matches`; none after a limit.
    std::optional<ChildProcess::Line> pumpUntil(const std::function<bool(const std::string&)>& matches) {
        const auto until = std::chrono::steady_clock::now() + scaled(20s);
        do {
            QCoreApplication::processEvents();
            // Outside a running loop Qt leaves objects given to deleteLater alone.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (auto line = calls_->waitForLine(Stream::out, matches, 20ms, from_)) return line;
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }
    ::testing::AssertionResult pumpUntilLine(const std::string& text) {
        if (pumpUntil([&](const std::string& line) { return line == text; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the desktop never got \"" << text << "\"; it got:\n"
                                             << calls_->transcript();
    }

    size_t linesContaining(const std::string& text) const {
        size_t n = 0;
        const auto lines = calls_->lines(Stream::out);
        for (size_t i = from_; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    Desktop* desktop_ = nullptr;
    ChildProcess* calls_ = nullptr;
    size_t from_ = 0;

private:
    static Desktop& shared() {
        static Desktop desktop;
        static int argc = 1;
        static char name[] = "e2e_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
        // The buses' addresses are read when the connections are made; afterwards the environment
        // is as it was, so that nothing else this process starts finds the doubles.
        static const bool connected = [] {
            const auto env = desktop.env();
            for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
                ::setenv(name, env.at(name).c_str(), 1);
            }
            const bool both = QDBusConnection::sessionBus().isConnected() && QDBusConnection::systemBus().isConnected();
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            return both;
        }();
        EXPECT_TRUE(connected);
        return desktop;
    }
};

struct ReleaseCase {
    const char* name;
    std::function<PowerAssertions::Id(PowerAssertions&, const std::string& reason)> take;
    // The double's line for the request, with one group: what the line of its end repeats.
    std::function<std::string(const std::string& reason)> requested;
    std::string givenBack;  // the line of its end, before that group
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class PowerReleasedEarly : public DBusDesktop, public ::testing::WithParamInterface<ReleaseCase> {};

// Keep-awake switched off, or a controlled session ended, before the desktop answered: the
// inhibition is given back as soon as the answer arrives, not when the program quits.
TEST_P(PowerReleasedEarly, IsGivenBackWhenTheAnswerArrives) {
    const ReleaseCase& c = GetParam();
    const std::string reason = "Pelix Remote thử " + std::to_string(from_);
    std::vector<std::string> warnings;
    DBusPowerAssertions power([&](const std::string& text) { warnings.push_back(text); });
    // Released in the same turn: the answer cannot be handled before the event loop runs.
    power.release(c.take(power, reason));

    const std::regex requested(c.requested(reason));
    auto request = pumpUntil([&](const std::string& line) { return std::regex_match(line, requested); });
    ASSERT_TRUE(request) << calls_->transcript();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(request->text, match, requested));
    EXPECT_TRUE(pumpUntilLine(c.givenBack + match[1].str()));
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PowerReleasedEarly,
    ::testing::Values(
        ReleaseCase{"display",
                    [](PowerAssertions& p, const std::string& reason) { return p.preventDisplaySleep(reason); },
                    [](const std::string& reason) { return "ScreenSaver\\.Inhibit Pelix Remote \\| " + reason + " -> ([0-9]+)"; },
                    "ScreenSaver.UnInhibit "},
        ReleaseCase{"idle_sleep",
                    [](PowerAssertions& p, const std::string& reason) { return p.preventIdleSleep(reason); },
                    [](const std::string& reason) { return "login1\\.Inhibit (idle:sleep \\| Pelix Remote \\| " + reason + " \\| block)"; },
                    "login1.Released "}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// A transfer's notice updated while the desktop has not answered the previous Notify: the newest
// text replaces the shown notification once the answer comes; none is lost or shown apart.
TEST_F(DBusDesktop, NoticeUpdatedBeforeTheAnswerIsShownInItsPlace) {
    DBusUserNotifications notices;
    const std::string title = "Máy 111 222 333 đang gửi tệp vào máy này";
    const std::string tag = " #" + std::to_string(from_);
    auto add = [&](const std::string& body) { notices.add({"plxr-recv-1", title, body + tag, {}}); };
    const std::string notify = "Notifications.Notify ";
    auto shown = [&](const std::string& id, const std::string& body) {
        return notify + id + " | " + title + " | " + body + tag + " | default,Xem";
    };

    // The first answer can only be handled once the loop runs: the second waits for it.
    add("đang nhận");
    add("đã nhận một nửa");
    const std::string firstShown = shown("", "đang nhận").substr(notify.size());
    auto first = pumpUntil([&](const std::string& line) { return line.starts_with(notify) && line.ends_with(firstShown); });
    ASSERT_TRUE(first) << calls_->transcript();
    const std::string id = first->text.substr(notify.size(), first->text.size() - notify.size() - firstShown.size());
    // The double holds the answers of replacements until told.
    ASSERT_TRUE(pumpUntilLine(shown(id, "đã nhận một nửa")));

    add("đang kiểm tra");
    add("Đã nhận tệp");
    desktop_->answerHeld();
    EXPECT_TRUE(pumpUntilLine(shown(id, "Đã nhận tệp")));
    // Superseded while waiting, so never shown.
    EXPECT_EQ(linesContaining("đang kiểm tra" + tag), 0u);
    EXPECT_EQ(linesContaining(notify), 3u) << calls_->transcript();
    // The shared desktop holds no answer back for the next test.
    desktop_->answerHeld();
}

}  // namespace
}  // namespace pelix::e2e
