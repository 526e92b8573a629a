#include "core/net/udp_socket.h"

#include <netinet/in.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelix {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopbackIp = 0x7F000001;

struct Received {
    Bytes bytes;
    IPv4Endpoint from;
    std::string thread;
};

// Collects what a socket's receive thread hands over.
class Inbox {
public:
    UDPSocket::PacketHandler handler() {
        return [this](Bytes bytes, const IPv4Endpoint& from) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex_);
            items_.push_back({std::move(bytes), from, name});
            changed_.notify_all();
        };
    }

    // Waits generously for the count to be reached.
    std::vector<Received> waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> items_;
};

TEST(UDPSocket, DeliversDatagramsWithSenderOnReceiveThread) {
    UDPSocket a(0), b(0);
    ASSERT_NE(a.port(), 0);
    ASSERT_NE(b.port(), a.port());
    Inbox inbox;
    b.onPacket = inbox.handler();
    b.start();

    const IPv4Endpoint toB{kLoopbackIp, b.port()};
    const Bytes largest(65507, 0x5A);  // the largest IPv4 UDP payload
    EXPECT_TRUE(a.send(Bytes{}, toB));  // an empty datagram is no packet
    EXPECT_TRUE(a.send(toBytes("first"), toB));
    EXPECT_TRUE(a.send(largest, toB));
    EXPECT_TRUE(a.send(toBytes("last"), toB));

    auto got = inbox.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, toBytes("first"));
    EXPECT_EQ(got[1].bytes, largest);
    EXPECT_EQ(got[2].bytes, toBytes("last"));
    for (const auto& r : got) {
        EXPECT_EQ(r.from, (IPv4Endpoint{kLoopbackIp, a.port()}));
        EXPECT_EQ(r.thread, "plxr.udp");
    }
}

// A batch goes out in as few messages as the kernel takes, runs of equal lengths cut into
// datagrams by the kernel; the receiver must still see each datagram whole, alone and in order.
TEST(UDPSocket, SendManyDeliversEveryDatagramSeparately) {
    UDPSocket a(0), b(0);
    Inbox inbox;
    b.onPacket = inbox.handler();
    b.start();
    std::vector<Bytes> batch;
    auto add = [&](size_t size) {
        Bytes d(size, static_cast<uint8_t>(batch.size()));
        d[0] = static_cast<uint8_t>(batch.size() >> 8);
        batch.push_back(std::move(d));
    };
    for (int i = 0; i < 150; ++i) add(1200);  // more than one message's worth of segments
    add(700);                                  // a shorter last segment closes a run
    add(1200);
    add(1300);  // longer: a run of its own
    add(3);
    add(65507);
    for (int i = 0; i < 3; ++i) add(1200);

    EXPECT_EQ(a.sendMany(batch, IPv4Endpoint{kLoopbackIp, b.port()}), batch.size());
    auto got = inbox.waitFor(batch.size());
    ASSERT_EQ(got.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].bytes, batch[i]);
    }
}

TEST(UDPSocket, KeepsReceivingAfterSilence) {
    UDPSocket a(0), b(0);
    Inbox inbox;
    b.onPacket = inbox.handler();
    b.start();
    std::this_thread::sleep_for(800ms);  // several receive time-outs pass unseen
    EXPECT_TRUE(a.send(toBytes("late"), {kLoopbackIp, b.port()}));
    auto got = inbox.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, toBytes("late"));
}

TEST(UDPSocket, SendReportsRefusedDatagrams) {
    UDPSocket a(0);
    EXPECT_FALSE(a.send(Bytes(65508, 1), {kLoopbackIp, 9})) << "larger than a datagram can be";
    EXPECT_FALSE(a.send(toBytes("x"), {kLoopbackIp, 0})) << "port 0 is no destination";
}

TEST(UDPSocket, TakenPortThrowsPosixErrorWithReadableText) {
    UDPSocket first(0);
    try {
        UDPSocket second(first.port());
        FAIL() << "bound a port that is in use";
    } catch (const UDPSocketError& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        const std::string text = e.what();
        EXPECT_NE(text.find("Không mở được cổng UDP " + std::to_string(first.port())), std::string::npos) << text;
        EXPECT_NE(text.find("POSIX " + std::to_string(EADDRINUSE)), std::string::npos) << text;
    }
}

TEST(UDPSocket, CanBeDestroyedFromItsOwnCallback) {
    auto doomed = std::make_unique<UDPSocket>(0);
    const uint16_t port = doomed->port();
    std::mutex mutex;
    std::condition_variable cv;
    bool destroyed = false;
    doomed->onPacket = [&](Bytes, const IPv4Endpoint&) {
        std::lock_guard lock(mutex);
        if (destroyed) return;
        doomed.reset();
        destroyed = true;
        cv.notify_all();
    };
    doomed->start();
    UDPSocket sender(0);
    std::unique_lock lock(mutex);
    // Resend until the receiver has seen one, in case the first datagram raced the start.
    for (int i = 0; i < 100 && !destroyed; ++i) {
        lock.unlock();
        sender.send(toBytes("bye"), {kLoopbackIp, port});
        lock.lock();
        cv.wait_for(lock, 200ms, [&] { return destroyed; });
    }
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace pelix
