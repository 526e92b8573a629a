// The injector against a recording backend: positions, buttons, wheel clicks, keys by position,
// modifiers reconciled with each event's flags, and everything let go at the end, with the hostile
// values a viewer could send. Against a real X server: the right-hand modifiers go down and up, and
// each wheel notch clicks the one wheel button of its axis.
#include "streaming/input_injector.h"

#include "support/time_scale.h"
#include "support/x_server.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelix {
namespace {

// Keycodes of a US evdev keymap for the positions these tests use.
uint32_t evdevKeycode(std::string_view name) {
    if (name == "AC01") return 38;
    if (name == "LFSH") return 50;
    if (name == "RTSH") return 250;  // beyond this server's range
    if (name == "LCTL") return 37;
    if (name == "LALT") return 64;
    if (name == "LWIN") return 133;
    if (name == "CAPS") return 66;
    if (name == "AD01") return 24;
    if (name == "FK20") return 300;  // not a keycode any server has
    return 0;
}

class FakeInputBackend : public InputBackend {
public:
    explicit FakeInputBackend(std::vector<std::string>& log) : log_(log), keys_(KeyTable::build(evdevKeycode)) {}
    bool canInject() const override { return true; }
    std::pair<uint8_t, uint8_t> keycodeRange() const override { return {8, 200}; }
    const KeyTable& keys() const override { return keys_; }
    DisplayRect displayBounds() const override { return {0, 0, 1280, 800}; }
    void movePointer(int x, int y) override { log_.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
    void button(uint8_t b, bool down) override { log_.push_back("button " + std::to_string(b) + (down ? " down" : " up")); }
    void key(uint8_t k, bool down) override {
        log_.push_back("key " + std::to_string(k) + (down ? " down" : " up"));
        if (k == 66 && down) caps = !caps;
    }
    void setServerRepeat(uint8_t k, bool on) override {
        if (on) {
            noServerRepeat.erase(k);
        } else {
            noServerRepeat.insert(k);
        }
    }
    std::optional<bool> capsLockOn() override { return caps; }
    void toggleCapsLock(uint8_t k) override {
        key(k, true);
        key(k, false);
    }
    void flush() override {}
    bool caps = false;
    std::set<uint8_t> noServerRepeat;  // keys the server does not repeat by itself now

private:
    std::vector<std::string>& log_;
    KeyTable keys_;
};

struct InjectorFixture : ::testing::Test {
    std::vector<std::string> log;
    FakeInputBackend* backend = nullptr;
    std::unique_ptr<InputInjector> injector;

