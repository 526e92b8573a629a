/*
 * Joins a fixed list of Mac key codes and XKB key names with a server's keymap, giving lookups in
 * both directions. Building asks the callback for the keycode of each name and fills two arrays,
 * so a later lookup is a single array read. The static name lookups walk the same list and need no
 * built table. Slots left unfilled keep a marker, which the lookups turn into none.
 */
#include "platform/key_table.h"

#include <algorithm>

namespace pelix {
namespace {

struct Entry {
    uint16_t mac;
    std::string_view name;
};

// Mac virtual key codes by position. On ISO keyboards the Mac swaps two codes against their
// printed names: the key left of 1 sends 0x32 and the key right of the left Shift sends 0x0A.
constexpr Entry kEntries[] = {
    {0x00, "AC01"}, {0x01, "AC02"}, {0x02, "AC03"}, {0x03, "AC04"}, {0x04, "AC06"}, {0x05, "AC05"},
    {0x06, "AB01"}, {0x07, "AB02"}, {0x08, "AB03"}, {0x09, "AB04"}, {0x0A, "LSGT"}, {0x0B, "AB05"},
    {0x0C, "AD01"}, {0x0D, "AD02"}, {0x0E, "AD03"}, {0x0F, "AD04"}, {0x10, "AD06"}, {0x11, "AD05"},
    {0x12, "AE01"}, {0x13, "AE02"}, {0x14, "AE03"}, {0x15, "AE04"}, {0x16, "AE06"}, {0x17, "AE05"},
    {0x18, "AE12"}, {0x19, "AE09"}, {0x1A, "AE07"}, {0x1B, "AE11"}, {0x1C, "AE08"}, {0x1D, "AE10"},
    {0x1E, "AD12"}, {0x1F, "AD09"}, {0x20, "AD07"}, {0x21, "AD11"}, {0x22, "AD08"}, {0x23, "AD10"},
    {0x24, "RTRN"}, {0x25, "AC09"}, {0x26, "AC07"}, {0x27, "AC11"}, {0x28, "AC08"}, {0x29, "AC10"},
    {0x2A, "BKSL"}, {0x2B, "AB08"}, {0x2C, "AB10"}, {0x2D, "AB06"}, {0x2E, "AB07"}, {0x2F, "AB09"},
    {0x30, "TAB"},  {0x31, "SPCE"}, {0x32, "TLDE"}, {0x33, "BKSP"}, {0x35, "ESC"},  {0x36, "RWIN"},
    {0x37, "LWIN"}, {0x38, "LFSH"}, {0x39, "CAPS"}, {0x3A, "LALT"}, {0x3B, "LCTL"}, {0x3C, "RTSH"},
    {0x3D, "RALT"}, {0x3E, "RCTL"}, {0x40, "FK17"}, {0x41, "KPDL"}, {0x43, "KPMU"}, {0x45, "KPAD"},
    {0x47, "NMLK"}, {0x48, "VOL+"}, {0x49, "VOL-"}, {0x4A, "MUTE"}, {0x4B, "KPDV"}, {0x4C, "KPEN"},
    {0x4E, "KPSU"}, {0x4F, "FK18"}, {0x50, "FK19"}, {0x51, "KPEQ"}, {0x52, "KP0"},  {0x53, "KP1"},
    {0x54, "KP2"},  {0x55, "KP3"},  {0x56, "KP4"},  {0x57, "KP5"},  {0x58, "KP6"},  {0x59, "KP7"},
    {0x5A, "FK20"}, {0x5B, "KP8"},  {0x5C, "KP9"},  {0x5D, "AE13"}, {0x5E, "AB11"}, {0x5F, "KPCO"},
    {0x60, "FK05"}, {0x61, "FK06"}, {0x62, "FK07"}, {0x63, "FK03"}, {0x64, "FK08"}, {0x65, "FK09"},
    {0x66, "MUHE"}, {0x67, "FK11"}, {0x68, "HENK"}, {0x69, "FK13"}, {0x6A, "FK16"}, {0x6B, "FK14"},
    {0x6D, "FK10"}, {0x6E, "COMP"}, {0x6F, "FK12"}, {0x71, "FK15"}, {0x72, "INS"},  {0x73, "HOME"},
    {0x74, "PGUP"}, {0x75, "DELE"}, {0x76, "FK04"}, {0x77, "END"},  {0x78, "FK02"}, {0x79, "PGDN"},
    {0x7A, "FK01"}, {0x7B, "LEFT"}, {0x7C, "RGHT"}, {0x7D, "DOWN"}, {0x7E, "UP"},
};

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run.
std::optional<std::string_view> KeyTable::xkbName(uint16_t macKeyCode) {
    for (const Entry& e : kEntries) {
        if (e.mac == macKeyCode) return e.name;
    }
    return std::nullopt;
}

// Names must match in full length: "TAB" is found, but the same name padded to four characters is
// not.
std::optional<uint16_t> KeyTable::macKeyCode(std::string_view xkbName) {
    for (const Entry& e : kEntries) {
        if (e.name == xkbName) return e.mac;
    }
    return std::nullopt;
}

KeyTable KeyTable::build(const std::function<uint32_t(std::string_view name)>& keycodeOf) {
    KeyTable table;
    for (const Entry& e : kEntries) {
        // Kept at 32 bits until the range test below: narrowed to 8 bits first, 264 would turn
        // into 8 and pass. The test also keeps both array writes in bounds.
        uint32_t keycode = keycodeOf(e.name);
        // X keycodes run from 8 to 255; anything else is not a key of this server.
        if (keycode < 8 || keycode > 255 || e.mac >= kMacCodes) continue;
        table.toX_[e.mac] = static_cast<uint8_t>(keycode);
        // The first entry in list order keeps a shared keycode. If "AC01" and "LSGT" both answer
        // 38, codes 0x00 and 0x0A both lead to 38, but 38 leads back to 0x00.
        if (table.toMac_[keycode] == 0xFFFF) table.toMac_[keycode] = e.mac;
        ++table.count_;
    }
    return table;
}

std::optional<uint8_t> KeyTable::keycode(uint16_t macKeyCode) const {
    // The range test must come first, as it guards the array read. Zero can mean "no keycode"
    // because build stores nothing below 8; code 0x34, which has no entry, ends here.
    if (macKeyCode >= kMacCodes || toX_[macKeyCode] == 0) return std::nullopt;
    return toX_[macKeyCode];
}

std::optional<uint16_t> KeyTable::macKeyCodeOf(uint8_t keycode) const {
    // The marker cannot be 0, since 0 is the real code of "AC01". The index needs no range test: a
    // uint8_t cannot pass the array's 256 slots.
    if (toMac_[keycode] == 0xFFFF) return std::nullopt;
    return toMac_[keycode];
}

}  // namespace pelix
