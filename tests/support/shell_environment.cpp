// Compiled into every test program that links the test support: before main, the program leaves
// behind what the shell running the suite exports that would change the code it tests, so the same
// tests pass from any shell.
#include "support/program_environment.h"

namespace {

[[maybe_unused]] const bool shellEnvironmentCleared = [] {
    pelix::clearShellEnvironment();
    return true;
}();

}  // namespace
