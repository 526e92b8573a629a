#pragma once

// RandR on a test's own X server (Xvfb has one output and one CRTC, and takes any mode): the
// captured area smaller than the root window, or the root window resized. Header-only; a test
// program that includes it links xcb and xcb-randr.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

namespace pelix {

// Shows the first CRTC at (`x`, `y`) in a mode of `width` × `height` made for it (the area must lie
// on the root window). False when the server refuses.
inline bool setXOutput(xcb_connection_t* c, int x, int y, int width, int height) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto freeing = [](auto* p) {
        return std::unique_ptr<std::remove_pointer_t<decltype(p)>, decltype(&std::free)>(p, &std::free);
    };
    auto version = freeing(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    auto resources = freeing(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!version || !resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) < 1 ||
        xcb_randr_get_screen_resources_current_crtcs_length(resources.get()) < 1) {
        return false;
    }
    xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources.get())[0];
    static int made = 0;
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(++made);
    xcb_randr_mode_info_t info{};
    info.width = static_cast<uint16_t>(width);
    info.height = static_cast<uint16_t>(height);
    info.htotal = static_cast<uint16_t>(width);
    info.vtotal = static_cast<uint16_t>(height);
    info.dot_clock = static_cast<uint32_t>(width * height * 60);
    info.name_len = static_cast<uint16_t>(name.size());
    auto mode = freeing(xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, root, info, info.name_len, name.c_str()), nullptr));
    if (!mode) return false;
    if (auto* error = xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode->mode))) {
        std::free(error);
        return false;
    }
    auto set = freeing(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, static_cast<int16_t>(x),
                                  static_cast<int16_t>(y), mode->mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr));
    return set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

// Resizes the root window (every CRTC must fit in the new size). False when the server refuses.
inline bool setXRootSize(xcb_connection_t* c, int width, int height) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, root, static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                                             static_cast<uint32_t>(width) * 254 / 960,
                                             static_cast<uint32_t>(height) * 254 / 960));
    const bool ok = !error;
    std::free(error);
    return ok;
}

}  // namespace pelix
