/*
 * Picks a name for this computer: the pretty name from machine-info, then the kernel's host name,
 * then a fixed word, so the result is never empty.
 */
#include "platform/host_name.h"

#include <unistd.h>

#include <fstream>

namespace pelix {

std::string computerName() {
    // systemd keeps the pretty name in /etc/machine-info as PRETTY_HOSTNAME=…, possibly quoted.
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        const std::string key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        // Strips one matching pair of quotes: "Studio" gives Studio, while a lone quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    // Zero-filled and read one byte short, so a truncated name still ends in a null.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) == 0 && name[0]) return name;
    return "máy tính";
}

}  // namespace pelix
