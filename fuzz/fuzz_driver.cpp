// Runs a harness without libFuzzer: every seed, then random mutations of the seeds (bit flips,
// cuts, inserted and repeated bytes) until the time is up. A crash or sanitizer report fails the
// CTest; the count of inputs is printed.
//
//   <harness> [--seconds N] [--quiet]      (--quiet: the code's own log lines on stderr go nowhere)

#include "fuzz/fuzz_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

int main(int argc, char** argv) {
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::stod(argv[i + 1]);
        if (std::string(argv[i]) == "--quiet") {
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
        }
    }
    auto seeds = fuzzSeeds();
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937_64 random(12345);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = seeds.size();
    pelix::Bytes input;
    while (std::chrono::steady_clock::now() < end) {
        for (int batch = 0; batch < 256; ++batch, ++runs) {
            input = seeds.empty() ? pelix::Bytes{} : seeds[random() % seeds.size()];
            const int edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits; ++e) {
                const size_t at = input.empty() ? 0 : random() % input.size();
                switch (random() % 5) {
                    case 0:
                        if (!input.empty()) input[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                        break;
                    case 1:
                        if (!input.empty()) input[at] = static_cast<uint8_t>(random());
                        break;
                    case 2:
                        input.resize(at);
                        break;
                    case 3:
                        input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
                        break;
                    default:
                        if (!input.empty()) input.insert(input.end(), input.begin(), input.begin() + static_cast<long>(at));
                        break;
                }
            }
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
    }
    std::printf("%llu inputs in %.1f s, no finding\n", static_cast<unsigned long long>(runs), seconds);
    return 0;
}
