/*
 * Prepares and clears the surroundings of the application tests: one QApplication for the whole
 * process, then a new home directory and environment for each test. SetUp has set the environment
 * by the time a test calls startApp, so the delegate starts with it in place. makeSession needs
 * startApp first, because it takes the engine from the running delegate.
 */
#include "app/app_test_support.h"

#include "core/crypto/crypto_util.h"

#include <cstdlib>

namespace pelix {

void AppTest::SetUpTestSuite() {
    // Qt allows one application object per process, while this runs again for each suite using the
    // fixture.
    static bool made = false;
    if (made) return;
    made = true;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and the argv pointer, so both must outlive this call.
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: at exit Qt's own globals may already be gone when a shown window's input
    // devices would be torn down with it.
    auto* application = new QApplication(argc, argv);
    application->setQuitOnLastWindowClosed(false);
}

void AppTest::SetUp() {
    home = std::filesystem::temp_directory_path() /
           ("pelix-app-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "PLXR_FOREGROUND"}) {
        unsetenv(name);
    }
    setenv("PLXR_CREDENTIAL_STORE", "file", 1);
    noService = std::make_unique<ReservedLoopbackPort>();
    const std::string port = std::to_string(noService->port());
    setenv("PLXR_SERVER", ("127.0.0.1:" + port).c_str(), 1);
    setenv("PLXR_WS", ("ws://127.0.0.1:" + port + "/pelix-remote/ws").c_str(), 1);
}

void AppTest::TearDown() {
    // The delegate goes before the directory it works in; the error_code form keeps a failed
    // removal from throwing.
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

void AppTest::startApp(const std::function<void(Options&)>& adjust) {
    Options options;
    options.profile = "t";
    if (adjust) adjust(options);
    app = std::make_shared<AppDelegate>(options, desktop.services());
    ASSERT_EQ(app->start(loop), std::nullopt);
}

bool AppTest::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero time-out.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

std::shared_ptr<PeerSession> AppTest::makeSession(PeerSession::Role role, uint32_t peer) {
    PeerSession::Setup setup;
    setup.role = role;
    setup.peerId = peer;
    const Bytes token = CryptoUtil::random(setup.token.size());
    std::copy(token.begin(), token.end(), setup.token.begin());
    setup.peerPublicKey = Bytes(32, 7);
    return std::make_shared<PeerSession>(*app->engine(), setup, 0);
}

}  // namespace pelix
