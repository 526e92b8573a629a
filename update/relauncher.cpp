/*
 * Starts a program with posix_spawn, then watches it briefly from a separate thread to tell an
 * early end from a normal start. launch builds the argument and environment blocks, spawns the
 * child and hands its pid to a waiter thread kept in waiters_. That thread calls done with nothing
 * when it sees no early end, or with a text saying how the child ended. The destructor joins the
 * waiters, which never take lock_ themselves.
 */
#include "update/relauncher.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelix {

Relauncher::~Relauncher() {
    std::lock_guard guard(lock_);
    for (auto& waiter : waiters_) waiter.join();
}

void Relauncher::launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment,
                        std::function<void(std::optional<std::string>)> done) {
    std::vector<std::string> argvText{executable.string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argvText is complete, because a growing vector could move its
    // strings and leave them dangling; envText follows the same order.
    for (auto& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    int error = posix_spawn(&pid, argvText[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself. On this path done runs on the caller's thread
    // and no waiter is added.
    if (error != 0) {
        done(std::string(std::strerror(error)));
        return;
    }

    std::lock_guard guard(lock_);
    waiters_.emplace_back([pid, done = std::move(done)] {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        bool ended = false;
        if (pidfd >= 0) {
            // The pidfd turns readable when the child ends, so poll returns above 0 for an early
            // end and 0 after 3000 ms.
            pollfd entry{pidfd, POLLIN, 0};
            int ready;
            do {
                ready = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kSettle).count()));
            } while (ready < 0 && errno == EINTR);
            ended = ready > 0;
            ::close(pidfd);
        }
        int status = 0;
        if (!ended || ::waitpid(pid, &status, WNOHANG) != pid) {
            done(std::nullopt);
            return;
        }
        if (WIFSIGNALED(status)) {
            done("bản mới dừng ngay vì tín hiệu " + std::to_string(WTERMSIG(status)));
        } else {
            done("bản mới thoát ngay với mã " + std::to_string(WEXITSTATUS(status)));
        }
    });
}

}  // namespace pelix
