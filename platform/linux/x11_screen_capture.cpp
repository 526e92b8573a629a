#include "platform/screen_capture.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
        damageId_ = xcb_generate_id(c);
        // Each report is a rectangle that adds to the damage since the last subtraction, which says
        // whether it touches the captured area; what to grab is the damage region itself, taken
        // into `repaired_` as it is subtracted.
        xcb_damage_create(c, damageId_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
        repaired_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, repaired_, 0, nullptr);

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
        // A server that cannot attach our memory (another machine, another IPC namespace, a refusal)
        // is known now, not at the first grab.
        const size_t frameBytes = static_cast<size_t>(bounds_.width) * static_cast<size_t>(bounds_.height) * 4;
        return makeSegment(std::max<size_t>(2 * frameBytes, 4096), error);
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
                // Damage reported before the server ran the last subtraction is in what that grab
                // took; reading it only now must not make another grab.
                if (static_cast<int32_t>(event->full_sequence - subtractedAt_) < 0) continue;
                const xcb_rectangle_t& area = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get())->area;
                DisplayRect clipped = intersection(DisplayRect{area.x, area.y, area.width, area.height}, bounds_);
                if (clipped.width > 0 && clipped.height > 0) events.damaged = true;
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
            wholeNext_ = true;
            events.damaged = true;
        }
        return events;
    }

    bool refreshBounds() override {
        DisplayRect before = bounds_;
        readBounds();
        wholeNext_ = true;
        return bounds_ != before;
    }

    bool grab(GrabbedImage& image, std::string& error) override {
        xcb_connection_t* c = connection_.get();
        const size_t frameBytes = static_cast<size_t>(bounds_.width) * static_cast<size_t>(bounds_.height) * 4;
        if (frameBytes == 0) {
            error = "màn hình không có kích thước";
            return false;
        }
        bool whole = wholeNext_ || frameBounds_ != bounds_;
        // Damage seen until now is covered by this grab; whatever changes from here on reports anew.
        xcb_void_cookie_t subtracted = xcb_damage_subtract(c, damageId_, XCB_NONE, whole ? XCB_NONE : repaired_);
        subtractedAt_ = subtracted.sequence;
        std::vector<DisplayRect> rects;
        if (!whole) {
            auto region = reply(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, repaired_), nullptr));
            if (!region) {
                error = "mất kết nối với màn hình X";
                return false;
            }
            rects = damagedParts(xcb_xfixes_fetch_region_rectangles(region.get()),
                                 xcb_xfixes_fetch_region_rectangles_length(region.get()));
        }
        // Rectangles covering much of the area cost more requests and copies than one grab of all.
        size_t rectBytes = 0;
        for (const DisplayRect& r : rects) rectBytes += static_cast<size_t>(r.width) * static_cast<size_t>(r.height);
        rectBytes *= 4;
        whole = whole || rectBytes > frameBytes / 2;
        if (!whole && rects.empty()) {
            fillImage(image, false, {});
            return true;
        }
        // The kept image, then room for the rectangles, which the server writes with rows of their own width.
        if (!segment_ || segment_->size < 2 * frameBytes) {
            segment_.reset();
            frameBounds_ = {};
            if (!makeSegment(2 * frameBytes, error)) return false;
        }
        // Until this grab has succeeded, the kept image is not to be trusted.
        wholeNext_ = true;
        if (whole) {
            rects = {DisplayRect{0, 0, bounds_.width, bounds_.height}};
        }
        std::vector<xcb_shm_get_image_cookie_t> cookies;
        cookies.reserve(rects.size());
        size_t offset = whole ? 0 : frameBytes;
        for (const DisplayRect& r : rects) {
            cookies.push_back(xcb_shm_get_image(c, screen_->root, static_cast<int16_t>(bounds_.x + r.x),
                                                static_cast<int16_t>(bounds_.y + r.y), static_cast<uint16_t>(r.width),
                                                static_cast<uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                segment_->seg, static_cast<uint32_t>(offset)));
            offset += static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 4;
        }
        // Every reply is read, also after an error, so that none is left in the connection.
        bool ok = true;
        for (xcb_shm_get_image_cookie_t cookie : cookies) {
            xcb_generic_error_t* rawError = nullptr;
            auto answer = reply(xcb_shm_get_image_reply(c, cookie, &rawError));
            if (!ok) {
                std::free(rawError);
                continue;
            }
            if (rawError) {
                error = "lỗi X " + std::to_string(rawError->error_code) + " khi chụp màn hình";
                std::free(rawError);
                ok = false;
            } else if (!answer) {
                error = "mất kết nối với màn hình X";
                ok = false;
            } else if (answer->depth != 24 && answer->depth != 32) {
                error = "độ sâu màu " + std::to_string(answer->depth) + " không được hỗ trợ";
                ok = false;
            }
        }
        if (!ok) return false;
        if (!whole) {
            const size_t stride = static_cast<size_t>(bounds_.width) * 4;
            const uint8_t* from = segment_->memory + frameBytes;
            for (const DisplayRect& r : rects) {
                const size_t rowBytes = static_cast<size_t>(r.width) * 4;
                uint8_t* to = segment_->memory + static_cast<size_t>(r.y) * stride + static_cast<size_t>(r.x) * 4;
                for (int row = 0; row < r.height; ++row, from += rowBytes, to += stride) {
                    std::memcpy(to, from, rowBytes);
                }
            }
        }
        wholeNext_ = false;
        frameBounds_ = bounds_;
        fillImage(image, whole, whole ? std::vector<DisplayRect>{} : std::move(rects));
        return true;
    }

