#pragma once

// Stand-ins shared by the session-core tests: an in-memory credential store, a loopback socket
// that collects what is sent to it, a delegate that records the engine's reports, and a way to
// run a step on the engine queue.

#include "core/net/udp_socket.h"
#include "core/session/engine.h"
#include "core/session/engine_delegate.h"
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace pelix {

inline constexpr uint64_t kMs = 1'000;  // the engine clock counts microseconds
inline constexpr uint64_t kSec = 1'000'000;
inline constexpr uint32_t kLoopback = 0x7f000001;

// Runs `f` on the engine queue, waits for it and returns its result.
template <class F>
auto onQueue(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        Engine::queue().sync([&] { f(); });
    } else {
        std::optional<R> r;
        Engine::queue().sync([&] { r.emplace(f()); });
        return std::move(*r);
    }
}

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
    std::optional<std::vector<std::string>> accounts() override {
        if (s_->unavailable) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& [account, secret] : s_->items) names.push_back(account);
        return names;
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
    // A marker that never comes fails the test, which then sees what did arrive.
    std::vector<Bytes> drain(const UDPSocket& from) {
        static const Bytes marker{0xEE, 0xEE, 0xEE};
        from.send(marker, endpoint());
        std::unique_lock g(lock_);
        const bool marked = changed_.wait_for(g, std::chrono::seconds(10), [&] {
            return std::find(received_.begin(), received_.end(), marker) != received_.end();
        });
        if (!marked) ADD_FAILURE() << "the marker sent after the packets never arrived: they may be missing too";
        auto end = std::find(received_.begin(), received_.end(), marker);
        std::vector<Bytes> out(received_.begin(), end);
        received_.erase(received_.begin(), end == received_.end() ? end : end + 1);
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
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Bytes> received_;
    // Last: destroyed first, so that its receive thread has stopped before what it fills goes.
    UDPSocket socket_{0};
};

// What an engine reported to its delegate, in order.
struct Reports : EngineDelegate {
    void engineConnectProgress(Engine&, const std::string& text) override { progress.push_back(text); }
    void engineConnectFailed(Engine&, const std::string& text) override { failures.push_back(text); }
    void engineViewerConnected(Engine&, const std::shared_ptr<PeerSession>& s) override { connected.push_back(s); }
    void engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& s) override { started.push_back(s); }
    void engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>&, const std::string& reason) override {
        closed.push_back(reason);
    }
    std::vector<std::string> progress, failures, closed;
    std::vector<std::shared_ptr<PeerSession>> connected, started;
};

// The packets of one type, in order.
inline std::vector<Bytes> ofType(const std::vector<Bytes>& packets, uint8_t type) {
    std::vector<Bytes> out;
    for (const auto& p : packets) {
        if (!p.empty() && p[0] == type) out.push_back(p);
    }
    return out;
}

}  // namespace pelix
