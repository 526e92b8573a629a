#pragma once

#include "platform/login_item.h"

#include <filesystem>
#include <string>

namespace pelix {

// Start at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/pelix-remote.desktop
// (default ~/.config), whose Exec names the program alone. On means the entry exists and is not
// switched off (Hidden=true, or X-GNOME-Autostart-enabled=false, as desktop settings write it).
// Main thread.
class AutostartLoginItem : public LoginItem {
public:
    // The entry of the user's configuration folder, starting this process's own program.
    AutostartLoginItem();
    AutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable)
        : entry_(std::move(entry)), executable_(std::move(executable)) {}

    bool enabled() override;
    void setEnabled(bool on) override;

    const std::filesystem::path& entry() const { return entry_; }

    // The entry's text for a program.
    static std::string entryText(const std::string& executable);
    // One Exec argument: always quoted, with `"`, backquote, `$` and `\` escaped inside the quotes
    // and `%` doubled; then escaped as a key-file string value (`\` doubled, line breaks and tabs as
    // `\n`, `\t`, `\r`).
    static std::string execValue(const std::string& argument);

private:
    std::error_code ignored_;  // no /proc: an empty program, which the entry still names
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

}  // namespace pelix
