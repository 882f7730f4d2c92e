/*
 * Keeps one ring widget over the control that has the keyboard focus. An application-wide event
 * filter tracks whether the keyboard or the mouse was used last. That switch and Qt's focusChanged
 * signal both end in follow(), which drops a ring that no longer fits and builds a new one. The
 * proxy style uses the same painting routine for a focused tab and suppresses the style's other
 * focus rectangles.
 */
#include "focus_outline.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>

namespace {

constexpr qreal kRadius = 6;
FocusOutline *g_outline = nullptr;

// The line itself: a child laid over the focused control, following its size. A QFocusFrame, so screen
// readers do not count it among the control's children.
class Ring final : public QFocusFrame {
public:
    explicit Ring(QWidget *target) : QFocusFrame(target)
    {
        setObjectName(QStringLiteral("focusOutline"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(target->rect());
        target->installEventFilter(this);
        raise();
        show();
    }

    QWidget *target() const { return parentWidget(); }

protected:
    // Replaces QFocusFrame's own filter, which places a frame for the widget given to setWidget().
    // None is set here, so the ring tracks its parent itself. Returning false lets the target
    // handle the event as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // A child added later is stacked above the ring and would cover the line.
        if (watched == parentWidget() && event->type() == QEvent::ChildAdded)
            raise();
        return false;
    }
    bool event(QEvent *event) override { return QWidget::event(event); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        FocusOutline::paint(painter, QRectF(rect()));
    }
};

// Controls that show their focus in their own way, or take it only to pass it on.
bool outlines(const QWidget *widget)
{
    // A tab bar would otherwise get a ring around the whole bar besides the line AppStyle draws
    // around its focused tab.
    return !qobject_cast<const QLineEdit *>(widget) && !qobject_cast<const QTabBar *>(widget) &&
           !qobject_cast<const QAbstractScrollArea *>(widget) && widget->focusPolicy() != Qt::NoFocus;
}

} // namespace

FocusOutline::FocusOutline(QObject *parent) : QObject(parent) {}

void FocusOutline::install(QApplication &app)
{
    if (g_outline)
        return;
    g_outline = new FocusOutline(&app);
    app.installEventFilter(g_outline);
    connect(&app, &QApplication::focusChanged, g_outline, &FocusOutline::follow);
}

QWidget *FocusOutline::outlined()
{
    if (!g_outline || !g_outline->m_ring)
        return nullptr;
    return g_outline->m_ring->parentWidget();
}

void FocusOutline::paint(QPainter &painter, const QRectF &rect)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, kWidth));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so the path moves in by half the pen's width: with kWidth 2
    // each side moves in by 1, and the stroke stays inside rect instead of being clipped at the
    // widget's edge.
    const qreal half = kWidth / 2.0;
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), kRadius, kRadius);
    painter.restore();
}

bool FocusOutline::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        if (!m_keyboard) {
            m_keyboard = true;
            follow();
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (m_keyboard) {
            m_keyboard = false;
            follow();
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void FocusOutline::follow()
{
    QWidget *focus = QApplication::focusWidget();
    const bool wanted = m_keyboard && focus && outlines(focus);
    // m_ring is a QPointer, so a ring destroyed along with its target already reads as null here.
    // Otherwise the old ring is hidden at once and deleted later, since this can run in the middle
    // of event delivery.
    if (m_ring && (!wanted || m_ring->parentWidget() != focus)) {
        m_ring->hide();
        m_ring->deleteLater();
        m_ring = nullptr;
    }
    if (wanted && !m_ring)
        m_ring = new Ring(focus);
}

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    if (element == PE_FrameFocusRect) {
        if (qobject_cast<const QTabBar *>(widget))
            FocusOutline::paint(*painter, QRectF(option->rect));
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}
