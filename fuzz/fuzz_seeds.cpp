// Under libFuzzer: writes the harness's seeds into the folder named by PELIX_FUZZ_SEEDS.
#include "fuzz/fuzz_target.h"

#include <cstdlib>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* folder = std::getenv("PELIX_FUZZ_SEEDS");
    if (!folder) return 0;
    int n = 0;
    for (const auto& seed : fuzzSeeds()) {
        std::ofstream out(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    return 0;
}
