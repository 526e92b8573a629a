#include "core/session/session_files.h"

#include "core/session/peer_session.h"
#include "platform/serial_queue.h"

namespace pelix {

DefaultSessionFiles::DefaultSessionFiles(const PeerSession& session)
    : hostRole_(session.role == PeerSession::Role::host),
      peerId_(session.peerId),
      ended_(std::make_shared<Locked<bool>>(false)),
      queue_(std::make_unique<SerialQueue>("plxr.files")) {}

// Destroying the queue drops the steps not yet run and joins its thread.
DefaultSessionFiles::~DefaultSessionFiles() = default;

// Without the transfer subsystem no transfer can exist: file datagrams and messages reach the hub's
// queue, as the session expects, and end there.
void DefaultSessionFiles::handleChannel(uint8_t, Bytes, uint64_t) {
    queue_->post([ended = ended_] {
        if (ended->get()) return;
    });
}

void DefaultSessionFiles::handleMessage(uint8_t, Bytes) {
    queue_->post([ended = ended_] {
        if (ended->get()) return;
    });
}

void DefaultSessionFiles::sessionClosed(const std::string&) {
    queue_->post([ended = ended_] { ended->set(true); });
}

bool DefaultSessionFiles::ended() const { return ended_->get(); }

void DefaultSessionFiles::syncForTest() { queue_->sync([] {}); }

}  // namespace pelix
