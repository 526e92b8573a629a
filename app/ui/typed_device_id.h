#pragma once

#include <QString>

class QLineEdit;

namespace pelix::ui {

// The machine code as the user types it: the first nine ASCII digits of `text`, in groups of three
// from the left separated by single blanks ("123 456 789", "12 3" never: "123 4"). Every other
// character goes, judged by what the user sees as one character: a digit carrying a combining mark
// and digits of other scripts are dropped too. Idempotent.
QString formatTypedDeviceId(const QString& text);

// Keeps `field` in that form as the user types or pastes, with the cursor after the same digits as
// before the change.
void keepTypedDeviceIdFormatted(QLineEdit* field);

}  // namespace pelix::ui
