#pragma once

#include "platform/file_manager.h"
#include "platform/login_item.h"
#include "platform/permissions.h"
#include "platform/power_assertions.h"
#include "platform/user_notifications.h"

#include <functional>
#include <memory>

namespace pelix {

// What the application shell asks of the desktop around it. Tests hand in doubles.
struct DesktopServices {
    std::shared_ptr<PowerAssertions> power;
    std::shared_ptr<LoginItem> loginItem;
    std::shared_ptr<FileManager> fileManager;
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<UserNotifications> notifications;
    // Whether a tray host shows the tray item now; asked again each time, since a panel can come
    // and go. Without one (or without this) the main window stands in for the tray item.
    std::function<bool()> systemTray;

    // This desktop's own: D-Bus, the XDG autostart folder and the X display. Failures of the
    // desktop's services go to the log once each. Needs the Qt application object.
    static DesktopServices system();
};

}  // namespace pelix
