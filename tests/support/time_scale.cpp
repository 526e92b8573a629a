/*
 * Reads the scale from the environment once, on the first call, and falls back to 1.0 for a value
 * it cannot use.
 */
#include "support/time_scale.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace pelix {

double testTimeScale() {
    static const double scale = [] {
        const char* text = std::getenv("PELIX_TEST_TIME_SCALE");
        if (!text) return 1.0;
        try {
            size_t used = 0;
            double value = std::stod(text, &used);
            // The whole text must be a number: "2.5" gives 2.5, while "2x" (used is 1, size 2) and
            // "0.5" give 1.0.
            return used == std::string(text).size() && value >= 1 ? value : 1.0;
        } catch (const std::exception&) {
            return 1.0;
        }
    }();
    return scale;
}

}  // namespace pelix
