/*
 * Turns the callbacks of a WebSocketLink into blocking calls with time-outs. The link is created,
 * used and dropped inside the serial queue's sync; its callbacks record what happened in a shared
 * State under a mutex and wake the waiting test thread. Messages land in an inbox that receive()
 * empties one at a time, while receiveType() draws on receive() and splits batches into a second
 * queue of single messages.
 */
#include "support/ws_test_client.h"

#include "core/net/web_socket_link.h"
#include "core/wire/service_messages.h"
#include "platform/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace pelix {

// The mutex guards the fields below it, not link, which is reached only through the queue.
struct WsTestClient::State {
    SerialQueue queue{"test.ws"};
    std::shared_ptr<WebSocketLink> link;

    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    std::optional<std::string> ended;  // the link's reason once it has ended
    std::deque<Bytes> inbox;
    std::deque<Bytes> unpacked;
    size_t frames = 0;
    size_t batches = 0;

    template <class Pred>
    bool waitFor(std::chrono::milliseconds timeout, Pred pred) {
        // The predicate runs with the mutex held, so callers' predicates read the fields directly
        // and must not lock it again.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
};

namespace {

// The link was built on the queue, so it is cancelled and released there before the queue stops.
void close(WsTestClient::State& state) {
    state.queue.sync([&] {
        if (state.link) state.link->cancel();
        state.link.reset();
    });
    state.queue.stop();
}

void connect(const std::shared_ptr<WsTestClient::State>& state, const std::string& url, WebSocketSettings settings) {
    settings.connectTimeout = std::chrono::seconds(10);
    state->queue.sync([&] {
        state->link = std::make_shared<WebSocketLink>(url, state->queue, std::move(settings));
        // The state owns the link and the link holds these callbacks; a shared pointer here would
        // form a cycle that keeps both alive. A callback that comes after the state has gone does
        // nothing.
        std::weak_ptr<WsTestClient::State> weak = state;
        auto update = [weak](auto step) {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                step(*s);
                s->changed.notify_all();
            }
        };
        state->link->onOpen = [update] { update([](WsTestClient::State& s) { s.opened = true; }); };
        state->link->onMessage = [update](Bytes message) {
            update([&](WsTestClient::State& s) { s.inbox.push_back(std::move(message)); });
        };
        state->link->onClose = [update](const std::string& reason) {
            update([&](WsTestClient::State& s) { s.ended = reason; });
        };
        state->link->start();
    });
    // Waits longer than the link's own 10 seconds to connect, leaving it time to report its reason
    // before this falls back to "timed out".
    state->waitFor(std::chrono::seconds(15), [&] { return state->opened || state->ended; });
    std::optional<std::string> failure;
    {
        std::lock_guard lock(state->mutex);
        // Only opened decides: a connection that opened and ended straight away counts as a
        // success, and the end shows up in waitForEnd().
        if (!state->opened) failure = state->ended.value_or("timed out");
    }
    if (failure) {
        // The constructor throws, so no destructor runs: end the link and the queue here, or the
        // queue's thread outlives its owner.
        close(*state);
        throw std::runtime_error("WebSocket: " + *failure);
    }
}

}  // namespace

WsTestClient::WsTestClient(uint16_t port, const std::string& target) : state_(std::make_shared<State>()) {
    connect(state_, "ws://127.0.0.1:" + std::to_string(port) + target, {});
}

WsTestClient::WsTestClient(uint16_t port, const std::string& target, const std::string& caFile)
    : state_(std::make_shared<State>()) {
    WebSocketSettings settings;
    settings.extraCAFile = caFile;
    connect(state_, "wss://localhost:" + std::to_string(port) + target, std::move(settings));
}

WsTestClient::~WsTestClient() { close(*state_); }

void WsTestClient::send(Bytes message) {
    state_->queue.sync([&] {
        if (state_->link) state_->link->send(std::move(message));
    });
}

std::optional<Bytes> WsTestClient::receive(std::chrono::milliseconds timeout) {
    // An end wakes the wait too, but the inbox is looked at first below, so messages that arrived
    // before the end are still handed out.
    state_->waitFor(timeout, [&] { return !state_->inbox.empty() || state_->ended; });
    std::lock_guard lock(state_->mutex);
    if (state_->inbox.empty()) return std::nullopt;
    Bytes m = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    return m;
}

// Messages of other types met on the way are dropped for good, so a test must ask for types in the
// order they arrive. The time-out covers the whole search, not each frame.
std::optional<Bytes> WsTestClient::receiveType(uint8_t type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        {
            // Leftovers of an earlier batch come first, which keeps arrival order and finds them
            // even with a zero time-out. The block ends the lock before receive(), which takes the
            // same mutex.
            std::lock_guard lock(state_->mutex);
            while (!state_->unpacked.empty()) {
                Bytes m = std::move(state_->unpacked.front());
                state_->unpacked.pop_front();
                if (!m.empty() && m[0] == type) return m;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = receive(left);
        if (!m) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        // Frames are counted here only, so messages taken with receive() directly are not in the
        // totals.
        ++state_->frames;
        if (!m->empty() && (*m)[0] == ServiceType::BATCH) {
            ++state_->batches;
            // Each record is copied into bytes of its own, since the views should not outlast the
            // frame m. A batch of three records adds 1 to frames, 1 to batches and 3 entries to
            // unpacked; the next pass searches them.
            for (ByteView r : Batch::decode(*m)) state_->unpacked.emplace_back(r.begin(), r.end());
        } else {
            state_->unpacked.push_back(std::move(*m));
        }
    }
}

bool WsTestClient::waitForEnd(std::chrono::milliseconds timeout) {
    // True at once when the link has already ended; messages still in the inbox stay available.
    return state_->waitFor(timeout, [&] { return state_->ended.has_value(); });
}

size_t WsTestClient::framesReceived() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

size_t WsTestClient::batchesReceived() const {
    std::lock_guard lock(state_->mutex);
    return state_->batches;
}

}  // namespace pelix
