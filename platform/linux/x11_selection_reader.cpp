/*
 * Fetches the clipboard's content by the X selection protocol, blocking a queue's thread instead
 * of the caller. Each posted read first asks the owner which targets it offers, then converts the
 * wanted ones in the caller's order until one yields 8-bit data. Every conversion goes through the
 * same window and property, so they must run one after another, which the queue ensures.
 */
#include "platform/linux/x11_selection_reader.h"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pelix {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

// Owns the connection and the names used on it; closing it also makes the server destroy the
// window.
struct X11SelectionReader::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = 0;
    xcb_atom_t property = 0;
    xcb_atom_t incr = 0;
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    // Creates the atom if the server lacks it, so none comes back only when the request fails.
    // Each call is a round trip.
    xcb_atom_t atom(const std::string& name) const {
        Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr),
            &std::free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }
};

std::unique_ptr<X11SelectionReader> X11SelectionReader::open(const std::string& display) {
    auto connection = std::make_unique<Connection>();
    connection->c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    // Returning early is enough to clean up: the destructor of `connection` disconnects.
    if (!connection->c || xcb_connection_has_error(connection->c)) return nullptr;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection->c)).data;
    if (!screen) return nullptr;
    connection->window = xcb_generate_id(connection->c);
    // An unmapped window of its own receives the selection's answers.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The event mask need not name selection answers: the owner sends those with an empty mask,
    // which delivers them to the window's creator.
    xcb_create_window(connection->c, XCB_COPY_FROM_PARENT, connection->window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    connection->clipboard = connection->atom("CLIPBOARD");
    connection->property = connection->atom("PLXR_SELECTION");
    connection->incr = connection->atom("INCR");
    xcb_flush(connection->c);
    return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(std::move(connection)));
}

X11SelectionReader::X11SelectionReader(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Stops the queue while `connection_` still exists, since posted reads reach it through `this`.
X11SelectionReader::~X11SelectionReader() { queue_.stop(); }

void X11SelectionReader::read(std::vector<std::string> targets, std::chrono::milliseconds wait, Done done) {
    queue_.post([this, targets = std::move(targets), wait, done = std::move(done)] { done(readNow(targets, wait)); });
}

// One conversion of the selection to `target`: the property the owner wrote (type, format and
// bytes), none when it refused the target, and `timedOut` when it did not answer in time.
std::optional<X11SelectionReader::Converted> X11SelectionReader::convert(xcb_atom_t target, Clock::time_point deadline,
                                                                         bool& timedOut) {
    xcb_connection_t* c = connection_->c;
    xcb_convert_selection(c, connection_->window, connection_->clipboard, target, connection_->property,
                          XCB_CURRENT_TIME);
    // xcb buffers requests; unsent, this one would leave the loop below waiting for an answer
    // nobody was asked for.
    xcb_flush(c);
    // Wait for the owner's answer, handling nothing else.
    std::optional<xcb_atom_t> answered;
    // Events are drained before each poll because xcb may already have read them into its own
    // queue, where the descriptor no longer shows them.
    while (!answered) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
                auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                // A refusal arrives as property none, which still sets `answered`; an empty
                // optional means no answer yet.
                if (notify->requestor == connection_->window && notify->target == target) answered = notify->property;
            }
            std::free(event);
            if (answered) break;
        }
        if (answered) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || xcb_connection_has_error(c)) {
            // A lost connection is reported as a timeout too, so that the caller stops instead of
            // trying further targets.
            timedOut = true;
            return std::nullopt;
        }
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
    }
    if (*answered == XCB_ATOM_NONE) return std::nullopt;
    // Reads and deletes the property, leaving it clear for the next conversion. The length is
    // counted in 4-byte units: 4194304 of them make 16 MiB.
    Reply<xcb_get_property_reply_t> property(
        xcb_get_property_reply(c, xcb_get_property(c, 1, connection_->window, connection_->property,
                                                   XCB_GET_PROPERTY_TYPE_ANY, 0, 16 * 1024 * 1024 / 4),
                               nullptr),
        &std::free);
    if (!property || property->type == connection_->incr) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(property.get()));
    // Already in bytes, whatever the format.
    const int length = xcb_get_property_value_length(property.get());
    return Converted{property->type, property->format, std::string(data, data + std::max(0, length))};
}

std::optional<X11SelectionReader::Content> X11SelectionReader::readNow(const std::vector<std::string>& targets,
                                                                       std::chrono::milliseconds wait) {
    if (xcb_connection_has_error(connection_->c)) return std::nullopt;
    // One deadline covers all conversions: with a wait of 500 ms, an owner that takes 300 ms to
    // list its targets leaves 200 ms for the rest.
    const auto deadline = Clock::now() + wait;
    bool timedOut = false;
    // The owner's list of targets decides which of ours to ask for; without one, each is asked.
    std::vector<std::pair<std::string, xcb_atom_t>> wanted;
    for (const std::string& name : targets) wanted.emplace_back(name, connection_->atom(name));
    const auto offered = convert(connection_->atom("TARGETS"), deadline, timedOut);
    if (timedOut) return std::nullopt;
    if (offered && offered->format == 32) {
        // Format 32 is 4 bytes per atom on the wire, so 12 bytes give 3 atoms. They are copied out
        // because the string's bytes need not be aligned for atoms.
        std::vector<xcb_atom_t> atoms(offered->bytes.size() / 4);
        std::memcpy(atoms.data(), offered->bytes.data(), atoms.size() * 4);
        // Erasing keeps the order of `wanted`, so the caller's preference decides, not the
        // owner's.
        std::erase_if(wanted, [&](const auto& w) { return std::find(atoms.begin(), atoms.end(), w.second) == atoms.end(); });
    }
    for (const auto& [name, atom] : wanted) {
        if (atom == XCB_ATOM_NONE) continue;
        const auto converted = convert(atom, deadline, timedOut);
        if (timedOut) return std::nullopt;
        // A refused target or one of another format falls through to the next; an empty 8-bit
        // property counts as found.
        if (converted && converted->format == 8) return Content{name, converted->bytes};
    }
    return std::nullopt;
}

}  // namespace pelix
