/*
 * Reads the clipboard through X11SelectionReader on an X server started for each test, against
 * three kinds of owner: TestOwner, which logs what it is asked for, the xclip program, and a
 * client that never answers. The order matters: an owner takes the clipboard, the test confirms
 * this with the server, and only then does it read. readOnce turns the reader's callback into a
 * return value, so the tests run straight through while TestOwner answers on its own thread.
 */
#include "platform/linux/x11_selection_reader.h"

#include "support/child_process.h"
#include "support/x_server.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace pelix {
namespace {

using namespace std::chrono_literals;

// Blocks until the reader calls back, with content or with nothing. The callback refers to the
// local promise, so this function must not return before it has run, and it may run only once,
// since a second set_value throws.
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
    // xcb_connect reports failure through the connection's error state, not a null pointer, and
    // even a failed connection must be released with xcb_disconnect.
    if (!xcb_connection_has_error(c)) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
        // 1000 tries with 10 ms between them make the 10 s. Without the atom the loop is skipped
        // and the result is false.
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

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    // The 0 is only_if_exists: an atom nobody has used yet is created, as the filler targets need.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// A clipboard owner of the test's own on a thread: names `listed` (after TARGETS) as its targets,
// answers every target in `answers` with its bytes, whether listed or not, and records what it
// was asked for.
class TestOwner {
public:
    TestOwner(const std::string& display, const std::vector<std::string>& listed, std::map<std::string, std::string> answers)
        : c_(xcb_connect(display.c_str(), nullptr)), answers_(std::move(answers)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        // A selection is owned by a window, so this one exists only for that and is never mapped.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          screen->root_visual, 0, nullptr);
        targets_ = intern(c_, "TARGETS");
        offered_ = {targets_};
        for (const auto& name : listed) offered_.push_back(intern(c_, name));
        xcb_set_selection_owner(c_, window_, intern(c_, "CLIPBOARD"), XCB_CURRENT_TIME);
        // Requests wait in xcb's buffer until flushed, and waiting for events does not send them:
        // without this the server might not learn of the new owner.
        xcb_flush(c_);
        // Started last, when the fields that `serve` uses are set.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses the connection, so it has to end before the disconnect. It notices `stop_`
    // after at most one 20 ms poll, once it has dealt with the events at hand.
    ~TestOwner() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }
    std::vector<std::string> asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, 20);
            // Drains the queue before polling again: waiting for a reply in `answer` can pull
            // further events off the socket into xcb's own queue, where poll would not see them.
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                // The top bit marks events sent by another client, so it is masked off before the
                // type is compared.
                if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
                    answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                }
                std::free(event);
            }
        }
    }
    void answer(const xcb_selection_request_event_t& request) {
        auto* reply = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, request.target), nullptr);
        const std::string name = reply ? std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply)) : "";
        std::free(reply);
        {
            std::lock_guard guard(lock_);
            // Recorded before the answer is chosen, so refused targets show up in the log too.
            asked_.push_back(name);
        }
        xcb_atom_t property = request.property;
        if (request.target == targets_) {
            // Format 32 makes the length a count of atoms, not of bytes.
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<uint32_t>(offered_.size()), offered_.data());
        } else if (auto it = answers_.find(name); it != answers_.end()) {
            // Format 8 makes the length a count of bytes, and the property's type is the target
            // itself.
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                                static_cast<uint32_t>(it->second.size()), it->second.data());
        } else {
            // A notice without a property tells the requestor that the conversion was refused.
            property = XCB_ATOM_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        // Sent after the property is written, on the same connection, so the data is there when
        // the requestor hears of it. With an empty event mask the event goes to the client that
        // created the requestor's window.
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> offered_;
    // Filled before the thread starts and only read afterwards, so it needs no lock.
    std::map<std::string, std::string> answers_;
    std::mutex lock_;
    // Guarded by `lock_`: written on the serving thread, read by the test.
    std::vector<std::string> asked_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// The owner's list of targets (32-bit atoms) is read whole and nothing past it: a target it lists
// last is asked for, one it does not list never is, though it would answer.
TEST(X11SelectionReader, AsksOnlyForTheTargetsTheOwnerLists) {
    XServer x("640x480x24");
    auto reader = X11SelectionReader::open(x.display());
    ASSERT_TRUE(reader);
    std::vector<std::string> listed;
    for (int i = 0; i < 40; ++i) listed.push_back("application/x-filler-" + std::to_string(i));
    // The last of 42 atoms: TARGETS, 40 fillers, then this one. At 4 bytes each the list takes 168
    // bytes, so a reader that stopped early would miss it.
    listed.push_back("text/uri-list");
    TestOwner owner(x.display(), listed,
                    {{"text/uri-list", "file:///tmp/a\r\n"}, {"x-special/gnome-copied-files", "copy\nfile:///tmp/b"}});
    ASSERT_TRUE(waitForOwner(x.display()));

    // The reader's first choice is one the owner would answer but does not list, so it must be
    // passed over.
    const auto content = readOnce(*reader, {"x-special/gnome-copied-files", "text/uri-list"}, 5s);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->target, "text/uri-list");
    EXPECT_EQ(content->bytes, "file:///tmp/a\r\n");
    EXPECT_EQ(owner.asked(), (std::vector<std::string>{"TARGETS", "text/uri-list"}));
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
    // The shell takes the argument after the script as $0, so the path never becomes part of the
    // script's text. `exec` puts xclip in the shell's place, and -quiet keeps it in the
    // foreground, so the child process is xclip itself.
    o.args = {"-c", "exec xclip -quiet -selection clipboard -t text/uri-list -i < \"$0\"", list.string()};
    o.env = {{"DISPLAY", x.display()}};
    ChildProcess owner(o);
    // Read only once xclip owns the clipboard: asked before, with no owner to name its targets, the
    // reader asks for each of ours, and xclip answers whichever it is asked with its list.
    ASSERT_TRUE(waitForOwner(x.display()));
    std::optional<X11SelectionReader::Content> content;
    // Repeats a read that came back empty, up to 100 times at 200 ms each, to allow for a slow
    // owner.
    for (int i = 0; i < 100 && !content; ++i) {
        content = readOnce(*reader, {"x-special/gnome-copied-files", "text/uri-list"}, 200ms);
    }
    // Removed before the assertion, so that a failed read leaves no file behind.
    std::filesystem::remove(list);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->target, "text/uri-list");
    // The reader hands over the owner's bytes as they are: "%20" and the line end are still there.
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
    // Waiting for this reply also sends the buffered requests and shows that the server has moved
    // the clipboard from xclip to this window.
    auto* owned = xcb_get_selection_owner_reply(silent, xcb_get_selection_owner(silent, atom->atom), nullptr);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->owner, window);
    std::free(owned);
    std::free(atom);
    EXPECT_FALSE(readOnce(*reader, {"text/uri-list"}, 300ms));
    // Kept open until the read is over: closing the connection destroys the window, and the
    // clipboard would then have no owner instead of a silent one.
    xcb_disconnect(silent);
}

}  // namespace
}  // namespace pelix