    void SetUp() override {
        auto fake = std::make_unique<FakeInputBackend>(log);
        backend = fake.get();
        injector = std::make_unique<InputInjector>(std::move(fake), false);
        injector->setBounds({0, 0, 1920, 1080});
    }
    std::vector<std::string> take() { return std::exchange(log, {}); }
};

InputEvent move(float x, float y, uint32_t flags = 0) {
    InputEvent e;
    e.kind = InputEvent::Kind::mouseMove;
    e.x = x;
    e.y = y;
    e.flags = flags;
    return e;
}

InputEvent button(uint8_t b, bool down) {
    InputEvent e = move(0.5f, 0.5f);
    e.kind = InputEvent::Kind::mouseButton;
    e.button = b;
    e.down = down;
    return e;
}

InputEvent scroll(float dx, float dy, bool precise = false) {
    InputEvent e;
    e.kind = InputEvent::Kind::scroll;
    e.dx = dx;
    e.dy = dy;
    e.precise = precise;
    return e;
}

InputEvent key(uint16_t code, bool down, uint32_t flags = 0, InputEvent::Kind kind = InputEvent::Kind::key) {
    InputEvent e;
    e.kind = kind;
    e.keyCode = code;
    e.down = down;
    e.flags = flags;
    return e;
}

TEST_F(InjectorFixture, PositionsAreClampedAndNaNCountsAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y;
        const char* expect;
    };
    for (Case c : {Case{0.25f, 0.75f, "move 480,809"}, Case{1.5f, -0.2f, "move 1919,0"}, Case{nan, nan, "move 0,0"},
                   Case{inf, -inf, "move 1919,0"}, Case{1.0f, 1.0f, "move 1919,1079"}}) {
        injector->apply(move(c.x, c.y));
        EXPECT_EQ(take(), std::vector<std::string>{c.expect}) << c.x << "," << c.y;
    }
    injector->setBounds({100, 50, 1440, 900});
    injector->apply(move(1.5f, -0.2f));
    EXPECT_EQ(take(), std::vector<std::string>{"move 1539,50"});
}

TEST_F(InjectorFixture, MacButtonsBecomeXButtons) {
    struct Case {
        uint8_t mac;
        std::optional<uint8_t> x;
    };
    for (Case c : {Case{0, 1}, Case{1, 3}, Case{2, 2}, Case{3, 8}, Case{4, 9}, Case{250, 255}, Case{251, {}},
                   Case{255, {}}}) {
        EXPECT_EQ(InputInjector::xButton(c.mac), c.x) << int(c.mac);
    }
    injector->apply(button(251, true));
    EXPECT_EQ(take(), std::vector<std::string>{});
}

TEST_F(InjectorFixture, WheelLinesAndPixelsBecomeClicksWithTheRemainderKept) {
    struct Case {
        float dx, dy;
        bool precise;
        std::vector<std::string> expect;
    };
    std::vector<Case> cases = {
        {0, 0.4f, false, {}},
        {0, 0.4f, false, {}},
        {0, 0.4f, false, {"button 4 down", "button 4 up"}},  // 1.2 lines: one up, 0.2 kept
        {0, -0.5f, false, {}},                                 // -0.3
        {0, -0.6f, false, {"button 5 down", "button 5 up"}},  // -0.9 … no: see below
        {2, 0, false, {"button 6 down", "button 6 up", "button 6 down", "button 6 up"}},
        {-25, 0, true, {"button 7 down", "button 7 up", "button 7 down", "button 7 up"}},  // 2.5 lines
    };
    // The fourth and fifth steps: 0.2 − 0.5 = −0.3, then −0.9 — no click yet; one more −0.2 makes −1.1.
    cases[4].expect = {};
    cases.push_back({0, -0.2f, false, {"button 5 down", "button 5 up"}});
    for (size_t i = 0; i < cases.size(); ++i) {
        injector->apply(scroll(cases[i].dx, cases[i].dy, cases[i].precise));
        EXPECT_EQ(take(), cases[i].expect) << "step " << i;
    }
}

TEST_F(InjectorFixture, HostileScrollsAreBoundedAndLeaveTheInjectorUsable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    injector->apply(scroll(nan, inf));
    EXPECT_TRUE(take().empty());
    injector->apply(scroll(0, 3.0e38f));
    EXPECT_EQ(take().size(), 2u * InputInjector::kMaxClicksPerEvent);
    injector->apply(scroll(0, -1.0f));
    EXPECT_EQ(take(), (std::vector<std::string>{"button 5 down", "button 5 up"}));
}

TEST_F(InjectorFixture, KeysByPositionWithModifiersReconciled) {
    // Code 0 is the A key's position; Shift arrives as a flags event (56, 0x20102).
    injector->apply(key(0, true));
    injector->apply(key(0, false));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 38 down", "key 38 up"}));

    injector->apply(key(56, false, 0x20102, InputEvent::Kind::flags));
    injector->apply(key(0, true, 0x20102));
    injector->apply(key(0, false, 0x20102));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 50 down", "key 38 down", "key 38 up"}));
    // A later event without the flag lets Shift go.
    injector->apply(move(0, 0, 0x100));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 50 up", "move 0,0"}));
    // The right Shift by its device bit; its keycode is outside the server's range, so the left one.
    injector->apply(move(0, 0, 0x20004));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 50 down", "move 0,0"}));
}

// The server would repeat a key held through XTest as if held on its own keyboard; only the
// viewer's repeats may repeat it, so a viewer that vanishes leaves one press behind, not a stream.
TEST_F(InjectorFixture, AHeldKeyRepeatsOnlyByTheViewersRepeats) {
    injector->apply(key(0, true));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 38 down"}));
    EXPECT_EQ(backend->noServerRepeat, (std::set<uint8_t>{38}));
    InputEvent repeat = key(0, true);
    repeat.isRepeat = true;
    injector->apply(repeat);
    injector->apply(repeat);
    EXPECT_EQ(take(), (std::vector<std::string>{"key 38 up", "key 38 down", "key 38 up", "key 38 down"}));
    injector->apply(key(0, false));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 38 up"}));
    EXPECT_TRUE(backend->noServerRepeat.empty());

    // Held when the session ends: released, and the server's repeat of it comes back.
    injector->apply(key(0x0C, true));
    EXPECT_EQ(backend->noServerRepeat, (std::set<uint8_t>{24}));
    take();
    injector->releaseAll();
    EXPECT_EQ(take(), (std::vector<std::string>{"key 24 up"}));
    EXPECT_TRUE(backend->noServerRepeat.empty());
}

// Before the capture names its area, positions go to the whole display, not to its first pixel.
TEST(InputInjectorBounds, BeforeTheCaptureStartsInputGoesToTheWholeDisplay) {
    std::vector<std::string> log;
    InputInjector injector(std::make_unique<FakeInputBackend>(log), false);
    EXPECT_EQ(injector.point(1, 1), (std::pair<int, int>{1279, 799}));
    EXPECT_EQ(injector.point(0.5f, 0.5f), (std::pair<int, int>{640, 400}));
}

TEST_F(InjectorFixture, CapsLockIsTappedOnlyWhenItsStateDiffers) {
    injector->apply(key(0, true, 0x10000));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 66 down", "key 66 up", "key 38 down"}));
    injector->apply(key(0, false, 0x10000));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 38 up"}));
}

TEST_F(InjectorFixture, UnmappedOrOutOfRangeKeysAreNeverSent) {
    // 0x3F is Fn (no position), 0x5A is F20 (keycode 300 is no X keycode), 0x0C is Q (24, in range),
    // 0x7E is Up (no keycode in this keymap), 0xFFFF is no Mac code at all.
    for (uint16_t code : {uint16_t(0x3F), uint16_t(0x5A), uint16_t(0x7E), uint16_t(0xFFFF)}) {
        injector->apply(key(code, true));
        EXPECT_TRUE(take().empty()) << code;
    }
    injector->apply(key(0x0C, true));
    EXPECT_EQ(take(), (std::vector<std::string>{"key 24 down"}));
}

TEST_F(InjectorFixture, ReleaseAllLetsGoOfKeysModifiersAndButtons) {
    injector->apply(key(0x0C, true, 0x100108));  // Q with Command held
    for (uint8_t b : {0, 3}) {
        InputEvent press = button(b, true);
        press.flags = 0x100108;
        injector->apply(press);
    }
    take();
    injector->releaseAll();
    auto released = take();
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"button 1 up", "button 8 up", "key 133 up", "key 24 up"}));
    injector->releaseAll();
    EXPECT_TRUE(take().empty());
}

