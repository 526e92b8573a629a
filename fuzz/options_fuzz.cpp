// The command line and the texts it carries: the input is an argument list (NUL between
// arguments) for Options::parse, and each argument is also read as an endpoint, a machine code and
// a number. What is read must come out the same when written again and read back.
#include "core/config/options.h"
#include "core/wire/device_id.h"
#include "core/wire/ipv4_endpoint.h"
#include "fuzz/fuzz_target.h"

#include <cstdlib>
#include <string>

using namespace pelix;

std::vector<Bytes> fuzzSeeds() {
    auto arguments = [](const std::vector<std::string>& args) {
        Bytes out;
        for (const auto& a : args) {
            out.insert(out.end(), a.begin(), a.end());
            out.push_back(0);
        }
        return out;
    };
    return {arguments({"pelix-remote", "--connect", "123 456 789", "--password", "abc", "--seconds", "2.5",
                       "--max-edge", "1280", "--server", "10.0.0.5:44165", "--no-udp", "--downloads", "~/x"}),
            arguments({"pelix-remote", "--headless", "--print-credentials", "--test-send-file", "/tmp/a",
                       "--test-start-after", "1e-3", "--test-cancel-after", "-0.5", "--seconds"}),
            arguments({"x", "192.168.1.20", ":10.0.0.5", "10..0.0.5:65535", "+12", "-9223372036854775808"})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The defaults come from the environment here, so that no run reads the user's settings file.
    static const bool environment = [] {
        ::setenv("PLXR_SERVER", "127.0.0.1:44165", 1);
        ::setenv("PLXR_WS", "ws://127.0.0.1:44165/pelix-remote/ws", 1);
        return true;
    }();
    (void)environment;

    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    const Options options = Options::parse(args);
    if (options.connectId && !isValidDeviceId(*options.connectId)) __builtin_trap();

    for (const auto& text : args) {
        if (auto endpoint = IPv4Endpoint::parse(text, 44165)) {
            if (IPv4Endpoint::parse(endpoint->description(), 1) != endpoint) __builtin_trap();
        }
        if (auto id = parseDeviceId(text)) {
            if (!isValidDeviceId(*id) || parseDeviceId(formatDeviceId(*id)) != id) __builtin_trap();
        }
        if (auto number = parseInteger(text)) {
            if (parseInteger(std::to_string(*number)) != number) __builtin_trap();
        }
        (void)parseDecimal(text);
    }
    return 0;
}
