// The window-less host's start: credentials, the profile on disk and the log.
#include "e2e/program_fixture.h"
#include "support/loopback_port.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The mask removes the file type bits and leaves the permissions. The zeroed struct makes a path
// that cannot be read give 0, which matches neither of the modes expected below.
unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// No service answers on the held port: the host starts, prints and keeps trying.
ProgramOptions offlineHost(const std::string& profile, const ReservedLoopbackPort& noService) {
    // Only the port number is taken from the reservation, so the caller has to keep that object
    // alive while the program runs. Both server addresses use this one port.
    ProgramOptions o;
    o.args = {"--cli", "--print-credentials", "--profile", profile};
    const uint16_t port = noService.port();
    o.server = "127.0.0.1:" + std::to_string(port);
    o.ws = "ws://127.0.0.1:" + std::to_string(port) + "/pelix-remote/ws";
    return o;
}

// Both runs share one home and profile, and the first has ended before the second starts, so an
// identical line can only come from what was stored on disk.
TEST(CliHost, PrintsStableCredentialsAndKeepsSecretsOutOfTheConfig) {
    TestHome home;
    ReservedLoopbackPort noService;
    // The id has nine digits and no leading zero. The password alphabet leaves out i, l, o, 0 and
    // 1, which are easily mistaken for one another.
    const std::string credentials = R"(^ID=[1-9][0-9]{8} PASSWORD=[abcdefghjkmnpqrstuvwxyz23456789]{8}$)";

    auto first = startProgram(home, offlineHost("t", noService));
    std::string line = expectLine(*first, credentials).text;
    EXPECT_EQ(first->lines(ChildProcess::Stream::out).front(), line);
    EXPECT_EQ(first->stop(), 0);

    auto second = startProgram(home, offlineHost("t", noService));
    EXPECT_EQ(expectLine(*second, credentials).text, line);
    EXPECT_EQ(second->stop(), 0);

    const fs::path dir = home.profileDir("t");
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir / "config.json"), 0600u);
    std::string config = readFile(dir / "config.json");
    auto doc = nlohmann::json::parse(config);
    std::vector<std::string> keys;
    for (auto& [key, value] : doc.items()) keys.push_back(key);
    // The exact list also catches a newly added field. The parsed object sorts its keys, so it
    // says nothing about their order in the file; the position checks on the raw text do that.
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "knownHosts", "passwordSalt"}));
    EXPECT_LT(config.find("\"deviceId\""), config.find("\"knownHosts\""));
    EXPECT_LT(config.find("\"knownHosts\""), config.find("\"passwordSalt\""));
    const std::string password = line.substr(line.find("PASSWORD=") + 9);
    EXPECT_EQ(config.find(password), std::string::npos);
    auto secrets = nlohmann::json::parse(readFile(dir / "credentials.json"));
    EXPECT_EQ(config.find(secrets.at("identity").get<std::string>()), std::string::npos);
    EXPECT_EQ(mode(dir / "credentials.json"), 0600u);

    std::string log = readFile(home.logFile("t"));
    // An empty log would pass the loop below without a single line being checked.
    ASSERT_FALSE(log.empty());
    // Level names are padded to four characters, so the message starts in the same column on each
    // line.
    std::regex logLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (INFO|WARN|LOI |DBG ) .*$)");
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, logLine)) << l;
    EXPECT_EQ(log.find(password), std::string::npos);
}

// A host that accepted the name would keep running, so exiting with 1 already shows the refusal,
// and the text on the error stream shows its reason.
TEST(CliHost, RefusesAProfileThatIsNotOnePlainName) {
    TestHome home;
    ReservedLoopbackPort noService;
    for (const char* profile : {"../escape", "a/b", "..", ""}) {
        auto host = startProgram(home, offlineHost(profile, noService));
        EXPECT_EQ(host->waitForExit(30s), 1) << profile;
        EXPECT_TRUE(host->waitForLine(ChildProcess::Stream::err, std::regex("Tên hồ sơ không hợp lệ"), 5s))
            << host->transcript();
    }
    // This is where "../escape" would end up if it were joined to a folder directly below .config.
    EXPECT_FALSE(fs::exists(home.path() / ".config" / "escape"));
}

}  // namespace
}  // namespace pelix::e2e
