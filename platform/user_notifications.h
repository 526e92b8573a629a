#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelix {

// The desktop's user notifications. A request is shown at once; a later request with the same
// identifier replaces the earlier one on screen. Titles and bodies are plain text: an
// implementation whose desktop reads markup escapes them. Main thread; every answer and click
// arrives on the main thread.
class UserNotifications {
public:
    struct Request {
        std::string identifier;
        std::string title;
        std::string body;
        // Shown again in the file manager when the user clicks the notification.
        std::vector<std::filesystem::path> reveal;
    };

    virtual ~UserNotifications() = default;
    // Whether notifications can be shown at all; `answer` is called once, later, on the main
    // thread.
    virtual void requestPermission(std::function<void(bool granted)> answer) = 0;
    virtual void add(const Request& request) = 0;

    // The user clicked a shown notification: the reveal list of its request.
    std::function<void(const std::vector<std::filesystem::path>&)> onActivated;
};

}  // namespace pelix
