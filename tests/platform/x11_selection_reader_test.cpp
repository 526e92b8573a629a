#include "platform/linux/x11_selection_reader.h"

#include "support/child_process.h"
#include "support/x_server.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace pelix {
namespace {

using namespace std::chrono_literals;

std::optional<X11SelectionReader::Content> readOnce(X11SelectionReader& reader, std::vector<std::string> targets,
                                                    std::chrono::milliseconds wait) {
    std::promise<std::optional<X11SelectionReader::Content>> result;
    reader.read(std::move(targets), wait, [&](std::optional<X11SelectionReader::Content> content) {
        result.set_value(std::move(content));
    });
    return result.get_future().get();
}

// Whether some client owns the clipboard within about 10 s.
bool waitForOwner(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
        for (int i = 0; atom && i < 1000 && !owned; ++i) {
            auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = reply && reply->owner != XCB_NONE;
            std::free(reply);
            if (!owned) std::this_thread::sleep_for(10ms);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return owned;
}

// A copied file list is read from its owner; an owner that never answers costs the reader its wait
// and gives nothing.
TEST(X11SelectionReader, ReadsWhatTheOwnerGivesAndGivesUpOnASilentOwner) {
    XServer x("640x480x24");
    auto reader = X11SelectionReader::open(x.display());
    ASSERT_TRUE(reader);
    EXPECT_FALSE(readOnce(*reader, {"text/uri-list"}, 200ms)) << "nobody owns the clipboard";

    const auto list = std::filesystem::temp_directory_path() / ("pelix-uri-list-" + std::to_string(::getpid()));
    std::ofstream(list) << "file:///tmp/a%20b.txt\r\n";
    ChildProcess::Options o;
    o.program = "sh";
    o.args = {"-c", "exec xclip -quiet -selection clipboard -t text/uri-list -i < \"$0\"", list.string()};
    o.env = {{"DISPLAY", x.display()}};
    ChildProcess owner(o);
    // Read only once xclip owns the clipboard: asked before, with no owner to name its targets, the
    // reader asks for each of ours, and xclip answers whichever it is asked with its list.
    ASSERT_TRUE(waitForOwner(x.display()));
    std::optional<X11SelectionReader::Content> content;
    for (int i = 0; i < 100 && !content; ++i) {
        content = readOnce(*reader, {"x-special/gnome-copied-files", "text/uri-list"}, 200ms);
    }
    std::filesystem::remove(list);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->target, "text/uri-list");
    EXPECT_EQ(content->bytes, "file:///tmp/a%20b.txt\r\n");

    // A client that takes the clipboard and never answers.
    xcb_connection_t* silent = xcb_connect(x.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(silent));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
    const xcb_window_t window = xcb_generate_id(silent);
    xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
    ASSERT_TRUE(atom);
    xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
    auto* owned = xcb_get_selection_owner_reply(silent, xcb_get_selection_owner(silent, atom->atom), nullptr);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->owner, window);
    std::free(owned);
    std::free(atom);
    EXPECT_FALSE(readOnce(*reader, {"text/uri-list"}, 300ms));
    xcb_disconnect(silent);
}

}  // namespace
}  // namespace pelix
