#pragma once

#include "transfer/file_transfer_info.h"

#include <string>

namespace pelix {

// The words every view of a transfer uses: its percentage, a one-line headline, a one-line status
// detail and a time-left phrase. Pure; any thread.
namespace TransferText {

// The integer part of the done share ("0%" ... "100%"), never rounded up; a transfer without
// bytes is 100% once done.
std::string percent(const FileTransferInfo& info);
// "còn 46 giây", "còn 2 phút", "còn 1 giờ 30 phút"; empty for anything not finite and above 0.
std::string eta(double seconds);
// What happens to which item: "Đang gửi «report.pdf»".
std::string headline(const FileTransferInfo& info);
// The status line; `peer` names the other machine.
std::string detail(const FileTransferInfo& info, const std::string& peer);

}  // namespace TransferText

}  // namespace pelix
