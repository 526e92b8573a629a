/*
 * Exercises NAL unit splitting, length prefixing, unescaping and classification on small
 * hand-written byte strings. The splitters return lists of views, which copies() turns into owned
 * bytes so that whole lists can be compared by content. The tests share no state.
 */
#include "streaming/nal_units.h"

#include <gtest/gtest.h>

#include "streaming/encoded_frame.h"

namespace pelix {
namespace {

std::vector<Bytes> copies(const std::vector<ByteView>& units) {
    std::vector<Bytes> out;
    for (ByteView unit : units) out.emplace_back(unit.begin(), unit.end());
    return out;
}

// Empty input is a valid list of no units, whereas nullopt rejects the input as a whole: in
// "prefix cut short" the first unit is complete, yet two stray bytes discard it too.
TEST(NalUnits, LengthPrefixedSplitsOnlyWhenEveryLengthIsExact) {
    const std::vector<std::tuple<const char*, Bytes, std::optional<std::vector<Bytes>>>> cases = {
        {"two units", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}, std::vector<Bytes>{{0x65, 1}, {0x41}}},
        {"nothing", {}, std::vector<Bytes>{}},
        {"prefix cut short", {0, 0, 0, 1, 0x65, 0, 0}, std::nullopt},
        {"length past the end", {0, 0, 0, 3, 0x65, 1}, std::nullopt},
        {"empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, std::nullopt},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, std::nullopt},
    };
    for (const auto& [what, data, expected] : cases) {
        auto units = splitLengthPrefixed(data);
        // The assertion ends the test on a mismatch, so *expected is never read while empty.
        ASSERT_EQ(units.has_value(), expected.has_value()) << what;
        if (units) {
            EXPECT_EQ(copies(*units), *expected) << what;
        }
    }
}

TEST(NalUnits, AnnexBSplitsAtBothStartCodeLengths) {
    // In the trailing zeros case four zeros precede the 1: the last two belong to the start code
    // and the other two are dropped.
    const std::vector<std::tuple<const char*, Bytes, std::vector<Bytes>>> cases = {
        {"four- and three-byte codes", {0, 0, 0, 1, 0x67, 5, 0, 0, 1, 0x68, 6}, {{0x67, 5}, {0x68, 6}}},
        {"bytes before the first code", {9, 9, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
        {"trailing zeros belong to no unit", {0, 0, 1, 0x65, 7, 0, 0, 0, 0, 1, 0x41}, {{0x65, 7}, {0x41}}},
        {"no start code", {0x65, 1, 2}, {}},
        {"code at the very end", {0, 0, 1, 0x65, 0, 0, 1}, {{0x65}}},
    };
    for (const auto& [what, data, expected] : cases) {
        EXPECT_EQ(copies(splitAnnexB(data)), expected) << what;
    }
}

TEST(NalUnits, AppendWritesABigEndianLength) {
    Bytes out{0xAA};
    // Parentheses select the count constructor: 258 bytes, whose length bytes 1 and 2 differ and
    // so reveal a swapped order.
    Bytes unit(0x0102, 0x41);
    appendLengthPrefixed(out, unit);
    ASSERT_EQ(out.size(), 1u + 4 + unit.size());
    EXPECT_EQ((Bytes{out[1], out[2], out[3], out[4]}), (Bytes{0, 0, 1, 2}));
}

TEST(NalUnits, EmulationPreventionBytesAreRemovedOnce) {
    // Of 0, 0, 3, 3 only the first 3 goes; the second is payload.
    EXPECT_EQ(unescapeRbsp(Bytes{0x67, 0, 0, 3, 1, 0, 0, 3, 3}), (Bytes{0x67, 0, 0, 1, 0, 0, 3}));
    // One zero before a 3 is no escape.
    EXPECT_EQ(unescapeRbsp(Bytes{0, 3, 0, 0}), (Bytes{0, 3, 0, 0}));
}

TEST(NalUnits, TypesAndParameterSetsPerCodec) {
    // H.264 keeps the type in the low five bits (0x67 gives 7), HEVC in the six bits above the
    // lowest (0x40 gives 32). An empty unit has type -1.
    const std::vector<std::tuple<uint8_t, Bytes, int, bool>> cases = {
        {kCodecH264, {0x67}, 7, true},  {kCodecH264, {0x68}, 8, true},   {kCodecH264, {0x65}, 5, false},
        {kCodecH264, {0x06}, 6, false}, {kCodecHevc, {0x40, 1}, 32, true}, {kCodecHevc, {0x42, 1}, 33, true},
        {kCodecHevc, {0x44, 1}, 34, true}, {kCodecHevc, {0x26, 1}, 19, false}, {kCodecH264, {}, -1, false},
    };
    for (const auto& [codec, unit, type, isSet] : cases) {
        EXPECT_EQ(nalUnitType(codec, unit), type);
        EXPECT_EQ(isParameterSet(codec, unit), isSet);
    }
}

}  // namespace
}  // namespace pelix
