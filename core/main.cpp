/*
 * Chooses how the process runs: the arguments are parsed once, then "--cli" anywhere among them
 * selects the window-less host, otherwise the app delegate runs.
 */
#include "app/app_delegate.h"
#include "core/headless_host.h"
#include "core/options.h"

#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const pelix::Options options = pelix::Options::parse(args);

    if (std::find(args.begin(), args.end(), "--cli") != args.end()) {
        pelix::HeadlessHost host(options);
        return host.run();
    }
    pelix::AppDelegate app(options);
    return app.run(argc, argv);
}
