/*
 * Turns the command line into an options object, starting from the defaults in the struct and
 * overwriting what the arguments name. Values are checked as they are read, and the check that
 * involves two options comes after the loop. The first problem ends parsing with an exception
 * whose text main prints above the usage text. When an option is repeated, the last one wins.
 */
#include "server/rendezvous_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace pelix {

// Several facts here are typed by hand and must be changed together with the code: the CONNECT
// limits of 10 and 30 are constants in ConnectLimiter, the default address and port are set in
// RendezvousOptions, and the output words are printed by main and listeningLine().
std::string RendezvousOptions::usage() {
    return "Cách dùng: pelix-rendezvous [tuỳ chọn]\n"
           "Dịch vụ hẹn gặp của Pelix Remote: UDP và WebSocket trên cùng một số cổng.\n"
           "\n"
           "  --port N            cổng UDP và TCP (1-65535, mặc định 44165)\n"
           "  --bind ĐỊA_CHỈ      địa chỉ IPv4 để nghe (mặc định 127.0.0.1; 0.0.0.0 là mọi địa chỉ)\n"
           "  --cert TỆP          chuỗi chứng chỉ PEM: WebSocket chạy qua TLS (wss); cần cả --key\n"
           "  --key TỆP           khoá riêng PEM của chứng chỉ\n"
           "  --verbose           ghi cả dòng gỡ lỗi (DBG)\n"
           "  --help              in hướng dẫn này\n"
           "\n"
           "Dành cho kiểm thử:\n"
           "  --no-connect-limit  bỏ giới hạn số lần CONNECT (10 lần mỗi phút cho mỗi máy, 30 lần\n"
           "                      mỗi phút từ mỗi địa chỉ)\n"
           "  --block-udp         bắt đầu ở chế độ không đọc, không trả lời UDP, để máy khách\n"
           "                      phải dùng WebSocket\n"
           "  --relay-loss TỈ_LỆ  bỏ ngẫu nhiên tỉ lệ này (0 đến 1) của các khung chuyển tiếp, để thử\n"
           "                      đường truyền mất gói\n"
           "  Khi đang chạy: tín hiệu SIGUSR1 tắt UDP, SIGUSR2 bật lại UDP.\n"
           "\n"
           "Đầu ra chuẩn: \"LISTENING <địa chỉ>:<cổng> udp+ws\" (hoặc udp+wss) khi cả hai cổng đã mở,\n"
           "\"UDP_BLOCKED\" / \"UDP_OPEN\" khi UDP đổi chế độ, \"STOPPED\" khi dừng xong;\n"
           "\"FAILED <lý do>\" (mã thoát 1) khi không mở được cổng. Nhật ký ra đầu lỗi chuẩn.\n"
           "SIGINT hoặc SIGTERM dừng dịch vụ êm (mã thoát 0).\n";
}

RendezvousOptions RendezvousOptions::parse(const std::vector<std::string>& args) {
    RendezvousOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Steps i onto the value so that the loop does not read it as an option. Whatever follows
        // is taken: in "--port --verbose" the second word becomes the port text and is refused as
        // a number.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument("Thiếu giá trị sau " + arg + ".");
            return args[++i];
        };
        if (arg == "--port") {
            const std::string& text = value();
            // Wider than the 16-bit port, so that 70000 is read whole and then refused by the
            // range check.
            unsigned port = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            // from_chars stops at the first character that does not fit, so "80x" gives 80 with
            // end short of the text; comparing end refuses it. "-1" and an empty text fail through
            // ec.
            if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
                throw std::invalid_argument("Cổng không hợp lệ: \"" + text + "\" (cần số từ 1 đến 65535).");
            }
            o.port = static_cast<uint16_t>(port);
        } else if (arg == "--bind") {
            const std::string& text = value();
            in_addr address{};
            if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
                throw std::invalid_argument("Địa chỉ IPv4 không hợp lệ: \"" + text + "\".");
            }
            o.bindIp = ntohl(address.s_addr);
        } else if (arg == "--cert") {
            o.certFile = value();
        } else if (arg == "--key") {
            o.keyFile = value();
        } else if (arg == "--no-connect-limit") {
            o.limitConnects = false;
        } else if (arg == "--relay-loss") {
            const std::string& text = value();
            double share = -1;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), share);
            // Written as a negated range so that "nan", which from_chars accepts, is refused too:
            // comparisons with it are false.
            if (ec != std::errc() || end != text.data() + text.size() || !(share >= 0 && share <= 1)) {
                throw std::invalid_argument("Tỉ lệ mất khung không hợp lệ: \"" + text + "\" (cần số từ 0 đến 1).");
            }
            o.relayLoss = share;
        } else if (arg == "--block-udp") {
            o.blockUdp = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so an invalid argument later in the line still throws
            // instead of showing the help.
            o.help = true;
        } else {
            throw std::invalid_argument("Tuỳ chọn không rõ: \"" + arg + "\".");
        }
    }
    // Checked after the loop because the two options may come in either order.
    if (o.certFile.empty() != o.keyFile.empty()) {
        throw std::invalid_argument("--cert và --key phải đi cùng nhau.");
    }
    return o;
}

}  // namespace pelix
