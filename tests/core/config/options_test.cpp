/*
 * Checks how Options turns command line words into settings, and where the service addresses come
 * from when no option names them. The table runs argument lists through Options::parse and hands
 * each result to the case's own check. Another test constructs Options directly under a changing
 * environment and defaults.json, which works because both are read at each construction. The
 * environment and the locale belong to the whole process, so the tests put back what they set for
 * later ones to start clean.
 */
#include "core/config/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pelix {
namespace {

// Every case starts from a clean environment without service overrides or user defaults.
class OptionsTest : public ::testing::Test {
protected:
    // Points the user configuration at an empty place, so a defaults.json of the person running
    // the tests cannot change the expected values.
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() / ("pelix-opts-" + std::to_string(::getpid()));
        std::filesystem::remove_all(home_);
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        unsetenv("PLXR_SERVER");
        unsetenv("PLXR_WS");
    }
    void TearDown() override {
        std::filesystem::remove_all(home_);
        unsetenv("PLXR_SERVER");
        unsetenv("PLXR_WS");
    }
    // Puts a program name in front, as in a real argument list, so the cases give only what
    // follows it.
    static Options parse(std::vector<std::string> args) {
        args.insert(args.begin(), "pelix-remote");
        return Options::parse(args);
    }
    std::filesystem::path home_;
};

// The check is a function because each case looks at different fields; the label is what a failure
// prints.
struct Case {
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
    const char* what;
};

