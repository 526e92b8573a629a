/*
 * Launches real shell scripts through Relauncher and judges it from two sides: the error its
 * callback delivers and the files the script leaves in a temporary folder. One helper writes the
 * script and another turns the callback into a blocking call, so the tests read as plain steps.
 * The first script records what it was given and then stays alive; the later ones end at once,
 * which must come back as an error.
 */
#include "update/relauncher.h"
#include "update/update_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that closes at the end of its own statement. Linux refuses to execute
// a file still open for writing, so this must not become a variable that lives on until the
// launch.
fs::path script(const TempFolder& temp, const std::string& body) {
    fs::path file = temp / "program";
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms(0755));
    return file;
}

// The callback has to come exactly once: without it get() waits forever, and a second set_value
// would throw.
std::optional<std::string> launchAndWait(Relauncher& relauncher, const fs::path& program,
                                         const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env) {
    std::promise<std::optional<std::string>> outcome;
    relauncher.launch(program, args, env, [&](std::optional<std::string> error) { outcome.set_value(error); });
    return outcome.get_future().get();
}

TEST(Relauncher, NewProcessGetsArgumentsEnvironmentAndACleanStart) {
    TempFolder temp;
    fs::path out = temp / "out";
    fs::create_directories(out);
    // A descriptor without close-on-exec and a blocked signal: neither may reach the new process.
    int marker = ::open((temp / "marker").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(marker, 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &block, &old);

    auto program = script(temp, "cd \"$OUT\"\n"
                                "for a in \"$@\"; do echo \"$a\"; done > args\n"
                                "env | sort > env\n"
                                "ls -l /proc/$$/fd > fds\n"
                                // Read by the shell itself: a forked reader could catch it
                                // blocking every signal around the fork.
                                "while read -r line; do case $line in SigBlk*) echo \"$line\" > mask;; esac; "
                                "done < /proc/$$/status\n"
                                "cut -d' ' -f6 /proc/$$/stat > session\n"
                                "echo $$ > pid\n"
                                "sleep 5\n");
    Relauncher relauncher;
    // PATH is handed over because the script needs it to find env, sort and cut; HOME is left out
    // and must be absent below. The value "a=b" shows that a second equals sign survives.
    auto error = launchAndWait(relauncher, program, {"--profile", "test run", "--seconds"},
                               {{"OUT", out.string()}, {"PLXR_X", "a=b"}, {"PATH", "/usr/bin:/bin"}});
    // Restored only after the launch has ended, so the signal was blocked while the process was
    // being made.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(marker);
    // The streamed part is evaluated only when the check fails, which is when error holds a text.
    EXPECT_FALSE(error) << *error;

    EXPECT_EQ(readText(out / "args"), "--profile\ntest run\n--seconds\n");
    std::string env = readText(out / "env");
    EXPECT_NE(env.find("PLXR_X=a=b\n"), std::string::npos);
    EXPECT_NE(env.find("OUT="), std::string::npos);
    EXPECT_EQ(env.find("HOME="), std::string::npos);
    EXPECT_EQ(readText(out / "fds").find("marker"), std::string::npos);
    EXPECT_EQ(readText(out / "mask"), "SigBlk:\t0000000000000000\n");
    // Field 6 of /proc/PID/stat is the session; it equals the process id only in a session leader.
    EXPECT_EQ(readText(out / "session"), readText(out / "pid"));
    ::kill(std::stoi(readText(out / "pid")), SIGKILL);
}

TEST(Relauncher, ProgramThatEndsAtOnceIsAFailure) {
    TempFolder temp;
    Relauncher relauncher;
    EXPECT_EQ(launchAndWait(relauncher, script(temp, "exit 3\n"), {}, {}), "bản mới thoát ngay với mã 3");
    EXPECT_EQ(launchAndWait(relauncher, script(temp, "kill -9 $$\n"), {}, {}), "bản mới dừng ngay vì tín hiệu 9");
    EXPECT_TRUE(launchAndWait(relauncher, temp / "missing", {}, {}));
}

}  // namespace
}  // namespace pelix
