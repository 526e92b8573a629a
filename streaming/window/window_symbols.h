#pragma once

#include <QIcon>

namespace pelix {

// The symbols of the viewer window's controls, drawn with QPainter: there is no icon theme to
// rely on on a bare X server.
enum class WindowSymbol { sendFiles, fetchFiles, stats, fullScreen, disconnect };

QIcon windowSymbol(WindowSymbol symbol);

}  // namespace pelix
