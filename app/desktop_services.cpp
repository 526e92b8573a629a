/*
 * Fills a DesktopServices with the Linux implementations and Qt's tray check; the power assertions
 * and the file manager also get a callback that writes their warnings to the log.
 */
#include "app/desktop_services.h"

#include "core/support/log.h"
#include "platform/linux/autostart_login_item.h"
#include "platform/linux/desktop/dbus_file_manager.h"
#include "platform/linux/desktop/dbus_power_assertions.h"
#include "platform/linux/desktop/dbus_user_notifications.h"
#include "platform/linux/desktop/x11_permissions.h"

#include <QSystemTrayIcon>

namespace pelix {

DesktopServices DesktopServices::system() {
    // Captures nothing, so it stays usable in the services long after this function has returned.
    auto warn = [](const std::string& message) { Log::warn(message); };
    DesktopServices services;
    services.power = std::make_shared<DBusPowerAssertions>(warn);
    services.loginItem = std::make_shared<AutostartLoginItem>();
    services.fileManager = std::make_shared<DBusFileManager>(warn);
    services.permissions = std::make_shared<X11Permissions>();
    services.notifications = std::make_shared<DBusUserNotifications>();
    services.systemTray = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    return services;
}

}  // namespace pelix
