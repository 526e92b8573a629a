// The test-support child process: the helper every end-to-end test relies on.

#include "support/child_process.h"
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

// Runs real shell scripts through ChildProcess and checks what the parent sees of them: lines per
// stream, exit status, environment, signals and the fate of processes they start. Where timing
// matters, a test first waits for a line proving the child has reached a given point, then probes
// or signals it. The last test binds UDP and TCP sockets to see whether a loopback port is free or
// held.
ChildProcess shell(const std::string& script) { return ChildProcess("sh", {"-c", script}); }

TEST(ChildProcess, CapturesBothStreamsAsLines) {
    // The output ends without a newline and one line ends in CR LF: the lines expected below are
    // "three" without its CR, and the unfinished "partial".
    auto child = shell("echo one; echo 'two 42' >&2; printf 'three\\r\\npartial'; exit 3");
    auto two = child.waitForLine(Stream::err, std::regex("two (\\d+)"), 10s);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->groups, (std::vector<std::string>{"two 42", "42"}));
    EXPECT_EQ(child.waitForExit(10s), 3);
    // Output may still be draining after the exit: wait for its end through a line wait.
    EXPECT_TRUE(child.waitForLine(
        Stream::out, [](const std::string& l) { return l == "partial"; }, 10s));
    EXPECT_EQ(child.lines(Stream::out), (std::vector<std::string>{"one", "three", "partial"}));
    // A pattern is searched within each line, ^ and $ at the line's ends; "any" takes both
    // streams.
    auto three = child.waitForLine(Stream::out, std::regex("^t"), 1s, 0);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->text, "three");
    EXPECT_EQ(three->index, 1u);
    // These letters stand inside "three" and "partial" but at no such line end, so a match would
    // mean the anchors work mid-line.
    EXPECT_FALSE(child.waitForLine(Stream::out, std::regex("^r|^a|h$"), 1s, 0));
    auto firstT = child.waitForLine(Stream::any, std::regex("^t"), 1s, 0);
    ASSERT_TRUE(firstT);
    // The streams are separate pipes, so either line may be seen first.
    EXPECT_TRUE(firstT->text == "two 42" || firstT->text == "three") << firstT->text;
    EXPECT_TRUE(child.waitForLine(Stream::any, std::regex("^two"), 1s, 0));
    // Waiting from a later index skips what came before.
    EXPECT_FALSE(child.waitForLine(Stream::out, std::regex("one"), 1s, 1));
}

TEST(ChildProcess, WaitEndsEarlyWhenNoLineCanCome) {
    auto child = shell("echo done");
    auto started = std::chrono::steady_clock::now();
    // The child exits at once; returning well before the 60 s limit shows the wait ended with the
    // output, not by timing out.
    EXPECT_FALSE(child.waitForLine(Stream::out, std::regex("never"), 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(ChildProcess, EnvironmentAndExitStatus) {
    ::setenv("PELIX_CHILD_TEST_DROP", "x", 1);
    ChildProcess::Options options;
    options.program = "sh";
    // Without a colon, ${NAME-unset} gives "unset" only for a missing variable; one merely emptied
    // would print [].
    options.args = {"-c", "echo \"[$PELIX_CHILD_TEST_SET][${PELIX_CHILD_TEST_DROP-unset}]\""};
    options.env = {{"PELIX_CHILD_TEST_SET", "a b"}};
    options.unsetEnv = {"PELIX_CHILD_TEST_DROP"};
    ChildProcess child(options);
    EXPECT_TRUE(child.waitForLine(Stream::out, std::regex("^\\[a b\\]\\[unset\\]$"), 10s));
    EXPECT_EQ(child.waitForExit(10s), 0);
    ::unsetenv("PELIX_CHILD_TEST_DROP");

    // exec puts sleep in the shell's place under the same pid, so SIGTERM reaches sleep itself.
    auto sleeper = shell("echo ready; exec sleep 60");
    ASSERT_TRUE(sleeper.waitForLine(Stream::out, std::regex("ready"), 10s));
    EXPECT_TRUE(sleeper.running());
    EXPECT_FALSE(sleeper.waitForExit(100ms));
    EXPECT_TRUE(sleeper.signal(SIGTERM));
    // Death by a signal is reported the way shells do: SIGTERM is 15, so 143.
    EXPECT_EQ(sleeper.waitForExit(10s), 128 + SIGTERM);
    EXPECT_FALSE(sleeper.signal(SIGTERM));
}

TEST(ChildProcess, MissingProgramThrows) {
    EXPECT_THROW(ChildProcess("/nonexistent/pelix-program", {}), std::runtime_error);
    ChildProcess::Options elsewhere;
    elsewhere.program = "sh";
    // The program itself can be found, so the missing folder is what must cause the throw.
    elsewhere.workingDir = "/nonexistent/folder";
    EXPECT_THROW(ChildProcess{elsewhere}, std::runtime_error);
}

TEST(ChildProcess, DestructionKillsTheWholeGroup) {
    pid_t grandchild = 0;
    {
        // wait keeps the shell alive beside its background sleep, whose pid is $!. Killing the
        // shell alone would leave that sleep running.
        auto child = shell("sleep 300 & echo $!; wait");
        auto line = child.waitForLine(Stream::out, std::regex("^(\\d+)$"), 10s);
        ASSERT_TRUE(line);
        grandchild = std::stoi(line->groups[1]);
        ASSERT_EQ(::kill(grandchild, 0), 0);
    }
    // Killed means gone, or a zombie that whoever inherited it has not reaped yet.
    auto alive = [&] {
        // The fields begin "pid (sleep) state"; a vanished process has no file, so the read fails
        // and counts as not alive.
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z";
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive());
}

// Binds a socket of this type to 127.0.0.1:port; false when the port is taken.
bool bindable(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Closing gives the port back, so one probe does not spoil the next.
    if (fd >= 0) ::close(fd);
    return bound;
}

TEST(LoopbackPort, FreeForUdpAndTcpAndHeldWhileReserved) {
    const uint16_t free = freeLoopbackPort();
    EXPECT_NE(free, 0);
    EXPECT_TRUE(bindable(SOCK_DGRAM, free));
    EXPECT_TRUE(bindable(SOCK_STREAM, free));

    ReservedLoopbackPort reserved;
    EXPECT_FALSE(bindable(SOCK_DGRAM, reserved.port()));
    EXPECT_FALSE(bindable(SOCK_STREAM, reserved.port()));
    // The number stays readable after release, and both protocols must be free again.
    reserved.release();
    EXPECT_TRUE(bindable(SOCK_DGRAM, reserved.port()));
    EXPECT_TRUE(bindable(SOCK_STREAM, reserved.port()));
}

}  // namespace
}  // namespace pelix
