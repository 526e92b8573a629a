/*
 * Pins down the bytes of the file transfer messages and what a receiver refuses or corrects in an
 * offer. For offers, file and folder build entries, offerOf encodes them, and refusal decodes the
 * result and gives the error text; several cases change single bytes in between. The remaining
 * tests compare control, data and acknowledgement messages with bytes written out by hand, and
 * decode acknowledgements that are too long or cut short.
 */
#include "transfer/file_messages.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

// The parent is the index of an earlier folder in the same list, or kTopLevel.
FileEntry file(uint32_t parent, uint64_t size, std::string name = "f") {
    FileEntry e;
    e.kind = FileEntry::Kind::file;
    e.parent = parent;
    e.size = size;
    e.name = std::move(name);
    return e;
}

FileEntry folder(uint32_t parent, std::string name = "d") {
    FileEntry e;
    e.kind = FileEntry::Kind::directory;
    e.parent = parent;
    e.name = std::move(name);
    return e;
}

uint64_t sum(const std::vector<FileEntry>& entries) {
    uint64_t s = 0;
    for (auto& e : entries) s += e.size;
    return s;
}

// The message of the refusal, or an empty string when the offer is accepted. Any other kind of
// exception is not caught and fails the test.
std::string refusal(const Bytes& body) {
    try {
        FileOffer::decodeValidated(body);
    } catch (const FileTransferError& e) {
        return e.message();
    }
    return "";
}

Bytes offerOf(std::vector<FileEntry> entries, std::optional<uint64_t> total = std::nullopt) {
    // Braced initialisers are evaluated from left to right, so the sum is taken before the entries
    // are moved away. Reordering the fields of FileOffer could break this.
    FileOffer offer{0x01020304, false, total.value_or(sum(entries)), std::move(entries)};
    return offer.encode();
}

TEST(FileOffer, LayoutByteForByte) {
    FileEntry e = file(FileEntry::kTopLevel, 5, "ab");
    e.executable = true;
    e.privateMode = true;
    e.mtime = 0x0102;
    FileOffer offer{0xA1B2C3D4, true, 5, {e}};
    // Offsets: 0 version, 1 id, 5 pull flag, 6 total, 14 chunk size (0x044C = 1100), 16 entry
    // count. The entry follows: 20 kind, 21 flags (3 is executable and private together), 22
    // parent, 26 size, 34 modification time, 42 name length, 44 name. The Limits test changes
    // bytes at these offsets.
    const Bytes expected = {1,    0xA1, 0xB2, 0xC3, 0xD4, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0x04, 0x4C, 0, 0, 0, 1,
                            0,    3,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 5,
                            0,    0,    0,    0,    0,    0,    1, 2, 0, 2, 'a', 'b'};
    EXPECT_EQ(offer.encode(), expected);
    FileOffer back = FileOffer::decodeValidated(expected);
    EXPECT_EQ(back.id, 0xA1B2C3D4u);
    EXPECT_TRUE(back.isPull);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0], e);
}

