#include "platform/screen_capture.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <memory>
#include <vector>

namespace pelix {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

// The shared-memory segment the server writes each grab into. Created private to this user (0600)
// and marked for removal as soon as both sides are attached, so it never outlives the process.
struct Segment {
    xcb_connection_t* connection = nullptr;
    xcb_shm_seg_t seg = 0;
    uint8_t* memory = nullptr;
    size_t size = 0;

    ~Segment() {
        if (seg) xcb_shm_detach(connection, seg);
        if (memory) shmdt(memory);
    }
};

class X11ScreenCapture : public ScreenCapture {
public:
    X11ScreenCapture(xcb_connection_t* connection, xcb_screen_t* screen)
        : connection_(connection, xcb_disconnect), screen_(screen) {}

    bool setUp(std::string& error) {
        xcb_connection_t* c = connection_.get();
        auto shm = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (!shm) {
            error = "màn hình X không có bộ nhớ dùng chung (MIT-SHM)";
            return false;
        }
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
        if (!damage || !damage->present) {
            error = "màn hình X không báo thay đổi (DAMAGE)";
            return false;
        }
        damageEventBase_ = damage->first_event;
        // DAMAGE builds on XFixes regions; both versions must be announced before use.
        reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);

        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr && randr->present) {
            hasRandr_ = true;
            randrEventBase_ = randr->first_event;
            reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
            xcb_randr_select_input(c, screen_->root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        xcb_flush(c);
        readBounds();
        if (xcb_connection_has_error(c)) {
            error = "mất kết nối với màn hình X";
            return false;
        }
        return true;
    }

    DisplayRect bounds() const override { return bounds_; }
    int eventFd() const override { return xcb_get_file_descriptor(connection_.get()); }

    Events processEvents() override {
        Events events;
        xcb_connection_t* c = connection_.get();
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            auto event = reply(raw);
            uint8_t type = event->response_type & 0x7F;
            // Errors (type 0) of requests nobody checks are dropped: none of them is fatal here.
            if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
                events.damaged = true;
            } else if (hasRandr_ && (type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                     type == randrEventBase_ + XCB_RANDR_NOTIFY)) {
                events.displayChanged = true;
            }
        }
        if (xcb_connection_has_error(c)) {
            events.lost = true;
            return events;
        }
        if (events.displayChanged) {
            DisplayRect before = bounds_;
            readBounds();
            events.displayChanged = bounds_ != before;
            // A new layout shows new content everywhere.
            events.damaged = true;
        }
        return events;
    }

    bool refreshBounds() override {
        DisplayRect before = bounds_;
        readBounds();
        return bounds_ != before;
    }

    bool grab(GrabbedImage& image, std::string& error) override {
        xcb_connection_t* c = connection_.get();
        size_t need = static_cast<size_t>(bounds_.width) * static_cast<size_t>(bounds_.height) * 4;
        if (need == 0) {
            error = "màn hình không có kích thước";
            return false;
        }
        if (!segment_ || segment_->size < need) {
            segment_.reset();
            if (!makeSegment(need, error)) return false;
        }
        // Damage seen until now is covered by this grab; whatever changes from here on reports anew.
        xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        xcb_generic_error_t* rawError = nullptr;
        auto answer = reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, screen_->root, static_cast<int16_t>(bounds_.x), static_cast<int16_t>(bounds_.y),
                              static_cast<uint16_t>(bounds_.width), static_cast<uint16_t>(bounds_.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->seg, 0),
            &rawError));
        if (rawError) {
            error = "lỗi X " + std::to_string(rawError->error_code) + " khi chụp màn hình";
            std::free(rawError);
            return false;
        }
        if (!answer) {
            error = "mất kết nối với màn hình X";
            return false;
        }
        if (answer->depth != 24 && answer->depth != 32) {
            error = "độ sâu màu " + std::to_string(answer->depth) + " không được hỗ trợ";
            return false;
        }
        image.pixels = segment_->memory;
        image.stride = bounds_.width * 4;
        image.width = bounds_.width;
        image.height = bounds_.height;
        return true;
    }

private:
    bool makeSegment(size_t size, std::string& error) {
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            error = "không tạo được bộ nhớ dùng chung";
            return false;
        }
        void* memory = shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            error = "không gắn được bộ nhớ dùng chung";
            return false;
        }
        auto segment = std::make_unique<Segment>();
        segment->connection = connection_.get();
        segment->memory = static_cast<uint8_t*>(memory);
        segment->size = size;
        xcb_shm_seg_t seg = xcb_generate_id(connection_.get());
        xcb_generic_error_t* attachError =
            xcb_request_check(connection_.get(), xcb_shm_attach_checked(connection_.get(), seg, id, 0));
        // Both sides are attached (or the server refused): the segment can go at once, and goes away
        // for good when the last one detaches.
        shmctl(id, IPC_RMID, nullptr);
        if (attachError) {
            std::free(attachError);
            error = "màn hình X không gắn được bộ nhớ dùng chung (màn hình ở máy khác?)";
            return false;
        }
        segment->seg = seg;
        segment_ = std::move(segment);
        return true;
    }

    // The primary output's CRTC, else the first active CRTC, else the whole root window.
    void readBounds() {
        xcb_connection_t* c = connection_.get();
        DisplayRect root{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
        auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen_->root), nullptr));
        if (geometry) root = DisplayRect{0, 0, geometry->width, geometry->height};
        bounds_ = root;
        if (!hasRandr_) return;

        auto crtcRect = [&](xcb_randr_crtc_t crtc, xcb_timestamp_t stamp) -> std::optional<DisplayRect> {
            if (crtc == XCB_NONE) return std::nullopt;
            auto info = reply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, stamp), nullptr));
            if (!info || info->mode == XCB_NONE || info->width == 0 || info->height == 0) return std::nullopt;
            DisplayRect r{info->x, info->y, info->width, info->height};
            // Only what lies on the root window can be grabbed.
            if (r.x < 0 || r.y < 0 || r.x + r.width > root.width || r.y + r.height > root.height) return std::nullopt;
            return r;
        };

        auto resources = reply(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, screen_->root), nullptr));
        if (!resources) return;
        xcb_timestamp_t stamp = resources->config_timestamp;
        auto primary = reply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, screen_->root),
                                                                nullptr));
        if (primary && primary->output != XCB_NONE) {
            auto output = reply(xcb_randr_get_output_info_reply(
                c, xcb_randr_get_output_info(c, primary->output, stamp), nullptr));
            if (output) {
                if (auto r = crtcRect(output->crtc, stamp)) {
                    bounds_ = *r;
                    return;
                }
            }
        }
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
        int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
        for (int i = 0; i < count; ++i) {
            if (auto r = crtcRect(crtcs[i], stamp)) {
                bounds_ = *r;
                return;
            }
        }
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_screen_t* screen_;
    xcb_damage_damage_t damage_ = 0;
    uint8_t damageEventBase_ = 0;
    bool hasRandr_ = false;
    uint8_t randrEventBase_ = 0;
    DisplayRect bounds_;
    std::unique_ptr<Segment> segment_;
};

}  // namespace

std::unique_ptr<ScreenCapture> ScreenCapture::open(const char* display, std::string& error) {
    const char* name = display ? display : std::getenv("DISPLAY");
    if (!name || !*name) {
        error = "không có màn hình X (DISPLAY)";
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        error = std::string("không kết nối được màn hình X ") + name;
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        error = "không thấy màn hình nào";
        return nullptr;
    }
    auto capture = std::make_unique<X11ScreenCapture>(connection, it.data);
    if (!capture->setUp(error)) return nullptr;
    return capture;
}

}  // namespace pelix
