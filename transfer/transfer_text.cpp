/*
 * Turns a transfer's state into Vietnamese text for display. The phase picks the wording, the
 * direction chooses between sending and receiving forms, and detail adds sizes, speed and the
 * phrase from eta while bytes are moving.
 */
#include "transfer/transfer_text.h"

#include "transfer/file_entry.h"

#include <algorithm>
#include <cmath>

namespace pelix::TransferText {

using Kind = FileTransferInfo::Phase::Kind;

std::string percent(const FileTransferInfo& info) {
    // In whole numbers: 29 of 100 is 0.29 × 100 = 28.999… in floating point. Sizes stay below 2^41,
    // so the product fits.
    uint64_t p;
    if (info.totalBytes > 0) {
        // doneBytes is capped at the total, so a count that runs past it still shows 100%.
        p = std::min(info.doneBytes, info.totalBytes) * 100 / info.totalBytes;
    } else {
        p = info.phase.kind == Kind::done ? 100 : 0;
    }
    return std::to_string(p) + "%";
}

std::string eta(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return "";
    // Beyond any real transfer; keeps the integer arithmetic below in range.
    const double capped = std::min(seconds, 1e12);
    // Rounding up shows the last fraction of a second as 1 instead of 0.
    const int64_t s = static_cast<int64_t>(std::ceil(capped));
    if (s <= 59) return "còn " + std::to_string(s) + " giây";
    // Half a minute is added so that the divisions below round to the nearest minute: 89 s gives
    // 119 / 60 = 1, 90 s gives 120 / 60 = 2. From 3570 s the sum reaches 3600 and the hour form
    // takes over, so "60 phút" never appears.
    const int64_t t = s + 30;
    if (t <= 3599) return "còn " + std::to_string(t / 60) + " phút";
    const int64_t h = t / 3600;
    // 5400 s has become 5430: one hour, and 90 % 60 = 30 minutes.
    const int64_t m = (t / 60) % 60;
    if (m == 0) return "còn " + std::to_string(h) + " giờ";
    return "còn " + std::to_string(h) + " giờ " + std::to_string(m) + " phút";
}

std::string headline(const FileTransferInfo& info) {
    const bool send = info.direction == FileTransferInfo::Direction::send;
    const char* prefix = "";
    switch (info.phase.kind) {
    case Kind::failed: prefix = send ? "Chưa gửi được " : "Chưa nhận được "; break;
    case Kind::cancelled: prefix = send ? "Đã dừng gửi " : "Đã dừng nhận "; break;
    case Kind::preparing: prefix = send ? "Chuẩn bị gửi " : "Lấy "; break;
    case Kind::queued: prefix = send ? "Chờ gửi " : "Lấy "; break;
    case Kind::waiting: prefix = send ? "Gửi " : "Lấy "; break;
    case Kind::transferring: prefix = send ? "Đang gửi " : "Đang nhận "; break;
    case Kind::verifying: prefix = "Đang kiểm tra "; break;
    case Kind::done: prefix = send ? "Đã gửi " : "Đã nhận "; break;
    }
    return std::string(prefix) + "«" + info.title + "»";
}

std::string detail(const FileTransferInfo& info, const std::string& peer) {
    const bool send = info.direction == FileTransferInfo::Direction::send;
    switch (info.phase.kind) {
    case Kind::failed:
    case Kind::cancelled: return info.phase.text;
    case Kind::preparing: return "Đang liệt kê tệp…";
    case Kind::queued: return "Chờ lượt trước xong";
    case Kind::waiting: return "Chờ " + peer + (send ? " nhận…" : " gửi…");
    case Kind::transferring: {
        std::string text = formatBytes(info.doneBytes) + " / " + formatBytes(info.totalBytes);
        // At 1 byte per second or less, speed and time left are omitted, which also keeps the
        // division below away from zero.
        if (info.bytesPerSecond > 1) {
            text += " · " + formatBytes(static_cast<uint64_t>(info.bytesPerSecond)) + "/s";
            // The subtraction is unsigned and would wrap if doneBytes exceeded the total. With
            // nothing left, eta returns an empty text and the time is dropped.
            const uint64_t left = info.totalBytes - std::min(info.doneBytes, info.totalBytes);
            const std::string time = eta(static_cast<double>(left) / info.bytesPerSecond);
            if (!time.empty()) text += " · " + time;
        }
        return text;
    }
    case Kind::verifying: return "Kiểm tra SHA-256…";
    case Kind::done:
        if (!send) return formatBytes(info.totalBytes) + " · lưu trong Tải về › Pelix Remote";
        // The new name is shown only when exactly one remote name came back and it differs from
        // the title.
        if (info.remoteNames.size() == 1 && info.remoteNames.front() != info.title) {
            return formatBytes(info.totalBytes) + " · trùng tên nên lưu thành «" + info.remoteNames.front() +
                   "» (Tải về › Pelix Remote)";
        }
        return formatBytes(info.totalBytes) + " · lưu vào Tải về › Pelix Remote ở " + peer;
    }
    return "";
}

}  // namespace pelix::TransferText
