#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace pelix {

// How many Ed25519 signature checks the service spends, decided before each check is made.
//
// Why: a check costs 60 to 200 µs of the service's one thread, and a forged REGISTER costs its
// sender nothing to make: 190,000 forged REGISTERs a second once kept the service busy with checks
// alone and made genuine machines wait seconds for an answer. So every check is paid from token
// buckets first, and what no bucket pays for is dropped unchecked:
//   - a message that a registered machine's kept key is to vouch for and that arrives on the route
//     the machine already holds is paid from that machine's own bucket (genuine machines send one
//     REGISTER in 15 s and a CONNECT in half a second while connecting, so theirs is never empty
//     unless someone writes datagrams in the name of their very address and port);
//   - every other message is paid from the bucket of its source (a UDP sender's address, or a
//     WebSocket connection) and from one bucket shared by all such sources, which caps what
//     strangers together can cost however many addresses they use.
// Buckets start full and are forgotten once full again. A source's bucket is made only when the
// shared bucket can pay, so the sources followed at once stay a few thousand however many
// addresses a flood comes from.
//
// Not thread-safe: lives on the service's thread. Times are Clock microseconds passed in.
class SignatureBudget {
public:
    struct Limits {
        double machineBurst = 64;
        double machinePerSecond = 16;
        double sourceBurst = 32;
        double sourcePerSecond = 16;
        double strangersBurst = 1000;
        double strangersPerSecond = 1000;
    };

    SignatureBudget() : SignatureBudget(Limits{}) {}
    explicit SignatureBudget(Limits limits);

    // A check for a registered machine, on the route it holds.
    bool allowMachine(uint32_t machine, uint64_t now);
    // A check for anything else, from the given source (see sourceOfUdp / sourceOfConnection).
    bool allowStranger(uint64_t source, uint64_t now);
    // Forgets buckets that have filled up again.
    void prune(uint64_t now);

    static uint64_t sourceOfUdp(uint32_t address) { return address; }
    static uint64_t sourceOfConnection(uint64_t connection) { return (uint64_t{1} << 63) | connection; }

    size_t trackedSources() const { return sources_.size(); }
    size_t trackedMachines() const { return machines_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        uint64_t at = 0;
    };
    static void refill(Bucket& bucket, double burst, double perSecond, uint64_t now);
    static bool take(Bucket& bucket, double burst, double perSecond, uint64_t now);

    Limits limits_;
    Bucket strangers_;
    std::unordered_map<uint32_t, Bucket> machines_;
    std::unordered_map<uint64_t, Bucket> sources_;
};

}  // namespace pelix