private:
    static constexpr size_t kMaxDamageRects = 32;

    // The parts of the damage region (root-window pixels) that lie in the captured area, relative
    // to it, with rectangles that touch or overlap joined where their bounding box adds no pixels.
    std::vector<DisplayRect> damagedParts(const xcb_rectangle_t* region, int count) const {
        std::vector<DisplayRect> rects;
        for (int i = 0; i < count; ++i) {
            DisplayRect clipped = intersection({region[i].x, region[i].y, region[i].width, region[i].height}, bounds_);
            if (clipped.width <= 0 || clipped.height <= 0) continue;
            rects.push_back({clipped.x - bounds_.x, clipped.y - bounds_.y, clipped.width, clipped.height});
        }
        // Many small parts (text drawn glyph by glyph) would make as many requests: past a handful
        // they become their bounding box. Far past it, before the joining below, whose passes grow
        // with the cube of their number.
        if (rects.size() > 8 * kMaxDamageRects) return {boundingBox(rects)};
        auto area = [](const DisplayRect& r) { return int64_t(r.width) * r.height; };
        for (bool joined = true; joined;) {
            joined = false;
            for (size_t i = 0; i < rects.size() && !joined; ++i) {
                for (size_t j = i + 1; j < rects.size() && !joined; ++j) {
                    DisplayRect box = boundingBox({rects[i], rects[j]});
                    DisplayRect common = intersection(rects[i], rects[j]);
                    int64_t shared = common.width > 0 && common.height > 0 ? area(common) : 0;
                    if (area(box) <= area(rects[i]) + area(rects[j]) - shared) {
                        rects[i] = box;
                        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                        joined = true;
                    }
                }
            }
        }
        if (rects.size() > kMaxDamageRects) rects = {boundingBox(rects)};
        return rects;
    }

    static DisplayRect intersection(const DisplayRect& a, const DisplayRect& b) {
        int x0 = std::max(a.x, b.x);
        int y0 = std::max(a.y, b.y);
        int x1 = std::min(a.x + a.width, b.x + b.width);
        int y1 = std::min(a.y + a.height, b.y + b.height);
        return {x0, y0, x1 - x0, y1 - y0};
    }

    static DisplayRect boundingBox(const std::vector<DisplayRect>& rects) {
        int x0 = rects.front().x, y0 = rects.front().y;
        int x1 = x0 + rects.front().width, y1 = y0 + rects.front().height;
        for (const DisplayRect& r : rects) {
            x0 = std::min(x0, r.x);
            y0 = std::min(y0, r.y);
            x1 = std::max(x1, r.x + r.width);
            y1 = std::max(y1, r.y + r.height);
        }
        return {x0, y0, x1 - x0, y1 - y0};
    }

    void fillImage(GrabbedImage& image, bool whole, std::vector<DisplayRect> changed) const {
        image.pixels = segment_ ? segment_->memory : nullptr;
        image.stride = bounds_.width * 4;
        image.width = bounds_.width;
        image.height = bounds_.height;
        image.whole = whole;
        image.changed = std::move(changed);
    }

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
    xcb_damage_damage_t damageId_ = 0;
    // The region each grab's subtraction fills with the damage it covers, and that subtraction's
    // request number.
    xcb_xfixes_region_t repaired_ = 0;
    uint32_t subtractedAt_ = 0;
    uint8_t damageEventBase_ = 0;
    bool hasRandr_ = false;
    uint8_t randrEventBase_ = 0;
    DisplayRect bounds_;
    // The kept image, at the start of the segment, is of these bounds (empty: no image yet).
    DisplayRect frameBounds_;
    bool wholeNext_ = true;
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
