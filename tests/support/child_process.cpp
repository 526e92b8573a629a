/*
 * Starts a program as a child process, records its output line by line and controls how it ends.
 * The constructor forks and execs, then starts a reader thread that drains the output pipes into
 * per-stream lists and one merged list. Callers block on those lists through a condition variable,
 * so waiting for a line ends on a match, on end of stream or at the deadline. Two locks split the
 * state: lock_ guards the captured output and reader flags, reapLock_ guards the exit status.
 * Destruction kills the child, wakes and joins the reader, and only then closes the descriptors.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pelix {
namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(int error) { return std::strerror(error); }

// The program's path: as given when it holds a slash, else the first executable of that name in
// PATH. Resolved before fork, so the child only calls async-signal-safe functions.
std::string resolveProgram(const std::string& program) {
    // A name with a slash skips the search and is not checked here; a bad path shows up later as
    // an exec error.
    if (program.find('/') != std::string::npos) return program;
    // The search uses this process's PATH. A PATH set in the child's options changes the child's
    // environment but not which program is found.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets an empty last entry count. With "/a:" the second pass starts at 3, equal to the
    // size, and yields an empty dir, which is searched as ".".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    // Nothing matched, so the bare name comes back. onPath() relies on this: a result without a
    // slash means not found.
    return program;
}

// Builds the NAME=value strings in three layers: inherited entries, removals, then explicit
// settings. The order matters, as a name in both unsetEnv and env ends up set. Going through a map
// leaves one entry for each name.
std::vector<std::string> buildEnvironment(const ChildProcess::Options& options) {
    std::map<std::string, std::string> env;
    if (options.inheritEnv) {
        for (char** e = environ; e && *e; ++e) {
            std::string entry(*e);
            // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c". Entries with no
            // '=' are dropped.
            size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& name : options.unsetEnv) env.erase(name);
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// Resetting to -1 makes a second call on the same descriptor harmless.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Returns a descriptor that polls readable once the process exits, or -1 where the system call is
// unavailable or fails. waitForExit() then falls back to short sleeps.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
    std::string program = resolveProgram(options_.program);
    // The child sees the name as the caller gave it in argv[0], while execve gets the resolved
    // path.
    std::vector<std::string> argStrings{options_.program};
    argStrings.insert(argStrings.end(), options_.args.begin(), options_.args.end());
    std::vector<std::string> envStrings = buildEnvironment(options_);
    // These arrays point into argStrings and envStrings, which must stay alive and unchanged until
    // the fork. Building them here keeps allocation out of the child.
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string workingDir = options_.workingDir.string();

    int outPipe[2], errPipe[2], execPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + systemError(errno));
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        // Saved first because close() may overwrite errno.
        int e = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe: " + systemError(e));
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        throw std::runtime_error("pipe: " + systemError(e));
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If the parent was gone
        // before that, the parent id has already changed, so the child quits by itself.
        if (::getppid() != parent) ::_exit(127);
        // A blocked mask and ignored signals survive exec, so both are reset; otherwise the
        // program could start out deaf to the SIGTERM that stop() sends.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
        // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive exec although
        // their sources do not.
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
#ifdef SYS_close_range
        // Descriptors the test process opened without close-on-exec (sockets, files) stay out of
        // the child. Flag 4 is CLOSE_RANGE_CLOEXEC.
        ::syscall(SYS_close_range, 3u, ~0u, 4u);
#endif
        // The directory changes before exec, so a relative program path is looked up from
        // workingDir. A failure here is reported through execPipe just like a failed exec.
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) {
            int e = errno;
            (void)!::write(execPipe[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!::write(execPipe[1], &e, sizeof e);
        ::_exit(127);
    }

    // Kept before the closes below, which may change errno before the fork result is examined.
    int forkError = errno;
    if (devNull >= 0) ::close(devNull);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    if (pid < 0) {
        for (int fd : {outPipe[0], errPipe[0], execPipe[0], wakeFd_[0], wakeFd_[1]}) ::close(fd);
        throw std::runtime_error("fork: " + systemError(forkError));
    }
    pid_ = pid;
    ::setpgid(pid, pid);  // also here, so the group exists before either side runs on
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];

    // execPipe tells whether exec worked. A successful exec closes the child's write end and read
    // returns 0; a failure delivers the errno value as one int. The parent's own write end had to
    // be closed first, or this read would never see the end.
    int execError = 0;
    ssize_t n;
    while ((n = ::read(execPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    ::close(execPipe[0]);
    // The child is already exiting, so it is reaped at once. The descriptors are closed by hand
    // because a constructor that throws gets no destructor call.
    if (n == static_cast<ssize_t>(sizeof execError)) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        closeFd(outFd_);
        closeFd(errFd_);
        closeFd(wakeFd_[0]);
        closeFd(wakeFd_[1]);
        throw std::runtime_error("cannot start " + options_.program + ": " + systemError(execError));
    }
    // The reader starts last, since its loop uses outFd_, errFd_ and wakeFd_ and they must already
    // be set.
    pidFd_ = openPidFd(pid_);
    reader_ = std::thread([this] { readLoop(); });
}

// The order is essential. The reader may sit in poll without limit if a process outside the killed
// group still holds a pipe open, so a byte on wakeFd_ releases it. Closing before the join could
// let it read from a reused descriptor number.
ChildProcess::~ChildProcess() {
    kill();
    if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(wakeFd_[0]);
    closeFd(wakeFd_[1]);
    closeFd(pidFd_);
}

// Output

void ChildProcess::readLoop() {
    // Bytes of an unfinished line, kept per stream because a read can stop anywhere. Reads of
    // "ab\ncd" and then "e\r\n" give the lines "ab" and "cde".
    std::string partial[2];
    char buffer[8192];
    bool open[2] = {true, true};
    int fds[2] = {outFd_, errFd_};
    while (open[0] || open[1]) {
        // poll skips negative descriptors, so a stream that has ended drops out without shifting
        // the others.
        pollfd polls[3] = {
            {open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(polls, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polls[2].revents != 0) break;
        {
            // Set before any read. From here until the flag clears, bytes may have left the pipe
            // without being in the lists yet, and caughtUpLocked() must not take the empty pipe as
            // proof that all output has arrived.
            std::lock_guard guard(lock_);
            reading_ = true;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || polls[i].revents == 0) continue;
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            Stream stream = i == 0 ? Stream::out : Stream::err;
            // At the end of a stream, a last line without a newline is recorded before the ended
            // flag is set, so a waiter that sees the flag also finds that line. append() takes
            // lock_ itself, hence the guard comes after it.
            if (n <= 0) {
                open[i] = false;
                if (!partial[i].empty()) append(stream, std::move(partial[i]));
                std::lock_guard guard(lock_);
                (i == 0 ? outEnded_ : errEnded_) = true;
                changed_.notify_all();
                continue;
            }
            partial[i].append(buffer, static_cast<size_t>(n));
            size_t newline;
            while ((newline = partial[i].find('\n')) != std::string::npos) {
                std::string line = partial[i].substr(0, newline);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                partial[i].erase(0, newline + 1);
                append(stream, std::move(line));
            }
        }
        std::lock_guard guard(lock_);
        reading_ = false;
        changed_.notify_all();
    }
    // Also reached through the wake pipe or a poll error; marking both streams ended keeps waiters
    // from sitting out their timeouts.
    std::lock_guard guard(lock_);
    reading_ = false;
    outEnded_ = errEnded_ = true;
    changed_.notify_all();
}

// Echoes before taking lock_, so a slow stderr does not hold up waiters. Both lists grow under one
// lock and so never disagree to a reader.
void ChildProcess::append(Stream stream, std::string text) {
    if (!options_.echoPrefix.empty()) {
        std::string echo = options_.echoPrefix + (stream == Stream::out ? " out: " : " err: ") + text + "\n";
        (void)!::write(STDERR_FILENO, echo.data(), echo.size());
    }
    std::lock_guard guard(lock_);
    (stream == Stream::out ? out_ : err_).push_back(text);
    all_.push_back(Captured{stream, std::move(text)});
    changed_.notify_all();
}

// Needs lock_ held. The index counts within the chosen stream: after out "a", err "b", out "c",
// the line "c" is 1 for Stream::out but 2 for Stream::any. Passing index + 1 as from resumes after
// a match.
std::optional<ChildProcess::Line> ChildProcess::findLocked(Stream stream,
                                                           const std::function<bool(const std::string&)>& matches,
                                                           size_t from) const {
    if (stream == Stream::any) {
        for (size_t i = from; i < all_.size(); ++i) {
            if (matches(all_[i].text)) return Line{all_[i].text, i, {}};
        }
        return std::nullopt;
    }
    const auto& lines = stream == Stream::out ? out_ : err_;
    for (size_t i = from; i < lines.size(); ++i) {
        if (matches(lines[i])) return Line{lines[i], i, {}};
    }
    return std::nullopt;
}

bool ChildProcess::endedLocked(Stream stream) const {
    switch (stream) {
        case Stream::out:
            return outEnded_;
        case Stream::err:
            return errEnded_;
        case Stream::any:
            return outEnded_ && errEnded_;
    }
    return true;
}

// The predicate runs with lock_ held, so it must not call back into methods that take it, such as
// lines(). Lines captured earlier count too, from position from onwards.
std::optional<ChildProcess::Line> ChildProcess::waitForLine(Stream stream,
                                                            const std::function<bool(const std::string&)>& matches,
                                                            Duration timeout, size_t from) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock guard(lock_);
    while (true) {
        if (auto found = findLocked(stream, matches, from)) return found;
        if (endedLocked(stream)) return std::nullopt;
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
            // One last look, because a line may have been added while the timed-out wait was
            // getting the lock back.
            return findLocked(stream, matches, from);
        }
    }
}

std::optional<ChildProcess::Line> ChildProcess::waitForLine(Stream stream, const std::regex& pattern, Duration timeout,
                                                            size_t from) {
    auto found = waitForLine(
        stream, [&](const std::string& line) { return std::regex_search(line, pattern); }, timeout, from);
    if (found) {
        // Matches again on the returned copy, since the submatches must refer to a string that is
        // still alive. Group 0 is the whole match: "port (\d+)" on "port 80" gives "port 80" and
        // "80".
        std::smatch match;
        std::regex_search(found->text, match, pattern);
        for (const auto& group : match) found->groups.push_back(group.str());
    }
    return found;
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
    std::lock_guard guard(lock_);
    if (stream == Stream::out) return out_;
    if (stream == Stream::err) return err_;
    std::vector<std::string> out;
    for (const auto& c : all_) out.push_back(c.text);
    return out;
}

size_t ChildProcess::lineCount(Stream stream) const {
    std::lock_guard guard(lock_);
    return stream == Stream::out ? out_.size() : stream == Stream::err ? err_.size() : all_.size();
}

std::string ChildProcess::transcript() const {
    std::lock_guard guard(lock_);
    std::string text;
    for (const auto& c : all_) text += (c.stream == Stream::out ? "out: " : "err: ") + c.text + "\n";
    return text;
}

// Life

bool ChildProcess::reap(bool block) {
    std::lock_guard guard(reapLock_);
    if (exitStatus_) return true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
        // Death by signal is reported the way shells do it: SIGKILL, number 9, becomes 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    if (r < 0) {
        exitStatus_ = -1;  // not our child any more (reaped elsewhere): treat as gone
        return true;
    }
    return false;
}

bool ChildProcess::running() { return !reap(false); }

bool ChildProcess::signal(int signal) {
    // A child that has exited but was not yet collected would still accept a signal, so it is
    // reaped first and reported as false.
    if (reap(false)) return false;
    return ::kill(pid_, signal) == 0;
}

// Checks at least once, so a zero timeout acts as a plain query. The deadline covers both the exit
// and the wait for remaining output; if only the latter runs out, the status is still returned.
std::optional<int> ChildProcess::waitForExit(Duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!reap(false)) {
        auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidFd_ >= 0) {
            pollfd p{pidFd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, Duration(5)));
        }
    }
    // The exit can be seen before the reader has taken the child's last output from the pipes.
    {
        std::unique_lock guard(lock_);
        changed_.wait_until(guard, deadline, [this] { return caughtUpLocked(); });
    }
    std::lock_guard guard(reapLock_);
    return exitStatus_;
}

// Needs lock_ held. End of file alone is not enough to wait for, since a grandchild may keep the
// pipes open after the child exits. An idle reader and no unread bytes in either pipe therefore
// also count as caught up.
bool ChildProcess::caughtUpLocked() const {
    if (outEnded_ && errEnded_) return true;
    if (reading_) return false;
    for (int fd : {outFd_, errFd_}) {
        int unread = 0;
        if (fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return false;
    }
    return true;
}

// Asks with SIGTERM and uses force only after the grace period. If the child had already exited,
// both steps do nothing and the stored status is returned.
int ChildProcess::stop(Duration grace) {
    if (signal(SIGTERM)) {
        if (auto status = waitForExit(grace)) return *status;
    }
    kill();
    std::lock_guard guard(reapLock_);
    return exitStatus_.value_or(-1);
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    {
        std::lock_guard guard(reapLock_);
        // Until the child is reaped its pid (and so its process group id) cannot be reused, so the
        // group signalled here is still the child's own.
        if (exitStatus_) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    // Called after the guard's scope ends because reap() takes reapLock_ itself. Blocking is fine
    // here as SIGKILL cannot be caught or ignored.
    reap(true);
}

// True only for a bare name that the PATH search turns into a path; names with a slash give false
// even if the file exists.
bool onPath(const std::string& program) {
    return program.find('/') == std::string::npos && resolveProgram(program).find('/') != std::string::npos;
}

}  // namespace pelix
