#include "app/app_delegate.h"
#include "app/ui/qt_translation.h"
#include "core/config/options.h"
#include "core/session/headless_host.h"
#include "core/support/app_bundle.h"
#include "core/support/log.h"
#include "platform/linux/qt_clipboard.h"
#include "platform/linux/qt_main_loop.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "streaming/session_media_factory.h"
#include "transfer/file_test_report.h"
#include "transfer/file_transfer_hub.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything else: the relaunch after a self-update needs the arguments as given, and the
    // bundle is found once, before it can be swapped.
    pelix::recordLaunchArguments(argc, argv);
    pelix::AppBundle::running();
    // Before any thread exists (Qt's X connection starts one): SIGINT and SIGTERM must reach the
    // thread that waits for them, never end the process on the spot in another.
    pelix::blockTerminationSignals();
    std::vector<std::string> args(argv, argv + argc);
    const pelix::Options options = pelix::Options::parse(args);

    // The profile names a folder and a log file: it must not lead anywhere else.
    if (!pelix::paths::isPlainPathComponent(options.profile)) {
        std::fprintf(stderr, "Tên hồ sơ không hợp lệ: \"%s\". Hãy dùng một tên đơn giản, không có \"/\".\n",
                     pelix::escapeControl(options.profile).c_str());
        return 1;
    }

    if (std::find(args.begin(), args.end(), "--cli") != args.end()) {
        // With a display the host shares its clipboard, which needs the GUI side of Qt; without one
        // it runs on the core alone.
        const char* display = std::getenv("DISPLAY");
        std::unique_ptr<QCoreApplication> app;
        std::unique_ptr<pelix::QtClipboard> clipboard;
        if (display && *display) {
            app = std::make_unique<QGuiApplication>(argc, argv);
            clipboard = std::make_unique<pelix::QtClipboard>();
        } else {
            app = std::make_unique<QCoreApplication>(argc, argv);
        }
        pelix::QtMainLoop loop;
        pelix::quitOnTerminationSignals(loop);
        auto files = [&loop, options](const std::shared_ptr<pelix::PeerSession>& session) {
            return pelix::FileTransferHub::forSession(session, options, loop);
        };
        pelix::FileTestReport report(loop, true, options.testCancelAfter);
        uint64_t observer = pelix::FileTransferHub::addObserver(
            [&report](const pelix::FileTransferHub::Change& change) { report.onChange(change); });
        auto host = std::make_shared<pelix::HeadlessHost>(options, loop, files);
        host->setSessionMediaFactory(pelix::makeSessionMediaFactory(
            pelix::HostServices::desktop(&loop, clipboard.get(), options.dryRunInput)));
        int code = host->run();
        pelix::FileTransferHub::removeObserver(observer);
        return code;
    }
    // The windows speak Vietnamese: Qt's own sizes, dates and file type names too.
    pelix::ui::useVietnameseLocale();
    auto app = std::make_shared<pelix::AppDelegate>(options);
    return app->run(argc, argv);
}
