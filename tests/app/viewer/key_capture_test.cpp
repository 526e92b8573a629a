#include "app/viewer/key_capture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace pelix {
namespace {

// X keycodes of a PC keyboard under the evdev rules, and the wire codes at their positions.
const std::map<uint32_t, uint16_t> kKeys = {{38, 0}, {39, 1}, {25, 13}, {41, 3}, {24, 12},  // A S W F Q
                                            {50, 56}, {37, 59}, {64, 58}, {133, 55}, {66, 57}};
constexpr uint32_t A = 38, S = 39, W = 25, Q = 24, SHIFT = 50, CTRL = 37, ALT = 64, SUPER = 133;

class KeyCaptureTest : public ::testing::Test {
protected:
    KeyCaptureTest() {
        KeyCapture::Actions actions;
        actions.send = [this](const InputEvent& e) { sent.push_back(e); };
        actions.toggleStats = [this] { ++toggles; };
        actions.closeWindow = [this] { ++closes; };
        actions.capsLock = [this] { return caps; };
        keys = std::make_unique<KeyCapture>(
            &window,
            [](uint32_t code) -> std::optional<uint16_t> {
                auto it = kKeys.find(code);
                return it == kKeys.end() ? std::nullopt : std::optional<uint16_t>(it->second);
            },
            std::move(actions));
    }
    bool key(QEvent::Type type, uint32_t scanCode, Qt::KeyboardModifiers modifiers, bool repeat = false,
             quint32 nativeState = 0) {
        QKeyEvent event(type, Qt::Key_unknown, modifiers, scanCode, 0, nativeState, QString(), repeat);
        return keys->handleKey(&event);
    }

    QWidget window;
    std::unique_ptr<KeyCapture> keys;
    std::vector<InputEvent> sent;
    int toggles = 0;
    int closes = 0;
    std::optional<bool> caps = false;  // the keyboard's Caps Lock as the display reports it
};

constexpr auto kShortcut = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

TEST_F(KeyCaptureTest, TheThreeShortcutsStayLocal) {
    EXPECT_TRUE(key(QEvent::KeyPress, S, kShortcut));
    EXPECT_TRUE(key(QEvent::KeyRelease, S, kShortcut));
    EXPECT_TRUE(key(QEvent::KeyPress, W, kShortcut));
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(sent.empty());
    // With Shift as well, S is an ordinary key for the host.
    EXPECT_TRUE(key(QEvent::KeyPress, S, kShortcut | Qt::ShiftModifier));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, InputEvent::Kind::key);
    EXPECT_EQ(sent[0].keyCode, 1);
    EXPECT_EQ(sent[0].flags, 0x1E0000u);
    EXPECT_EQ(toggles, 1);
}

TEST_F(KeyCaptureTest, KeysAndModifiersGoToTheHostByPosition) {
    EXPECT_TRUE(key(QEvent::KeyPress, CTRL, Qt::NoModifier));
    EXPECT_TRUE(key(QEvent::KeyPress, Q, Qt::ControlModifier));
    EXPECT_TRUE(key(QEvent::KeyRelease, Q, Qt::ControlModifier));
    EXPECT_TRUE(key(QEvent::KeyRelease, CTRL, Qt::ControlModifier));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].kind, InputEvent::Kind::flags);
    EXPECT_EQ(sent[0].keyCode, 59);
    EXPECT_EQ(sent[0].flags, 0x40000u);
    EXPECT_EQ(sent[1].kind, InputEvent::Kind::key);
    EXPECT_EQ(sent[1].keyCode, 12);
    EXPECT_TRUE(sent[1].down);
    EXPECT_FALSE(sent[2].down);
    EXPECT_EQ(sent[3].kind, InputEvent::Kind::flags);
    EXPECT_EQ(sent[3].flags, 0u);
    EXPECT_TRUE(keys->pressedKeys().empty());
    // A key the table does not know is kept from the application but not sent.
    EXPECT_TRUE(key(QEvent::KeyPress, 200, Qt::NoModifier));
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(KeyCaptureTest, AutoRepeatSendsPressesOnly) {
    key(QEvent::KeyPress, A, Qt::NoModifier);
    key(QEvent::KeyRelease, A, Qt::NoModifier, true);
    key(QEvent::KeyPress, A, Qt::NoModifier, true);
    key(QEvent::KeyRelease, A, Qt::NoModifier);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].isRepeat);
    EXPECT_TRUE(sent[1].isRepeat);
    EXPECT_TRUE(sent[1].down);
    EXPECT_FALSE(sent[2].down);
}

