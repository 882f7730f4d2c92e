#pragma once

#include <QObject>
#include <QPointer>
#include <QProxyStyle>

class QApplication;
class QWidget;

// The app's one focus outline: a white rounded line of width 2 along the edge of the control that has the
// keyboard focus, drawn while the keyboard is in use (from a key press until the next mouse press), so a
// control clicked with the mouse shows nothing new. Text fields are left out: their accent border already
// says where the caret is. Tabs of a tab bar get the same line through AppStyle.
class FocusOutline final : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 2;

    // Starts following the focus of app; once per process.
    static void install(QApplication &app);
    // The outline now drawn, for tests and screenshots: the widget it surrounds, or null.
    static QWidget *outlined();

    // Paints the outline inside rect.
    static void paint(QPainter &painter, const QRectF &rect);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit FocusOutline(QObject *parent);
    void follow();

    bool m_keyboard = false;
    QPointer<QWidget> m_ring;
};

// Fusion with the app's focus outline: the only focus frame it draws is the outline around a focused tab (the
// other controls get theirs from FocusOutline, so no control shows two).
class AppStyle final : public QProxyStyle {
    Q_OBJECT
public:
    AppStyle();
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override;
};
