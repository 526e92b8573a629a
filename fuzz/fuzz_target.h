#pragma once

// What every harness defines besides LLVMFuzzerTestOneInput: its seed inputs, made with the
// program's own encoders. Under libFuzzer (scripts/fuzz.sh) the seeds are written to the corpus
// folder named by PELIX_FUZZ_SEEDS; in the ordinary build fuzz_driver.cpp runs the seeds and
// random mutations of them for a few seconds, as a CTest.

#include "core/support/byte_codec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<pelix::Bytes> fuzzSeeds();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
