#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace pelix {

// A program started by a test, with its standard output and standard error captured as lines.
//
// The child runs in its own process group with standard input from /dev/null; it is killed when
// the test process dies (PR_SET_PDEATHSIG, tied to the thread that started it) and, with its whole
// process group, when this object is destroyed while it still runs. Every wait takes a time-out and returns early once
// the answer can no longer change (the output has ended, the child has exited), so a dead child
// never makes a test hang. All members may be called from any thread.
class ChildProcess {
public:
    using Duration = std::chrono::milliseconds;

    enum class Stream { out, err, any };

    struct Options {
        std::string program;  // a path, or a name looked up in PATH
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // set or replaced in the child's environment
        std::vector<std::string> unsetEnv;       // removed from it
        bool inheritEnv = true;                  // start from this process's environment
        std::filesystem::path workingDir;        // empty: this process's
        std::string echoPrefix;                  // not empty: every line is also written to stderr
        // What the child needs while it runs (such as its private bus): released only once the
        // child has been ended.
        std::vector<std::shared_ptr<void>> companions;
    };

    struct Line {
        std::string text;
        size_t index = 0;                 // position in the lines of the stream waited on
        std::vector<std::string> groups;  // regex waits: the whole match, then each group
    };

    // Starts the program. Throws std::runtime_error when it cannot be started (the text names the
    // program and the system error).
    explicit ChildProcess(Options options);
    ChildProcess(std::string program, std::vector<std::string> args)
        : ChildProcess(makeOptions(std::move(program), std::move(args))) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line at index `from` or later of the stream that matches. Lines already captured
    // count. None after the time-out, or at once when the stream has ended without a match.
    std::optional<Line> waitForLine(Stream stream, const std::regex& pattern, Duration timeout, size_t from = 0);
    std::optional<Line> waitForLine(Stream stream, const std::function<bool(const std::string&)>& matches,
                                    Duration timeout, size_t from = 0);

    std::vector<std::string> lines(Stream stream) const;
    size_t lineCount(Stream stream) const;
    // Both streams, line by line in arrival order with "out: " / "err: " in front: for failure
    // messages.
    std::string transcript() const;

    // Sends a signal to the child (not its group). False when it has already been reaped.
    bool signal(int signal);
    bool running();
    // The exit code, or 128 + the signal number when a signal ended it; none after the time-out.
    // What the child wrote before it ended has been captured by then.
    std::optional<int> waitForExit(Duration timeout);
    // SIGTERM, up to `grace` for the exit, then SIGKILL; returns the exit status.
    int stop(Duration grace = std::chrono::seconds(5));
    // SIGKILL to the whole process group and reap.
    void kill();

private:
    static Options makeOptions(std::string program, std::vector<std::string> args) {
        Options options;
        options.program = std::move(program);
        options.args = std::move(args);
        return options;
    }

    struct Captured {
        Stream stream;
        std::string text;
    };

    void readLoop();
    void append(Stream stream, std::string text);
    bool reap(bool block);
    std::optional<Line> findLocked(Stream stream, const std::function<bool(const std::string&)>& matches,
                                   size_t from) const;
    bool endedLocked(Stream stream) const;
    // Whether everything written to the pipes so far has become lines (or the streams ended).
    bool caughtUpLocked() const;

    Options options_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int wakeFd_[2] = {-1, -1};  // written by the destructor to stop the reader
    int pidFd_ = -1;
    std::thread reader_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool reading_ = false;  // the reader holds bytes it has not made lines of yet
    std::vector<Captured> all_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    bool outEnded_ = false;
    bool errEnded_ = false;

    std::mutex reapLock_;
    std::optional<int> exitStatus_;
};

// True when `program` is an executable file in one of PATH's folders: for tests that skip
// without a tool.
bool onPath(const std::string& program);

}  // namespace pelix
