#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QPushButton;
class SliceViewer;

// One plane of a viewer card opened large over the whole window: the plane with its controls, the heat-map switch
// and a close button. It holds no state of its own; the card that opened it drives its plane as it drives its
// own, so closing it leaves every position where it was. Its square zooms and pans; that view is its own and
// goes with it (it starts whole each time the plane opens large). Esc closes it as the close button does.
class EnlargedPlaneView final : public QWidget {
    Q_OBJECT
public:
    // Covers host (the window) and follows its size; title names the plane and the record.
    EnlargedPlaneView(const QString &planeKey, const QString &title, QWidget *host);

    SliceViewer *viewer() const { return m_viewer; }
    QCheckBox *heatMapSwitch() const { return m_switch; }
    QPushButton *closeButton() const { return m_close; }

signals:
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void fitSquare();

    QWidget *m_host;
    QWidget *m_header;
    QWidget *m_switchRow;
    SliceViewer *m_viewer;
    QCheckBox *m_switch;
    QPushButton *m_close;
};
