#pragma once

// An application delegate started in this process on Qt's offscreen platform, with a throw-away
// home, the file credential store, desktop doubles and a service address where nothing answers.

#include "app/app_delegate.h"
#include "app/fake_desktop.h"
#include "platform/linux/qt_main_loop.h"
#include "support/loopback_port.h"

#include <QApplication>

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace pelix {

class AppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Starts the application with options adjusted by the test.
    void startApp(const std::function<void(Options&)>& adjust = {});
    // Runs the Qt event loop until the condition holds; false after the time-out.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A session of this engine that is not in its tables.
    std::shared_ptr<PeerSession> makeSession(PeerSession::Role role, uint32_t peer);

    AppModel& model() { return app->model(); }
    ConfigStore& store() { return *app->store(); }

    std::filesystem::path home;
    // Where the application looks for its service: held, so that no service ever answers there.
    std::unique_ptr<ReservedLoopbackPort> noService;
    FakeDesktop desktop;
    QtMainLoop loop;
    std::shared_ptr<AppDelegate> app;
};

}  // namespace pelix
