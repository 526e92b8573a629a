#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// The parsed command line, with defaults from the environment and the user defaults. Built once at
// start and never changed; each owner keeps its own copy.
struct Options {
    std::string profile = "default";
    std::string server;  // rendezvous UDP endpoint: host or IPv4 address, optionally ":port"
    std::string ws;      // rendezvous WebSocket URL
    bool allowUDP = true;
    bool allowWS = true;
    bool forceRelay = false;
    std::optional<uint32_t> connectId;
    std::optional<std::string> connectPassword;
    bool headless = false;
    std::optional<double> seconds;
    bool printCredentials = false;
    bool testPattern = false;
    bool testInput = false;
    bool dryRunInput = false;
    bool verbose = false;
    bool background = false;
    bool loopback = false;
    std::optional<int64_t> maxEdge;
    std::optional<std::string> downloadsDir;
    std::vector<std::string> testSendFiles;
    double testStartAfter = 0;
    std::optional<double> testCancelAfter;
    bool testPull = false;
    std::vector<std::string> testClipboardFiles;

    // The defaults: reads PLXR_SERVER / PLXR_WS and the user defaults "server" / "ws" now.
    Options();

    // Parses the full argument list (the program path first). Never fails: unknown arguments are
    // skipped, missing and unreadable values fall back as documented per option.
    static Options parse(const std::vector<std::string>& args);
};

// Locale-independent number readers: the whole text must be the number.
std::optional<double> parseDecimal(const std::string& text);
std::optional<int64_t> parseInteger(const std::string& text);

}  // namespace pelix
