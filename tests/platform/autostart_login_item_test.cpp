// The autostart entry read back the way desktops read it: GLib's key-file parser, then the Exec
// line's field codes and quoting.
#include "platform/linux/autostart_login_item.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace pelix {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes that run at the same time apart. Tests within
// one process reuse the same path, so the destructor has to remove the whole tree: a leftover
// entry would make the next test start out enabled.
struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("pelix-autostart-" + std::to_string(::getpid()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};

// The program an autostart entry runs, or a text saying what went wrong.
std::vector<std::string> execOf(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
        std::string why = error->message;
        g_error_free(error);
        g_key_file_free(file);
        return {"unreadable: " + why};
    }
    // The first of two layers of escaping: this call undoes the key file's own escapes, such as a
    // doubled backslash, and the shell parser below undoes the quoting.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    if (!exec) return {"no Exec"};
    // Field codes: only "%%" may appear, meaning "%".
    std::string line;
    // On "%%" the first sign is skipped and the second copied, so "100%%" comes back as "100%".
    for (const char* c = exec; *c; ++c) {
        if (c[0] == '%' && c[1] == '%') ++c;
        line += *c;
    }
    g_free(exec);
    gint argc = 0;
    gchar** argv = nullptr;
    // `error` is still null here, as GLib requires, because the load above succeeded.
    if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) {
        std::string why = error->message;
        g_error_free(error);
        return {"unparsable: " + why};
    }
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    return args;
}

TEST(AutostartLoginItem, ExecReadsBackAsExactlyTheProgram) {
    TempFolder temp;
    const fs::path entry = temp.path / "autostart" / "pelix-remote.desktop";
    // Each path holds characters that a layer of the entry treats as special. In the last one,
    // "\\n" is a backslash followed by the letter n, which must not come back as a line break.
    const std::vector<std::string> programs = {
        "/opt/Pelix Remote.app/bin/pelix-remote",
        "/home/a\"b/Pelix Remote.app/bin/pelix-remote",
        "/home/$HOME/bin/pelix-remote",
        "/home/100%/bin/pelix-remote",
        "/home/`id`/bin/pelix-remote",
        "/home/back\\slash/bin/pelix-remote",
        "/home/x \" $ % ` \\ 'y'; \\n/\t tab/bin/pelix-remote",
    };
    for (const auto& program : programs) {
        AutostartLoginItem item(entry, program);
        item.setEnabled(true);
        // Comparing with a list of one also catches a space left unquoted, which would split the
        // path into several arguments.
        EXPECT_EQ(execOf(entry), std::vector<std::string>{program}) << program;
        EXPECT_TRUE(item.enabled());
    }
}

TEST(AutostartLoginItem, OnMeansPresentAndNotSwitchedOff) {
    TempFolder temp;
    const fs::path entry = temp.path / "autostart" / "pelix-remote.desktop";
    AutostartLoginItem item(entry, "/opt/pelix-remote");
    EXPECT_FALSE(item.enabled());
    item.setEnabled(false);  // nothing to remove: no error
    item.setEnabled(true);
    EXPECT_TRUE(item.enabled());

    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // Opening the stream truncates the file, so each pass tests one switch-off key alone.
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/opt/pelix-remote\n" << off << "\n";
        EXPECT_FALSE(item.enabled()) << off;
    }
    // The entry on disk still says it is switched off, so enabling has to replace that and not
    // merely find the file present.
    item.setEnabled(true);
    EXPECT_TRUE(item.enabled());
    item.setEnabled(false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(item.enabled());
}

TEST(AutostartLoginItem, AFolderThatCannotBeMadeIsReported) {
    TempFolder temp;
    std::ofstream(temp.path / "autostart") << "a file where the folder should be";
    AutostartLoginItem item(temp.path / "autostart" / "pelix-remote.desktop", "/opt/pelix-remote");
    EXPECT_THROW(item.setEnabled(true), std::runtime_error);
    EXPECT_FALSE(item.enabled());
}

}  // namespace
}  // namespace pelix
