/*
 * Reads the permissions on a timer and hands each answer to a callback. readNow() does both on the
 * calling thread; readSoon() reads on a serial queue and posts the answer to the main queue. The
 * posted steps hold the shared state, not the poll itself, so a late answer can still run after
 * the poll is gone.
 */
#include "app/permission_poll.h"

namespace pelix {

struct PermissionPoll::Shared {
    Shared(std::shared_ptr<Permissions> p, MainQueue& m, std::function<void(Answer)> a)
        : permissions(std::move(p)), main(m), onAnswer(std::move(a)) {}

    std::shared_ptr<Permissions> permissions;
    MainQueue& main;
    std::function<void(Answer)> onAnswer;
    std::atomic<bool> reading{false};
    // Cleared on the main thread when the poll goes: answers still on their way are dropped.
    std::atomic<bool> alive{true};

    Answer read() const { return {permissions->screenCapture(), permissions->accessibility()}; }
};

PermissionPoll::PermissionPoll(std::shared_ptr<Permissions> permissions, MainQueue& main,
                               std::function<void(Answer)> onAnswer, std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>(std::move(permissions), main, std::move(onAnswer))),
      queue_(std::make_unique<SerialQueue>("plxr.permissions")) {
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { readSoon(); });
    timer_.start();
}

PermissionPoll::~PermissionPoll() {
    timer_.stop();
    shared_->alive = false;
    queue_->stop();
}

PermissionPoll::Answer PermissionPoll::readNow() {
    const Answer answer = shared_->read();
    shared_->onAnswer(answer);
    return answer;
}

void PermissionPoll::readSoon() {
    // Tests and sets the flag in one step. It is cleared only when the main queue runs the answer,
    // so a busy main thread holds back new readings too.
    if (shared_->reading.exchange(true)) return;
    queue_->post([shared = shared_] {
        const Answer answer = shared->read();
        shared->main.post([shared, answer] {
            shared->reading = false;
            if (shared->alive) shared->onAnswer(answer);
        });
    });
}

}  // namespace pelix
