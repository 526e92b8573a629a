/*
 * Converts input events to and from their wire records. Both directions switch on the kind and
 * must handle the same fields in the same order, because nothing in a record marks where a field
 * starts. A change to one switch therefore needs the same change in the other.
 */
#include "core/wire/input_event.h"

#include <bit>

namespace pelix {
namespace {

// Sends the raw bits as an integer, so the value arrives bit for bit.
void writeFloat(ByteWriter& w, float v) { w.u32(std::bit_cast<uint32_t>(v)); }
float readFloat(ByteReader& r) { return std::bit_cast<float>(r.u32()); }

// Only the byte 1 is true: a peer's 2 must not become a press.
bool readBool(ByteReader& r) { return r.u8() == 1; }

}  // namespace

void InputEvent::write(ByteWriter& w) const {
    // The head is 4 + 1 + 4 = 9 bytes. With the bodies, a move takes 17 bytes, a button 20, a
    // scroll 28, a key 13 and a flags record 11.
    w.u32(seq).u8(static_cast<uint8_t>(kind)).u32(flags);
    switch (kind) {
        case Kind::mouseMove:
            writeFloat(w, x);
            writeFloat(w, y);
            break;
        case Kind::mouseButton:
            writeFloat(w, x);
            writeFloat(w, y);
            w.u8(button).u8(down ? 1 : 0).u8(clickCount);
            break;
        case Kind::scroll:
            writeFloat(w, x);
            writeFloat(w, y);
            writeFloat(w, dx);
            writeFloat(w, dy);
            w.u8(precise ? 1 : 0).u8(phase).u8(momentum);
            break;
        case Kind::key:
            w.u16(keyCode).u8(down ? 1 : 0).u8(isRepeat ? 1 : 0);
            break;
        case Kind::flags:
            // The modifier state itself is already in the head.
            w.u16(keyCode);
            break;
    }
}

InputEvent InputEvent::read(ByteReader& r) {
    InputEvent e;
    e.seq = r.u32();
    uint8_t kindByte = r.u8();
    // Checked before the cast because the switch has no default: an unknown kind would read no
    // body, and the next record would start at the wrong byte.
    if (kindByte < 1 || kindByte > 5) throw ProtoError::malformed();
    e.kind = static_cast<Kind>(kindByte);
    e.flags = r.u32();
    switch (e.kind) {
        case Kind::mouseMove:
            e.x = readFloat(r);
            e.y = readFloat(r);
            break;
        case Kind::mouseButton:
            e.x = readFloat(r);
            e.y = readFloat(r);
            e.button = r.u8();
            e.down = readBool(r);
            e.clickCount = r.u8();
            break;
        case Kind::scroll:
            e.x = readFloat(r);
            e.y = readFloat(r);
            e.dx = readFloat(r);
            e.dy = readFloat(r);
            e.precise = readBool(r);
            e.phase = r.u8();
            e.momentum = r.u8();
            break;
        case Kind::key:
            e.keyCode = r.u16();
            e.down = readBool(r);
            e.isRepeat = readBool(r);
            break;
        case Kind::flags:
            e.keyCode = r.u16();
            break;
    }
    return e;
}

}  // namespace pelix
