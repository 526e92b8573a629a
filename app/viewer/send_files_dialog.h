#pragma once

#include <QFileDialog>

#include <string>
#include <vector>

namespace pelix {

// The picker of the send button: files and folders together, several at once, in one dialog.
// QFileDialog picks either files or one folder; this one reads the view's selection itself when
// "Gửi" is pressed, so a mix of both goes out as chosen. Qt's own (non-native) dialog, because a
// platform dialog's selection cannot be read. Sizes and dates read in the program's locale, as the
// type names do. Main thread only.
class SendFilesDialog : public QFileDialog {
public:
    SendFilesDialog(QWidget* parent, const QString& peer);

    // The chosen items once accepted.
    const std::vector<std::string>& chosen() const { return chosen_; }

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Makes the detail view's sizes, type names and dates show whole, and all four columns side by
    // side at the dialog's size where the name column can give up the room.
    void fitColumns();
    // Puts `widget` in a new first row of the dialog's grid, across all its columns.
    void putOnTop(QWidget* widget);

    std::vector<std::string> chosen_;
    bool columnsFitted_ = false;
};

}  // namespace pelix
