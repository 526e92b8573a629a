#pragma once

namespace pelix {

// The moving test pattern of "--test-pattern": a window whose blue bar sweeps across once every
// 120 frames under a line of sample text with the frame number, redrawn 60 times a second, for
// measuring latency and sharpness through a session. Lives on the main thread until the process
// ends.
namespace TestPattern {
void show();
}

}  // namespace pelix
