#pragma once

#include <QWindow>

namespace pelix {

// Asks the window manager to keep part of a top-level window at an aspect ratio while the user
// resizes the window: the size hints' aspect ratio (width : height), with `baseHeight` (the rows
// above that part) as the base size, which the manager takes off before it compares. Qt offers no
// such setting, and it writes the size hints anew whenever it sets the window's geometry itself,
// so the owner applies this again after each of its own resizes. The other hints are kept.
//
// Main thread; on the xcb platform only (elsewhere it does nothing). Uses Qt's own connection, so
// that it reaches the server after Qt's own writes of the hints.
void setWindowAspect(QWindow* window, int width, int height, int baseHeight);

}  // namespace pelix
