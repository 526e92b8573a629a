#pragma once

#include <QFileDialog>

#include <string>
#include <vector>

namespace pelix {

// The picker of the send button: files and folders together, several at once, in one dialog.
// QFileDialog picks either files or one folder; this one reads the view's selection itself when
// "Gửi" is pressed, so a mix of both goes out as chosen. Qt's own (non-native) dialog, because a
// platform dialog's selection cannot be read. Main thread only.
class SendFilesDialog : public QFileDialog {
public:
    SendFilesDialog(QWidget* parent, const QString& peer);

    // The chosen items once accepted.
    const std::vector<std::string>& chosen() const { return chosen_; }

    void accept() override;

private:
    // Puts `widget` in a new first row of the dialog's grid, across all its columns.
    void putOnTop(QWidget* widget);

    std::vector<std::string> chosen_;
};

}  // namespace pelix
