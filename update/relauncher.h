#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelix {

// Starts the freshly installed program as a process of its own: a new session, an empty signal
// mask with every signal at its default action (this process blocks SIGINT and SIGTERM for its
// signal thread), no descriptors but standard input, output and error, the given arguments and
// the whole given environment.
//
// The new process counts as living when it has not ended within kSettle; one that ends sooner
// (a broken copy, a missing library) is reported as a failure, so the old process can stay. The
// wait runs on a thread of this object; its destructor waits for it.
class Relauncher {
public:
    static constexpr auto kSettle = std::chrono::seconds(3);

    ~Relauncher();

    // done runs on the waiting thread (or at once, for a process that cannot be started).
    void launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment,
                std::function<void(std::optional<std::string> error)> done);

private:
    std::mutex lock_;
    std::vector<std::thread> waiters_;
};

}  // namespace pelix
