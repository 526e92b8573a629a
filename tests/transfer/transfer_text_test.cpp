/*
 * Pins the Vietnamese wording shown for a file transfer: the percentage, the time left, the
 * headline and the detail line. The tests build a FileTransferInfo with make(), adjust it where a
 * case needs more, and compare the returned text exactly. A change in rounding, decimal comma,
 * separator or phrase therefore fails here. No transfer runs; the text depends on the values
 * passed in.
 */
#include "transfer/transfer_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelix {
namespace {

using Kind = FileTransferInfo::Phase::Kind;

// The defaults describe a send with no measured speed. The title is fixed because the expected
// headlines quote it, and because the renaming cases compare it with the name saved on the other
// side.
FileTransferInfo make(Kind kind, uint64_t done, uint64_t total, double rate = 0,
                      FileTransferInfo::Direction direction = FileTransferInfo::Direction::send) {
    FileTransferInfo info;
    info.phase.kind = kind;
    info.doneBytes = done;
    info.totalBytes = total;
    info.bytesPerSecond = rate;
    info.direction = direction;
    info.title = "a.pdf";
    return info;
}

TEST(TransferText, Percent) {
    struct Case {
        Kind kind;
        uint64_t done, total;
        const char* expect;
    };
    // An empty transfer has no ratio, so its phase decides: 0% while transferring, 100% once done.
    // Otherwise the result is rounded down, so 999 of 1000 stays at 99%, and 2000 of 1000 is
    // capped at 100%.
    const Case cases[] = {
        {Kind::transferring, 0, 0, "0%"},  {Kind::done, 0, 0, "100%"},       {Kind::transferring, 999, 1000, "99%"},
        {Kind::transferring, 2000, 1000, "100%"}, {Kind::transferring, 1, 3, "33%"}, {Kind::done, 1000, 1000, "100%"},
        // Whole numbers, not 0.29 × 100 = 28.999… rounded down.
        {Kind::transferring, 29, 100, "29%"},     {Kind::transferring, 57, 100, "57%"},
        {Kind::transferring, (1ull << 40) - 1, 1ull << 40, "99%"},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferText::percent(make(c.kind, c.done, c.total)), c.expect) << c.done << "/" << c.total;
}

TEST(TransferText, Eta) {
    struct Case {
        double seconds;
        const char* expect;
    };
    // Seconds round up, minutes to the nearest: 45.2 gives 46 seconds, while 59.5 rounds up to 60
    // and so reads as 1 minute. 89 s is 1.48 minutes and gives 1, 90 s is 1.5 and gives 2. 3570 s
    // is 59.5 minutes, which becomes 60 and reads as 1 hour with no minutes part. Zero, negative,
    // infinite and NaN values give no text.
    const Case cases[] = {
        {45.2, "còn 46 giây"}, {59.5, "còn 1 phút"}, {89, "còn 1 phút"}, {90, "còn 2 phút"}, {3570, "còn 1 giờ"},
        {5400, "còn 1 giờ 30 phút"}, {0, ""}, {-3, ""}, {std::numeric_limits<double>::infinity(), ""}, {NAN, ""},
        {0.2, "còn 1 giây"},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferText::eta(c.seconds), c.expect) << c.seconds;
}

// Every phase in both directions: a pull on the viewer reads "Lấy" until its data flows.
TEST(TransferText, Headline) {
    struct Case {
        Kind kind;
        const char* send;
        const char* receive;
    };
    const Case cases[] = {
        {Kind::failed, "Chưa gửi được «a.pdf»", "Chưa nhận được «a.pdf»"},
        {Kind::cancelled, "Đã dừng gửi «a.pdf»", "Đã dừng nhận «a.pdf»"},
        {Kind::preparing, "Chuẩn bị gửi «a.pdf»", "Lấy «a.pdf»"},
        {Kind::queued, "Chờ gửi «a.pdf»", "Lấy «a.pdf»"},
        {Kind::waiting, "Gửi «a.pdf»", "Lấy «a.pdf»"},
        {Kind::transferring, "Đang gửi «a.pdf»", "Đang nhận «a.pdf»"},
        {Kind::verifying, "Đang kiểm tra «a.pdf»", "Đang kiểm tra «a.pdf»"},
        {Kind::done, "Đã gửi «a.pdf»", "Đã nhận «a.pdf»"},
    };
    for (const auto& c : cases) {
        FileTransferInfo info = make(c.kind, 0, 1);
        info.phase.text = "Máy kia không trả lời.";  // the headline never shows a phase's text
        EXPECT_EQ(TransferText::headline(info), c.send) << info.phase.name();
        // Only the direction changes between the two checks, so any difference in wording comes
        // from it alone.
        info.direction = FileTransferInfo::Direction::receive;
        EXPECT_EQ(TransferText::headline(info), c.receive) << info.phase.name();
    }
}

TEST(TransferText, Detail) {
    using D = FileTransferInfo::Direction;
    struct Case {
        const char* name;
        FileTransferInfo info;
        const char* expect;
    };
    FileTransferInfo failed = make(Kind::failed, 0, 0);
    failed.phase.text = "Máy kia không trả lời.";
    FileTransferInfo renamed = make(Kind::done, 1500, 1500);
    // A single remote name that differs from the title is the one case that mentions renaming. The
    // same name, or more than one name even if the first differs, gets the general sentence.
    renamed.remoteNames = {"a (2).pdf"};
    FileTransferInfo same = renamed;
    same.remoteNames = {"a.pdf"};
    FileTransferInfo two = renamed;
    two.remoteNames = {"a (2).pdf", "b.pdf"};
    // Units are decimal. In the first row 27.5 MB remain at 3.2 MB/s, about 8.6 s, shown as 9. At
    // 1 byte per second both speed and time are left out, and with nothing remaining the speed
    // stands without a time.
    const std::vector<Case> cases = {
        {"transferring with speed and time left", make(Kind::transferring, 12'500'000, 40'000'000, 3'200'000),
         "12,5 MB / 40,0 MB · 3,2 MB/s · còn 9 giây"},
        {"no speed yet", make(Kind::transferring, 500, 1000, 1), "500 byte / 1,0 KB"},
        {"all acknowledged", make(Kind::transferring, 1000, 1000, 5000), "1,0 KB / 1,0 KB · 5,0 KB/s"},
        {"failed", failed, "Máy kia không trả lời."},
        {"waiting receive", make(Kind::waiting, 0, 0, 0, D::receive), "Chờ máy kia gửi…"},
        {"waiting send", make(Kind::waiting, 0, 0), "Chờ máy kia nhận…"},
        {"received", make(Kind::done, 1500, 1500, 0, D::receive), "1,5 KB · lưu trong Tải về › Pelix Remote"},
        {"saved under another name", renamed, "1,5 KB · trùng tên nên lưu thành «a (2).pdf» (Tải về › Pelix Remote)"},
        {"same name", same, "1,5 KB · lưu vào Tải về › Pelix Remote ở máy kia"},
        {"two names", two, "1,5 KB · lưu vào Tải về › Pelix Remote ở máy kia"},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferText::detail(c.info, "máy kia"), c.expect) << c.name;
}

}  // namespace
}  // namespace pelix