TEST(InputInjectorDryRun, InjectsNothing) {
    std::vector<std::string> log;
    InputInjector injector(std::make_unique<FakeInputBackend>(log), true);
    injector.apply(move(0.25f, 0.75f));
    injector.apply(key(0, true));
    injector.releaseAll();
    EXPECT_TRUE(log.empty());
}

// The keycodes an X server holds down now, read on a connection of the test's own.
class KeyboardState {
public:
    explicit KeyboardState(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~KeyboardState() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    std::set<uint8_t> keysDown() {
        std::set<uint8_t> down;
        auto* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
        if (!r) return down;
        for (int code = 0; code < 256; ++code) {
            if (r->keys[code / 8] & (1 << (code % 8))) down.insert(static_cast<uint8_t>(code));
        }
        std::free(r);
        return down;
    }
    // Reads the state again until it is `expected`; what it was last.
    std::set<uint8_t> waitForKeysDown(const std::set<uint8_t>& expected) {
        const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        std::set<uint8_t> down = keysDown();
        while (down != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            down = keysDown();
        }
        return down;
    }

private:
    xcb_connection_t* c_;
};

struct RightModifier {
    const char* name;
    uint16_t right;  // Mac key codes
    uint16_t left;
    uint32_t flag;
};
void PrintTo(const RightModifier& m, std::ostream* out) { *out << m.name; }

class InputInjectorOnX : public ::testing::TestWithParam<RightModifier> {};

// The viewer tells a modifier key by the flags event of its own key code, whose flags hold the
// modifier while it is down and not after. A right-hand one goes down on the host as the right
// key and comes up again when the viewer lets go, alone or with a key typed while it was held.
TEST_P(InputInjectorOnX, ARightHandModifierIsReleasedWhenTheViewerReleasesIt) {
    const RightModifier& m = GetParam();
    XServer x;
    KeyboardState keyboard(x.display());
    ASSERT_TRUE(keyboard.ok());
    const KeyTable keys = KeyTable::fromServer(x.display().c_str());
    const auto right = keys.keycode(m.right);
    const auto a = keys.keycode(MacKey::a);
    ASSERT_TRUE(right && a) << "the server's keymap lacks a key";
    ASSERT_NE(right, keys.keycode(m.left));
    InputInjector injector(InputBackend::open(x.display().c_str()), false);
    ASSERT_TRUE(injector.canInject());

    injector.apply(key(m.right, false, m.flag, InputEvent::Kind::flags));
    EXPECT_EQ(keyboard.waitForKeysDown({*right}), std::set<uint8_t>{*right});
    injector.apply(key(m.right, false, 0, InputEvent::Kind::flags));
    EXPECT_EQ(keyboard.waitForKeysDown({}), std::set<uint8_t>{}) << "still held after the viewer let go";

    injector.apply(key(m.right, false, m.flag, InputEvent::Kind::flags));
    injector.apply(key(MacKey::a, true, m.flag));
    EXPECT_EQ(keyboard.waitForKeysDown({*right, *a}), (std::set<uint8_t>{*right, *a}));
    injector.apply(key(MacKey::a, false, m.flag));
    injector.apply(key(m.right, false, 0, InputEvent::Kind::flags));
    EXPECT_EQ(keyboard.waitForKeysDown({}), std::set<uint8_t>{}) << "still held after a key typed with it";
}

INSTANTIATE_TEST_SUITE_P(RightHand, InputInjectorOnX,
                         ::testing::Values(RightModifier{"Shift", MacKey::rightShift, MacKey::shift, ModifierFlag::shift},
                                           RightModifier{"Control", MacKey::rightControl, MacKey::control,
                                                         ModifierFlag::control},
                                           RightModifier{"Alt", MacKey::rightOption, MacKey::option,
                                                         ModifierFlag::option},
                                           RightModifier{"Super", MacKey::rightCommand, MacKey::command,
                                                         ModifierFlag::command}),
                         [](const auto& info) { return std::string(info.param.name); });

// The buttons and pointer moves an X server reports, read by a window of the test's own that
// covers the whole screen, so the wheel clicks land on it wherever the pointer is.
class PointerWatch {
public:
    explicit PointerWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (!ok()) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_window_t win = xcb_generate_id(c_);
        const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                          XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, win);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~PointerWatch() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    // The button presses and releases ("4 down", "4 up") reported before the next pointer move to
    // (x, y); "no move" when that move does not come in time.
    std::vector<std::string> buttonsUntilMoveTo(int x, int y) {
        std::vector<std::string> seen;
        const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        while (std::chrono::steady_clock::now() < until) {
            xcb_generic_event_t* e = xcb_poll_for_event(c_);
            if (!e) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const uint8_t type = e->response_type & 0x7F;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                seen.push_back(std::to_string(b->detail) + (type == XCB_BUTTON_PRESS ? " down" : " up"));
            }
            bool fence = false;
            if (type == XCB_MOTION_NOTIFY) {
                auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
                fence = m->root_x == x && m->root_y == y;
            }
            std::free(e);
            if (fence) return seen;
        }
        seen.push_back("no move");
        return seen;
    }

