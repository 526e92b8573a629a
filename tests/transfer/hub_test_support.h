#pragma once

#include "core/session/peer_path.h"
#include "transfer/file_link.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelix::test {

// One direction of a fake session between two hubs: reliable messages and datagrams wait in a box
// until the test delivers them, possibly reordered, delayed or lost.
struct FakeLink : FileLink {
    struct Packet {
        bool reliable;
        uint8_t type;
        Bytes body;
    };
    std::mutex lock;
    std::vector<Packet> box;
    std::atomic<bool> up{true};
    std::optional<PeerPath> currentPath = PeerPath::direct(IPv4Endpoint{0x7F000001, 1});

    bool alive() const override { return up; }
    bool canSeal() const override { return up; }
    void sendReliable(uint8_t type, Bytes body) override {
        std::lock_guard guard(lock);
        box.push_back({true, type, std::move(body)});
    }
    void sendDatagrams(std::span<const Bytes> plaintexts) override {
        std::lock_guard guard(lock);
        for (const Bytes& p : plaintexts) box.push_back({false, p[0], Bytes(p.begin() + 1, p.end())});
    }
    std::optional<PeerPath> path() const override { return currentPath; }
    std::vector<Packet> take() {
        std::lock_guard guard(lock);
        return std::exchange(box, {});
    }
};

// Bytes that differ from file to file and from offset to offset.
inline std::string pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace pelix::test