TEST(FileOffer, Limits) {
    const std::string invalid = "Danh sách tệp không hợp lệ.";
    const std::string version = "Máy kia dùng bản truyền tệp khác, hãy cập nhật Pelix Remote.";

    std::vector<FileEntry> many(10'000, file(FileEntry::kTopLevel, 0));
    EXPECT_EQ(refusal(offerOf(many)), "");
    many.push_back(file(FileEntry::kTopLevel, 0));
    EXPECT_EQ(refusal(offerOf(many)), "Quá nhiều mục (tối đa 10 000).");

    EXPECT_EQ(refusal(offerOf({file(FileEntry::kTopLevel, 1ull << 32)})), "");
    EXPECT_EQ(refusal(offerOf({file(FileEntry::kTopLevel, (1ull << 32) + 1)})), "Có tệp lớn hơn 4 GB (mỗi tệp tối đa 4 GB).");

    // 256 files of 2^32 bytes make exactly 2^40, which is still accepted; one more byte is not.
    std::vector<FileEntry> tb(256, file(FileEntry::kTopLevel, 1ull << 32));
    EXPECT_EQ(refusal(offerOf(tb)), "");
    tb.push_back(file(FileEntry::kTopLevel, 1));
    EXPECT_EQ(refusal(offerOf(tb)), "Tổng dung lượng quá lớn.");

    std::vector<FileEntry> deep;
    // Each folder lies in the one before it, which gives 64 levels. The one added afterwards has
    // index 63 as its parent and is level 65.
    for (uint32_t i = 0; i < 64; ++i) deep.push_back(folder(i == 0 ? FileEntry::kTopLevel : i - 1));
    EXPECT_EQ(refusal(offerOf(deep)), "");
    deep.push_back(folder(63));
    EXPECT_EQ(refusal(offerOf(deep)), "Thư mục lồng quá sâu.");

    EXPECT_EQ(refusal(offerOf({folder(0)})), invalid);                                          // parent is itself
    EXPECT_EQ(refusal(offerOf({folder(1), folder(FileEntry::kTopLevel)})), invalid);            // later parent
    EXPECT_EQ(refusal(offerOf({file(FileEntry::kTopLevel, 0), file(0, 0)})), invalid);          // parent a file
    EXPECT_EQ(refusal(offerOf({file(FileEntry::kTopLevel, 3)}, 4)), invalid);                   // sum differs
    FileEntry sized = folder(FileEntry::kTopLevel);
    sized.size = 1;
    // The total is given as 1 to match, so the size on a folder is the only thing wrong.
    EXPECT_EQ(refusal(offerOf({sized}, 1)), invalid);
    EXPECT_EQ(refusal(offerOf({})), "Danh sách tệp trống.");

    Bytes body = offerOf({file(FileEntry::kTopLevel, 0, "x")});
    Bytes kind2 = body;
    kind2[20] = 2;
    EXPECT_EQ(refusal(kind2), invalid);
    Bytes cut(body.begin(), body.end() - 1);
    EXPECT_EQ(refusal(cut), invalid);
    Bytes chunk = body;
    // Another chunk size is answered like another version, not like a damaged list.
    chunk[14] = 0x04;
    chunk[15] = 0x00;  // 1024
    EXPECT_EQ(refusal(chunk), version);
    Bytes v2 = body;
    v2[0] = 2;
    EXPECT_EQ(refusal(v2), version);
    // With no version byte at all the version is blamed; the ten bytes below start with a good
    // version and are merely cut off.
    EXPECT_EQ(refusal({}), version);
    EXPECT_EQ(refusal(Bytes(body.begin(), body.begin() + 10)), invalid);

    Bytes longName = offerOf({file(FileEntry::kTopLevel, 0, std::string(1024, 'n'))});
    EXPECT_EQ(refusal(longName), "");
    longName[42] = 0x04;  // length 1025 (0x0401) with only 1024 bytes behind it
    longName[43] = 0x01;
    EXPECT_EQ(refusal(longName), invalid);
}

TEST(FileOffer, ReceivedEntriesAreCleaned) {
    // At the top level the leading dot goes and the slash becomes a dash. The executable flag does
    // not survive on a folder, and a negative time becomes 0.
    FileEntry a = folder(FileEntry::kTopLevel, ".hidden/x");
    a.executable = true;
    a.mtime = -5;
    FileEntry b = file(0, 0, "..");
    b.mtime = 40'000'000'000;
    FileOffer back = FileOffer::decodeValidated(offerOf({a, b}));
    EXPECT_EQ(back.entries[0].name, "hidden-x");
    EXPECT_FALSE(back.entries[0].executable);
    EXPECT_EQ(back.entries[0].mtime, 0);
    EXPECT_EQ(back.entries[1].name, "Không tên");
    // A time too far ahead is lowered to this upper bound instead of refusing the offer.
    EXPECT_EQ(back.entries[1].mtime, 32'503'680'000);
}

TEST(FileMessages, ControlBodies) {
    EXPECT_EQ(acceptBody(7, 2, "ab"), (Bytes{1, 0, 0, 0, 7, 2, 'a', 'b'}));
    // The sixth byte is 0 for true and 1 for false; the seventh is 2 or 1 after the last argument.
    // The text runs to the end without a length.
    EXPECT_EQ(cancelBody(7, true, "x", true), (Bytes{1, 0, 0, 0, 7, 0, 2, 'x'}));
    EXPECT_EQ(cancelBody(7, false, "", false), (Bytes{1, 0, 0, 0, 7, 1, 1}));
    // Six fixed bytes, then the text cut from 700 to 600 bytes.
    EXPECT_EQ(acceptBody(1, 3, std::string(700, 'r')).size(), 6u + 600);
    Digest d{};
    d[0] = 9;
    Bytes done = doneBody(3, {d});
    // Version, id and a four-byte count make 9; each digest adds 32. Byte 8 is the low byte of the
    // count.
    EXPECT_EQ(done.size(), 9u + 32);
    EXPECT_EQ(done[8], 1);
    EXPECT_EQ(done[9], 9);
    EXPECT_EQ(resultBody(3, 0, {"a"}, ""), (Bytes{1, 0, 0, 0, 3, 0, 0, 1, 0, 1, 'a'}));
    std::vector<std::string> sixty(60, "n");
    Bytes sixtyBody = resultBody(3, 0, sixty, "");
    // The count takes two bytes, and 60 names are cut to 50.
    EXPECT_EQ(sixtyBody[6] * 256 + sixtyBody[7], 50);
    EXPECT_EQ(resultBody(3, 5, {}, std::string(700, 'e')).size(), 8u + 700);  // the reason is not cut
}

TEST(FileMessages, DataAndAck) {
    Bytes packet(1200, 0xEE);  // a longer packet before: the buffer is reused, not appended to
    fileDataPacket(0x01020304, 0xA0B0C0D0, Bytes{0xAA}, packet);
    EXPECT_EQ(packet, (Bytes{48, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0xAA}));
    FileAck ack{5, 10, 12, 0x1234, {{12, 1}, {11, 0xFFFF}}};
    Bytes wire = ack.encode();
    // Type 49, three four-byte numbers, a two-byte one and the range count, then 4 + 2 bytes for
    // each range.
    EXPECT_EQ(wire, (Bytes{49, 0, 0, 0, 5, 0, 0, 0, 10, 0, 0, 0, 12, 0x12, 0x34, 2, 0, 0, 0, 12, 0, 1, 0, 0, 0, 11, 0xFF, 0xFF}));

    // A count of 20 is read as at most 16 ranges; a range cut short ends the list.
    ByteWriter w;
    w.u32(5).u32(0).u32(0).u16(0).u8(20);
    for (int i = 0; i < 20; ++i) w.u32(static_cast<uint32_t>(i)).u16(1);
    Bytes many = std::move(w).data();
    ByteReader r1(many);
    EXPECT_EQ(FileAck::decode(r1).ranges.size(), 16u);
    // 15 fixed bytes, two whole ranges of 6 and half of a third, which is dropped.
    Bytes truncated(many.begin(), many.begin() + 15 + 6 * 2 + 3);
    ByteReader r2(truncated);
    EXPECT_EQ(FileAck::decode(r2).ranges.size(), 2u);
    // Ten bytes do not fill the 15 fixed ones, and that is an error rather than an empty list.
    Bytes shortFixed(many.begin(), many.begin() + 10);
    ByteReader r3(shortFixed);
    EXPECT_THROW(FileAck::decode(r3), ProtoError);
}

}  // namespace
}  // namespace pelix