private:
    xcb_connection_t* c_;
};

// One notch of the viewer's wheel turns the host's wheel once along the same axis and no other:
// X buttons 4 up, 5 down, 6 left, 7 right. Each notch is followed by a pointer move that the
// watch waits for, so a click sent besides the expected one is seen before the move.
TEST(InputInjectorOnXWheel, ANotchScrollsTheHostAlongItsOwnAxisOnly) {
    XServer x("640x480x24");
    PointerWatch watch(x.display());
    ASSERT_TRUE(watch.ok());
    InputInjector injector(InputBackend::open(x.display().c_str()), false);
    ASSERT_TRUE(injector.canInject());
    struct Case {
        const char* name;
        float dx, dy;
        bool precise;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"up", 0, 1, false, {"4 down", "4 up"}},
        {"down", 0, -1, false, {"5 down", "5 up"}},
        {"left", 1, 0, false, {"6 down", "6 up"}},
        {"right", -1, 0, false, {"7 down", "7 up"}},
        {"up in pixels", 0, 10, true, {"4 down", "4 up"}},
        {"left in pixels", 10, 0, true, {"6 down", "6 up"}},
        {"no delta", 0, 0, false, {}},
    };
    int step = 0;
    for (const Case& c : cases) {
        injector.apply(scroll(c.dx, c.dy, c.precise));
        // A different point each time: a move to where the pointer already is reports nothing.
        const float to = (++step % 2) ? 0.25f : 0.75f;
        injector.apply(move(to, to));
        auto [px, py] = injector.point(to, to);
        EXPECT_EQ(watch.buttonsUntilMoveTo(px, py), c.expect) << c.name;
    }
}

TEST(KeyTable, PositionsBothWays) {
    KeyTable table = KeyTable::build(evdevKeycode);
    EXPECT_EQ(table.keycode(0), 38);
    EXPECT_EQ(table.macKeyCodeOf(38), 0);
    EXPECT_EQ(table.keycode(0x38), 50);
    EXPECT_FALSE(table.keycode(0x3F));
    EXPECT_FALSE(table.keycode(0x5A));
    EXPECT_FALSE(table.macKeyCodeOf(9));
    EXPECT_FALSE(KeyTable().macKeyCodeOf(0));
    EXPECT_EQ(KeyTable::xkbName(0x32), "TLDE");
    EXPECT_EQ(KeyTable::macKeyCode("AB01"), 6);
}

}  // namespace
}  // namespace pelix
