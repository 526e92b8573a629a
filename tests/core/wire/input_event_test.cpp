/*
 * Fixes the wire form of an input event from both sides: literal records are compared with what
 * write() produces and then given to read(). A record begins with nine bytes, sequence (4), kind
 * (1) and flags (4), followed by a body whose fields and length depend on the kind. recordCases()
 * feeds two parameterized tests, one for exact bytes and one for truncation; the separate tests
 * cover unknown kinds, odd boolean bytes, unusual floats and records laid end to end.
 */
#include "core/wire/input_event.h"

#include <gtest/gtest.h>

#include <bit>
#include <ostream>
#include <string>
#include <vector>

namespace pelix {
namespace {

using Kind = InputEvent::Kind;

// Sets the three fields every record carries; the rest keep their defaults, which the equality
// checks rely on for fields a kind leaves out.
InputEvent make(Kind kind, uint32_t seq, uint32_t flags) {
    InputEvent e;
    e.kind = kind;
    e.seq = seq;
    e.flags = flags;
    return e;
}

struct RecordCase {
    std::string name;
    InputEvent written;  // may set fields its kind does not carry
    Bytes record;
    InputEvent read;     // what the host gets back
};

std::vector<RecordCase> recordCases() {
    std::vector<RecordCase> cases;

    {
        // Numbers and floats are big-endian: 0.5f is 3F 00 00 00 and 0.25f is 3E 80 00 00, so this
        // record is 9 + 4 + 4 = 17 bytes.
        InputEvent e = make(Kind::mouseMove, 0x01020304, 0x00100000);
        e.x = 0.5f;
        e.y = 0.25f;
        cases.push_back({"MouseMove", e,
                         {1, 2, 3, 4, 1, 0x00, 0x10, 0, 0, 0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0}, e});
    }
    {
        InputEvent e = make(Kind::mouseButton, 7, 0);
        e.x = 1.0f;
        e.y = 0.0f;
        e.button = 1;
        e.down = true;
        e.clickCount = 2;
        cases.push_back({"MouseButtonDoubleRightDown", e,
                         {0, 0, 0, 7, 2, 0, 0, 0, 0, 0x3F, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2}, e});
    }
    {
        InputEvent e = make(Kind::mouseButton, 0xFFFFFFFF, 0xFFFFFFFF);
        e.button = 255;
        e.down = false;
        e.clickCount = 0;  // kept as sent, not replaced by the default 1
        cases.push_back({"MouseButtonExtremes", e,
                         {0xFF, 0xFF, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0},
                         e});
    }
    {
        // Scroll has the longest body: four floats from offset 9, then precise at 25, phase at 26
        // and momentum at 27, 28 bytes in all. -1.5f is BF C0 00 00.
        InputEvent e = make(Kind::scroll, 9, 0x00080000);
        e.x = 0.0f;
        e.y = 1.0f;
        e.dx = -1.5f;
        e.dy = 2.0f;
        e.precise = true;
        e.phase = 4;
        e.momentum = 8;
        cases.push_back({"ScrollPrecise", e,
                         {0, 0, 0, 9, 3, 0, 0x08, 0, 0, 0, 0, 0, 0, 0x3F, 0x80, 0, 0, 0xBF, 0xC0, 0, 0, 0x40, 0, 0,
                          0, 1, 4, 8},
                         e});
    }
    {
        InputEvent e = make(Kind::key, 0x10, 0x00020000);
        e.keyCode = 0x0024;
        e.down = true;
        e.isRepeat = true;
        InputEvent stray = e;  // position and button are not part of a key record
        stray.x = 0.75f;
        stray.button = 3;
        stray.clickCount = 5;
        cases.push_back({"KeyRepeatIgnoresPointerFields", stray, {0, 0, 0, 0x10, 4, 0, 0x02, 0, 0, 0, 0x24, 1, 1}, e});
    }
    {
        InputEvent e = make(Kind::key, 0x11, 0);
        e.keyCode = 0xFFFF;
        e.down = false;
        cases.push_back({"KeyUpHighestCode", e, {0, 0, 0, 0x11, 4, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, e});
    }
    {
        InputEvent e = make(Kind::flags, 0x12, 0x00020000);
        e.keyCode = 0x38;
        // down and y have no place in the 11-byte record, so the event read back must equal e,
        // with both at their defaults.
        InputEvent stray = e;
        stray.down = true;
        stray.y = 0.5f;
        cases.push_back({"FlagsCarriesOnlyKeyCode", stray, {0, 0, 0, 0x12, 5, 0, 0x02, 0, 0, 0, 0x38}, e});
    }
    return cases;
}

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class InputEventRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(InputEventRecord, WritesExactBytesAndReadsThemBack) {
    const RecordCase& c = GetParam();
    ByteWriter w;
    c.written.write(w);
    EXPECT_EQ(w.data(), c.record);

    // Reads the expected record, not the writer's output, so a mistake made alike in both
    // directions cannot cancel out.
    ByteReader r(c.record);
    InputEvent back = InputEvent::read(r);
    EXPECT_EQ(back, c.read);
    EXPECT_TRUE(r.atEnd());
}

TEST_P(InputEventRecord, EveryTruncationIsShort) {
    const RecordCase& c = GetParam();
    // Tries each length from 0 to one byte under the full record. A cut inside the body must fail
    // too, so a partly filled event is not returned as if it were whole.
    for (size_t cut = 0; cut < c.record.size(); ++cut) {
        Bytes truncated(c.record.begin(), c.record.begin() + static_cast<ptrdiff_t>(cut));
        ByteReader r(truncated);
        try {
            InputEvent::read(r);
            ADD_FAILURE() << "record cut to " << cut << " bytes was read";
        } catch (const ProtoError& e) {
            EXPECT_EQ(e.kind(), ProtoError::Kind::short_) << "cut to " << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, InputEventRecord, testing::ValuesIn(recordCases()),
                         [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST(InputEventRead, KindOutsideOneToFiveIsMalformedAfterFiveBytes) {
    for (uint8_t kind : {uint8_t{0}, uint8_t{6}, uint8_t{255}}) {
        // Long enough for a mouse button record, so the error comes from the kind and not from a
        // lack of bytes. The reader stops at position 5, after four bytes of sequence and one of
        // kind, before the flags.
        Bytes record{0, 0, 0, 1, kind, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        ByteReader r(record);
        try {
            InputEvent::read(r);
            ADD_FAILURE() << "kind " << int(kind) << " was accepted";
        } catch (const ProtoError& e) {
            EXPECT_EQ(e.kind(), ProtoError::Kind::malformed) << "kind " << int(kind);
        }
        EXPECT_EQ(r.pos(), 5u);
    }
}

TEST(InputEventRead, BooleanIsTrueOnlyForOne) {
    struct Case {
        uint8_t byte;
        bool expected;
    };
    for (Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{0xFF, false}}) {
        Bytes button{0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.byte, 1};
        ByteReader rb(button);
        EXPECT_EQ(InputEvent::read(rb).down, c.expected) << "down byte " << int(c.byte);

        Bytes key{0, 0, 0, 1, 4, 0, 0, 0, 0, 0, 1, c.byte, c.byte};
        ByteReader rk(key);
        InputEvent e = InputEvent::read(rk);
        EXPECT_EQ(e.down, c.expected);
        EXPECT_EQ(e.isRepeat, c.expected);

        Bytes scroll(28, 0);
        scroll[4] = 3;
        scroll[25] = c.byte;
        ByteReader rs(scroll);
        EXPECT_EQ(InputEvent::read(rs).precise, c.expected);
    }
}

TEST(InputEventRead, FloatBitPatternsTravelUnchecked) {
    const uint32_t patterns[] = {0x7FC00001 /* NaN with payload */, 0x7F800000 /* +inf */, 0xFF800000,
                                 0x80000000 /* -0 */, 0x00000001 /* denormal */};
    for (uint32_t bits : patterns) {
        InputEvent e = make(Kind::scroll, 1, 0);
        e.x = std::bit_cast<float>(bits);
        e.dy = std::bit_cast<float>(bits);
        ByteWriter w;
        e.write(w);
        ByteReader r(w.data());
        InputEvent back = InputEvent::read(r);
        // Compared as bits because NaN differs from itself and -0 equals +0 under ==: a float
        // comparison would fail for the one and miss a lost sign in the other.
        EXPECT_EQ(std::bit_cast<uint32_t>(back.x), bits);
        EXPECT_EQ(std::bit_cast<uint32_t>(back.dy), bits);
    }
}

TEST(InputEventRead, RecordsOfMixedKindsFollowEachOther) {
    std::vector<InputEvent> events;
    for (Kind kind : {Kind::key, Kind::scroll, Kind::flags, Kind::mouseMove, Kind::mouseButton}) {
        InputEvent e = make(kind, static_cast<uint32_t>(events.size() + 1), 0);
        // Sets just a field the kind carries; a stray one would be lost on the way and break the
        // equality check below.
        if (kind == Kind::key || kind == Kind::flags) e.keyCode = 0x31;
        if (kind != Kind::key && kind != Kind::flags) e.x = 0.125f;
        events.push_back(e);
    }
    ByteWriter w;
    for (const InputEvent& e : events) e.write(w);
    // The sum leaves no room for a separator or length prefix, so read() must stop exactly at the
    // end of one record for the next to be understood.
    EXPECT_EQ(w.size(), 13u + 28u + 11u + 17u + 20u);

    ByteReader r(w.data());
    for (const InputEvent& e : events) EXPECT_EQ(InputEvent::read(r), e);
    EXPECT_TRUE(r.atEnd());
}

}  // namespace
}  // namespace pelix
