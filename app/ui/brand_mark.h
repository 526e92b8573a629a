#pragma once

#include <QImage>
#include <QWidget>

namespace pelix::ui {

// The application's mark: the shipped artwork "pelix-remote-mark" scaled to a square with a soft
// shadow, or, when the artwork is missing, the two-screens symbol at 60 % of the size in the
// inherited text colour.
class BrandMark : public QWidget {
    Q_OBJECT
public:
    explicit BrandMark(int size, QWidget* parent = nullptr);
    BrandMark(int size, QImage artwork, QWidget* parent = nullptr);

    // The shipped artwork; a null image when the application carries none.
    static QImage shippedArtwork();
    bool usesArtwork() const { return !artwork_.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int size_;
    QImage artwork_;
};

}  // namespace pelix::ui
