#pragma once

#include <QColor>
#include <QIcon>

namespace pelix {

// The symbols of the viewer window's controls, drawn with QPainter: there is no icon theme to
// rely on on a bare X server.
enum class WindowSymbol { sendFiles, fetchFiles, stats, fullScreen, disconnect };

// Drawn in `ink` (the red of disconnect keeps its own colours).
QIcon windowSymbol(WindowSymbol symbol, const QColor& ink = QColor(230, 230, 230));

}  // namespace pelix
