#pragma once

#include "support/child_process.h"

namespace pelix {

// Makes a program's environment the test's own, so the suite runs the same from any shell: removes
// what the shell may export that would change the program (the desktop session it would join:
// display, buses, XDG folders and desktop, session manager; the language; Qt's switches and the
// program's own PLXR_ switches) unless `options.env` sets it, and runs it in C.UTF-8 unless the
// test sets LC_ALL. Everything else passes (PATH, TMPDIR, the sanitizers' options).
//
// A program on an X display gets a private session bus (SessionBus, held in `options.companions`
// until the program has ended) unless the test gives it one: without an address libdbus would
// start a bus for that display that outlives the test. A program without a display gets none.
void isolateProgramEnvironment(ChildProcess::Options& options);

// The same for the test program itself, whose libraries read some of those switches in process:
// removes them from its environment and sets C.UTF-8. Every test program calls it before main
// (shell_environment.cpp); benchmarks keep the switches they are run with.
void clearShellEnvironment();

}  // namespace pelix
