#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace pelix {

// Modifier flags as the wire carries them: the low 32 bits of the Mac event-flags mask.
namespace ModifierFlag {
inline constexpr uint32_t capsLock = 0x10000;
inline constexpr uint32_t shift = 0x20000;
inline constexpr uint32_t control = 0x40000;
inline constexpr uint32_t option = 0x80000;
inline constexpr uint32_t command = 0x100000;
// Device-dependent bits that tell the left key from the right one.
inline constexpr uint32_t leftControl = 0x1;
inline constexpr uint32_t leftShift = 0x2;
inline constexpr uint32_t rightShift = 0x4;
inline constexpr uint32_t leftCommand = 0x8;
inline constexpr uint32_t rightCommand = 0x10;
inline constexpr uint32_t leftOption = 0x20;
inline constexpr uint32_t rightOption = 0x40;
inline constexpr uint32_t rightControl = 0x2000;
}  // namespace ModifierFlag

// Mac virtual key codes of the modifier keys.
namespace MacKey {
inline constexpr uint16_t a = 0;
inline constexpr uint16_t rightCommand = 0x36;
inline constexpr uint16_t command = 0x37;
inline constexpr uint16_t shift = 0x38;
inline constexpr uint16_t capsLock = 0x39;
inline constexpr uint16_t option = 0x3A;
inline constexpr uint16_t control = 0x3B;
inline constexpr uint16_t rightShift = 0x3C;
inline constexpr uint16_t rightOption = 0x3D;
inline constexpr uint16_t rightControl = 0x3E;
}  // namespace MacKey

// The one table between the wire's key codes (Mac virtual key codes, which name key positions on
// an ANSI/ISO keyboard) and X keycodes. Positions are matched through XKB key names ("AC01" is the
// key of A on a US layout, code 0), so the table follows whatever keycodes the X server's keymap
// gives those positions and never depends on the characters of the active layout. Control maps to
// Ctrl, Option to Alt and Command to Super. The host turns codes into keycodes; the viewer turns
// keycodes back into codes. Immutable once built; safe on any thread.
class KeyTable {
public:
    KeyTable() { toMac_.fill(0xFFFF); }

    // The XKB key name of a Mac key code, or none for codes without a position (Fn, unused codes).
    static std::optional<std::string_view> xkbName(uint16_t macKeyCode);
    // The Mac key code of an XKB key name, or none.
    static std::optional<uint16_t> macKeyCode(std::string_view xkbName);

    // A table from a keymap: `keycodeOf` answers the X keycode (8…255) of an XKB key name, or 0.
    static KeyTable build(const std::function<uint32_t(std::string_view name)>& keycodeOf);
    // The keymap of the X server named by `display` (DISPLAY when null); an empty table when the
    // server or its keyboard extension cannot be reached.
    static KeyTable fromServer(const char* display = nullptr);

    // The X keycode at a Mac key code's position, or none.
    std::optional<uint8_t> keycode(uint16_t macKeyCode) const;
    // The Mac key code at an X keycode's position, or none.
    std::optional<uint16_t> macKeyCodeOf(uint8_t keycode) const;
    bool empty() const { return count_ == 0; }

    static constexpr uint16_t kMacCodes = 128;

private:
    std::array<uint8_t, kMacCodes> toX_{};        // 0: no keycode
    std::array<uint16_t, 256> toMac_{};           // 0xFFFF: no code
    int count_ = 0;
};

}  // namespace pelix
