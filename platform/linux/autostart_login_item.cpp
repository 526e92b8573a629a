/*
 * Switches start at login on and off through a desktop entry in the user's autostart folder. The
 * file itself is the only record of the setting: it is read afresh on each query, written whole to
 * switch on and deleted to switch off. Changes that fail are thrown as runtime_error.
 */
#include "platform/linux/autostart_login_item.h"

#include "platform/file_io.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace pelix {

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

AutostartLoginItem::AutostartLoginItem()
    : entry_(paths::configHome() / "autostart" / "pelix-remote.desktop"),
      executable_(std::filesystem::read_symlink("/proc/self/exe", ignored_)) {}

// Escapes in two layers, and the order matters: first the quoting of an Exec argument, then the
// string escapes of the entry file, which double the backslashes just added. A "$" becomes "\$"
// and then "\\$"; one backslash ends up as four.
std::string AutostartLoginItem::execValue(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A single "%" would start a field code in Exec, so it is doubled.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string AutostartLoginItem::entryText(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pelix Remote\n"
           "Exec=" + execValue(executable) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// A missing or unreadable file counts as off; one without a disabling key counts as on. One
// disabling line is enough, whatever later lines say.
bool AutostartLoginItem::enabled() {
    std::ifstream in(entry_);
    if (!in) return false;
    bool inEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Keys count only inside this group, so those of an action group further down are
            // ignored.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

void AutostartLoginItem::setEnabled(bool on) {
    if (on) {
        std::error_code error;
        // The folder must exist before the write, which puts its temporary file beside the entry.
        std::filesystem::create_directories(entry_.parent_path(), error);
        if (error) throw std::runtime_error(error.message());
        if (!writeFileAtomically(entry_, entryText(executable_.string()), 0644)) {
            // EIO stands in when errno is 0, whose text would describe success.
            throw std::runtime_error(std::strerror(errno ? errno : EIO));
        }
        return;
    }
    std::error_code error;
    // Removing an entry that is not there sets no error, so switching off twice succeeds.
    std::filesystem::remove(entry_, error);
    if (error) throw std::runtime_error(error.message());
}

}  // namespace pelix