TEST_F(OptionsTest, Table) {
    // A number counts only if the whole word is one: "2.5s", " 2.5" and "1e999" give no value
    // instead of a partial one. A bad or missing value leaves the default in place, which is empty
    // for seconds but 0 for testStartAfter. Form is checked, not sense, so --max-edge takes -5 but
    // refuses "+-5".
    const std::vector<Case> cases = {
        {{}, [](const Options& o) {
             EXPECT_EQ(o.profile, "default");
             EXPECT_TRUE(o.allowUDP);
             EXPECT_TRUE(o.allowWS);
             EXPECT_FALSE(o.connectId);
             EXPECT_EQ(o.testStartAfter, 0);
         }, "defaults"},
        {{"--profile"}, [](const Options& o) { EXPECT_EQ(o.profile, "default"); }, "profile last"},
        {{"--profile", "work"}, [](const Options& o) { EXPECT_EQ(o.profile, "work"); }, "profile"},
        {{"--connect", "123-456-789"}, [](const Options& o) { EXPECT_EQ(o.connectId, 123456789u); }, "connect"},
        {{"--connect", "12345678"}, [](const Options& o) { EXPECT_FALSE(o.connectId); }, "connect 8 digits"},
        {{"--seconds", "2.5"}, [](const Options& o) { EXPECT_EQ(o.seconds, 2.5); }, "seconds"},
        {{"--seconds", "2.5s"}, [](const Options& o) { EXPECT_FALSE(o.seconds); }, "seconds unit"},
        {{"--seconds", " 2.5"}, [](const Options& o) { EXPECT_FALSE(o.seconds); }, "seconds blank"},
        {{"--seconds", ""}, [](const Options& o) { EXPECT_FALSE(o.seconds); }, "seconds empty"},
        {{"--seconds", "1e999"}, [](const Options& o) { EXPECT_FALSE(o.seconds); }, "seconds out of range"},
        {{"--seconds"}, [](const Options& o) { EXPECT_FALSE(o.seconds); }, "seconds last"},
        {{"--test-start-after", "soon"}, [](const Options& o) { EXPECT_EQ(o.testStartAfter, 0); }, "start bad"},
        {{"--test-start-after", "1.25"}, [](const Options& o) { EXPECT_EQ(o.testStartAfter, 1.25); }, "start"},
        {{"--test-cancel-after", "x"}, [](const Options& o) { EXPECT_FALSE(o.testCancelAfter); }, "cancel bad"},
        {{"--max-edge", "+1280"}, [](const Options& o) { EXPECT_EQ(o.maxEdge, 1280); }, "max-edge plus"},
        {{"--max-edge", "1280px"}, [](const Options& o) { EXPECT_FALSE(o.maxEdge); }, "max-edge letters"},
        {{"--max-edge", "-5"}, [](const Options& o) { EXPECT_EQ(o.maxEdge, -5); }, "max-edge negative"},
        {{"--max-edge", "+-5"}, [](const Options& o) { EXPECT_FALSE(o.maxEdge); }, "max-edge two signs"},
        {{"--max-edge", "99999999999999999999"}, [](const Options& o) { EXPECT_FALSE(o.maxEdge); }, "overflow"},
        {{"--test-send-file", "a", "--test-send-file", "b"},
         [](const Options& o) { EXPECT_EQ(o.testSendFiles, (std::vector<std::string>{"a", "b"})); }, "append"},
        {{"--password", "--verbose"}, [](const Options& o) {
             // An option with a value takes the next word whatever it looks like, so a password
             // may begin with dashes, and that word does not also act as a flag.
             EXPECT_EQ(o.connectPassword, "--verbose");
             EXPECT_FALSE(o.verbose);
         }, "value consumes next"},
        {{"--password", "--cli"}, [](const Options& o) { EXPECT_EQ(o.connectPassword, "--cli"); }, "cli value"},
        {{"--server", "10.0.0.1:5", "--no-udp"}, [](const Options& o) {
             EXPECT_EQ(o.server, "10.0.0.1:5");
             EXPECT_FALSE(o.allowUDP);
         }, "server and no-udp"},
        {{"--profile", "a", "--profile", "b"}, [](const Options& o) { EXPECT_EQ(o.profile, "b"); }, "later wins"},
        {{"--Verbose", "stray", "--cli"}, [](const Options& o) { EXPECT_FALSE(o.verbose); }, "unknown skipped"},
        {{"--no-ws", "--force-relay", "--headless", "--print-credentials", "--loopback", "--verbose",
          "--dry-run-input", "--test-pull", "--background", "--test-pattern", "--test-input"},
         [](const Options& o) {
             // Of these flags only --no-ws turns something off, so it is checked apart from the
             // ten that must become true.
             EXPECT_FALSE(o.allowWS);
             EXPECT_TRUE(o.forceRelay && o.headless && o.printCredentials && o.loopback && o.verbose &&
                         o.dryRunInput && o.testPull && o.background && o.testPattern && o.testInput);
         }, "flags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(parse(c.args));
    }
}

TEST_F(OptionsTest, ServiceDefaultsComeFromEnvironmentThenUserDefaults) {
    // Nothing is set yet, so this is the built-in address. Only its last six characters, the port
    // with its colon, are compared.
    Options builtIn;
    EXPECT_EQ(builtIn.server.substr(builtIn.server.size() - 6), ":44165");

    std::filesystem::create_directories(home_ / "Pelix Remote");
    // Written after the first Options was made; the next one must pick it up without any reset.
    std::ofstream(home_ / "Pelix Remote" / "defaults.json") << R"({"server": "10.1.2.3:9", "ws": "ws://x/y"})";
    Options stored;
    EXPECT_EQ(stored.server, "10.1.2.3:9");
    EXPECT_EQ(stored.ws, "ws://x/y");

    setenv("PLXR_SERVER", "", 1);  // set but empty still wins
    setenv("PLXR_WS", "ws://env/", 1);
    // The file still holds other values for both keys, so this shows that the environment comes
    // first.
    Options env;
    EXPECT_EQ(env.server, "");
    EXPECT_EQ(env.ws, "ws://env/");
}

TEST(NumberParsing, IgnoresUserLocale) {
    // Decimal commas of the user's locale never change what the command line means.
    std::setlocale(LC_ALL, "vi_VN.UTF-8");
    // In a locale with decimal commas, a parser that followed it would stop at the dot and accept
    // "2,5" instead.
    EXPECT_EQ(parseDecimal("2.5"), 2.5);
    EXPECT_FALSE(parseDecimal("2,5"));
    // The locale holds for the whole process, so it is set back before other tests run.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace pelix
