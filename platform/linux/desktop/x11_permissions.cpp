/*
 * Finds out what the X server allows by trying it: a shared memory attach for capture, a query for
 * XTEST for input. Each check opens a connection that closes on return, and stores only success,
 * so a refusal is looked at afresh on the next call.
 */
#include "platform/linux/desktop/x11_permissions.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

namespace pelix {

namespace {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

Connection connectToDisplay() {
    Connection c(xcb_connect(nullptr, nullptr));
    // xcb_connect reports failure through the connection's error state, and even a failed
    // connection must be disconnected, which reset() does through the deleter.
    if (c && xcb_connection_has_error(c.get())) c.reset();
    return c;
}

// A private segment, removed again when this goes out of scope.
struct Segment {
    // One small segment is enough for the test; mode 0600 limits it to this user. A failed shmget
    // leaves -1, which the destructor skips.
    int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ~Segment() {
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
};

}  // namespace

std::shared_ptr<void> X11Permissions::openDisplay() { return connectToDisplay(); }

bool X11Permissions::screenCapture() {
    if (screenGranted_) return true;
    Connection c = connectToDisplay();
    if (!c) return false;
    // The reply belongs to the connection's cache, so it must not be freed here.
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c.get(), &xcb_shm_id);
    if (!shm || !shm->present) return false;
    Segment segment;
    if (segment.id < 0) return false;
    // The server must be able to reach our segments: not so across IPC namespaces or for a remote
    // display.
    const xcb_shm_seg_t seg = xcb_generate_id(c.get());
    // Waits for the server's verdict: null means the attach worked, otherwise the error is ours to
    // free.
    xcb_generic_error_t* error = xcb_request_check(c.get(), xcb_shm_attach_checked(c.get(), seg, segment.id, 0));
    if (error) {
        std::free(error);
        return false;
    }
    xcb_shm_detach(c.get(), seg);
    xcb_flush(c.get());
    screenGranted_ = true;
    return true;
}

bool X11Permissions::accessibility() {
    if (inputGranted_) return true;
    Connection c = connectToDisplay();
    if (!c) return false;
    const xcb_query_extension_reply_t* test = xcb_get_extension_data(c.get(), &xcb_test_id);
    inputGranted_ = test && test->present;
    return inputGranted_;
}

}  // namespace pelix