TEST_F(KeyCaptureTest, ReleasingKeysLiftsWhatIsHeld) {
    key(QEvent::KeyPress, SHIFT, Qt::NoModifier);
    key(QEvent::KeyPress, A, Qt::ShiftModifier);
    key(QEvent::KeyPress, A, Qt::ShiftModifier, true);
    EXPECT_EQ(keys->pressedKeys().size(), 1u);
    sent.clear();
    keys->releaseKeys();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, InputEvent::Kind::key);
    EXPECT_EQ(sent[0].keyCode, 0);
    EXPECT_FALSE(sent[0].down);
    EXPECT_EQ(sent[0].flags, 0u);
    EXPECT_EQ(sent[1].kind, InputEvent::Kind::flags);
    EXPECT_EQ(sent[1].keyCode, 55);
    EXPECT_EQ(sent[1].flags, 0u);
    EXPECT_TRUE(keys->pressedKeys().empty());
    EXPECT_EQ(keys->lastFlags(), 0u);
    // Nothing held: nothing to send.
    sent.clear();
    keys->releaseKeys();
    EXPECT_TRUE(sent.empty());
}

// Caps Lock travels as the keyboard's real state at each key, never as a guess kept by counting
// presses: on before the window opened, changed while another window had the focus, or changed by
// its own key in the window.
TEST_F(KeyCaptureTest, EveryKeyCarriesTheKeyboardsCapsLockAsItIsNow) {
    constexpr uint32_t CAPS = 66;
    caps = true;  // on before the first key
    key(QEvent::KeyPress, A, Qt::NoModifier);
    key(QEvent::KeyRelease, A, Qt::NoModifier);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].flags, 0x10000u);
    EXPECT_EQ(sent[1].flags, 0x10000u);

    // Its own key: the state after the press (on) and after the release (off, as X unlocks on the
    // release), whatever the presses were before.
    sent.clear();
    key(QEvent::KeyPress, CAPS, Qt::NoModifier);
    caps = false;
    key(QEvent::KeyRelease, CAPS, Qt::NoModifier);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, InputEvent::Kind::flags);
    EXPECT_EQ(sent[0].keyCode, 57);
    EXPECT_EQ(sent[0].flags, 0x10000u);
    EXPECT_EQ(sent[1].flags, 0u);

    // Switched on while another window had the focus: the next key says so.
    keys->releaseKeys();
    caps = true;
    sent.clear();
    key(QEvent::KeyPress, A, Qt::ShiftModifier);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, 0x30000u);

    // When the display cannot say, the X event's own state does.
    caps = std::nullopt;
    sent.clear();
    key(QEvent::KeyPress, Q, Qt::NoModifier, false, 0x2);
    key(QEvent::KeyPress, W, Qt::NoModifier, false, 0x0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].flags, 0x10000u);
    EXPECT_EQ(sent[1].flags, 0u);
}

TEST_F(KeyCaptureTest, WithoutControlKeysPassOnButShortcutsStillWork) {
    keys->canControl = false;
    EXPECT_FALSE(key(QEvent::KeyPress, A, Qt::NoModifier));
    EXPECT_TRUE(key(QEvent::KeyPress, S, kShortcut));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(toggles, 1);
}

// Installed, the capture takes keys only from the viewer window while it is the active window: a key
// for another window of the application, or for the viewer window while another one is active,
// reaches its widget untouched and nothing goes to the host.
TEST_F(KeyCaptureTest, KeysOfOtherOrInactiveWindowsPassOnUntouched) {
    auto* own = new QLineEdit(&window);
    QWidget other;
    auto* otherField = new QLineEdit(&other);
    window.show();
    other.show();
    keys->install();
    const struct {
        const char* what;
        QWidget* active;
        QLineEdit* target;
        bool taken;
    } cases[] = {
        {"the active viewer window's own key", &window, own, true},
        {"another window's key while the viewer is active", &window, otherField, false},
        {"the viewer's key while another window is active", &other, own, false},
        {"the active other window's own key", &other, otherField, false},
    };
    for (const auto& c : cases) {
        c.active->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(c.active)) << c.what;
        own->clear();
        otherField->clear();
        sent.clear();
        for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, Qt::Key_A, Qt::NoModifier, A, 0, 0, QStringLiteral("a"));
            QApplication::sendEvent(c.target, &event);
        }
        EXPECT_EQ(sent.size(), c.taken ? 2u : 0u) << c.what;
        EXPECT_EQ(c.target->text(), c.taken ? QString() : QStringLiteral("a")) << c.what;
    }
}

}  // namespace
}  // namespace pelix
