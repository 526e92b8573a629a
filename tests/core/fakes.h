#pragma once

// Stand-ins shared by the session-core tests: an in-memory credential store and a loopback
// socket that collects what is sent to it.

#include "core/udp_socket.h"
#include "platform/credential_store.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// The items of a fake credential store, shared by the stores a test opens, with switches for a
// store that cannot be read and for writes that fail.
struct FakeCredentials {
    std::map<std::string, std::string> items;
    bool unavailable = false;
    bool failWrites = false;
};

class FakeCredentialStore : public CredentialStore {
public:
    explicit FakeCredentialStore(std::shared_ptr<FakeCredentials> state = std::make_shared<FakeCredentials>())
        : s_(std::move(state)) {}
    Lookup get(const std::string& account) override {
        if (s_->unavailable) return {Status::unavailable, {}};
        auto it = s_->items.find(account);
        if (it == s_->items.end()) return {Status::notFound, {}};
        return {Status::found, it->second};
    }
    bool set(const std::string& account, const std::string& secret) override {
        if (s_->unavailable || s_->failWrites) return false;
        s_->items[account] = secret;
        return true;
    }
    bool remove(const std::string& account) override {
        if (s_->unavailable || s_->failWrites) return false;
        s_->items.erase(account);
        return true;
    }
    bool available() const override { return !s_->unavailable; }
    bool isFile() const override { return false; }

private:
    std::shared_ptr<FakeCredentials> s_;
};

// The datagrams that arrive at one loopback socket.
class LoopbackInbox {
public:
    LoopbackInbox() {
        socket_.onPacket = [this](Bytes bytes, const IPv4Endpoint&) {
            std::lock_guard g(lock_);
            received_.push_back(std::move(bytes));
            changed_.notify_all();
        };
        socket_.start();
    }
    IPv4Endpoint endpoint() const { return {0x7f000001, socket_.port()}; }

    // Everything `from` has sent here so far: a marker sent last from the same socket arrives last.
    std::vector<Bytes> drain(const UDPSocket& from) {
        static const Bytes marker{0xEE, 0xEE, 0xEE};
        from.send(marker, endpoint());
        std::unique_lock g(lock_);
        changed_.wait_for(g, std::chrono::seconds(10), [&] { return !received_.empty() && received_.back() == marker; });
        std::vector<Bytes> out(received_.begin(), received_.end() - (received_.empty() ? 0 : 1));
        received_.clear();
        return out;
    }
    // Waits for the first packet that matches, removing everything before it.
    std::optional<Bytes> waitFor(const std::function<bool(const Bytes&)>& matches, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock g(lock_);
        std::optional<Bytes> found;
        changed_.wait_for(g, timeout, [&] {
            for (auto it = received_.begin(); it != received_.end(); ++it) {
                if (matches(*it)) {
                    found = *it;
                    received_.erase(received_.begin(), it + 1);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    UDPSocket socket_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Bytes> received_;
};

}  // namespace pelix
