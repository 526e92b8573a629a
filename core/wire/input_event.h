#pragma once

#include "core/support/byte_codec.h"

#include <cstdint>

namespace pelix {

// One unit of the viewer's mouse, scroll or keyboard input on its way to the host, with its wire
// record. Records carry no length: the kind byte fixes the size, so records of different kinds
// follow each other directly inside an input batch. A plain value, usable on any thread.
//
// Floats are not checked here: any bit pattern (NaN and infinities included) travels unchanged, and
// whoever injects an event bounds what it uses.
struct InputEvent {
    enum class Kind : uint8_t { mouseMove = 1, mouseButton = 2, scroll = 3, key = 4, flags = 5 };

    uint32_t seq = 0;       // the viewer's input number; the host applies only numbers above its last
    Kind kind = Kind::mouseMove;
    uint32_t flags = 0;     // modifier flags in force, low 32 bits of the event-flags mask
    float x = 0;            // 0 left edge .. 1 right edge of the remote picture
    float y = 0;            // 0 top edge .. 1 bottom edge
    uint8_t button = 0;     // 0 left, 1 right, 2 and above the others
    bool down = false;
    uint8_t clickCount = 1;
    float dx = 0;           // scroll deltas: lines, or pixels when precise
    float dy = 0;
    bool precise = false;
    uint8_t phase = 0;      // gesture phase bits: 1 began, 2 stationary, 4 changed, 8 ended, 16 cancelled, 32 may begin
    uint8_t momentum = 0;   // momentum phase, same bits
    uint16_t keyCode = 0;   // the Mac virtual key code
    bool isRepeat = false;

    // Appends the 9-byte head and the body of this event's kind; fields the kind does not carry
    // are not written.
    void write(ByteWriter& writer) const;

    // Reads one record and leaves the reader just past it. Throws ProtoError malformed for a kind
    // byte outside 1...5 (after consuming 5 bytes) and ProtoError short_ for a truncated record.
    // Fields the kind does not carry get the defaults above.
    static InputEvent read(ByteReader& reader);

    bool operator==(const InputEvent&) const = default;
};

}  // namespace pelix
