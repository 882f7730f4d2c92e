#pragma once

#include <QFont>
#include <QLabel>
#include <QString>

class QColor;
class QWidget;

// A one-line label that fits its place: text too long for its width ends in "…" instead of being cut, and the
// whole text shows as a tooltip. text() and the accessible name keep the whole text.
class ElidedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setFullText(const QString &text);
    bool isElided() const;
    // What is drawn: the text, or its start with "…".
    QString shownText() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateToolTip();

    // The last elision, kept until the text, the width or the font changes: a label is painted far more often
    // than any of them changes, and eliding shapes the whole text.
    mutable QString m_elidedFrom;
    mutable int m_elidedWidth = -1;
    mutable QString m_elided;
};

// Labels for text that comes from the server or the user: always plain text, so a name such as "<b>x" or
// "<img src=...>" shows as typed instead of being read as markup.
namespace text {

QFont font(const QFont &base, int pixelSize, QFont::Weight weight);
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent);
// label() for a text of any length (a name, a value from the server): elided to its place.
ElidedLabel *elidedLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent);

// One detail row: the label at the left edge (dim grey), the value at the right edge (white, elided when the
// row is too narrow). Object names "infoRow", "infoLabel", "infoValue".
QWidget *infoRow(const QString &label, const QString &value, const QFont &font, QWidget *parent);

// A birth or scan date shown as year/month/day, the parts as they stand.
QString slashDate(const QString &year, const QString &month, const QString &day);

} // namespace text
