/*
 * Shows messages one at a time in a label along the bottom edge of a window. New messages join
 * m_pending; showNext() moves the first into m_current, dresses and places the label and starts
 * the timer, whose timeout calls showNext() again. An empty m_current means that nothing shows,
 * and only then does enqueue() start the chain itself.
 */
#include "snackbar.h"

#include "colors.h"

#include <QEvent>
#include <QLabel>
#include <QWidget>

SnackbarQueue::SnackbarQueue(QWidget *window) : QObject(window), m_window(window), m_label(new QLabel(window))
{
    // of() finds the window's queue by this name, so the two strings must stay equal or each call
    // would create another queue.
    setObjectName(QStringLiteral("snackbarQueue"));
    m_label->setObjectName(QStringLiteral("snackbar"));
    m_label->setWordWrap(true);
    m_label->setTextFormat(Qt::PlainText); // messages may carry what the user typed
    m_label->setMargin(14);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_label->hide();
    m_timer.setSingleShot(true);
    m_timer.setInterval(kDurationMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Cleared before showNext(), so that with nothing pending the queue is left idle and the
        // next enqueue() shows its message at once.
        m_current.reset();
        m_label->hide();
        showNext();
    });
    window->installEventFilter(this);
}

QColor SnackbarQueue::defaultBackground()
{
    return colors::snackbarFill;
}

SnackbarQueue *SnackbarQueue::of(QWidget *context)
{
    QWidget *window = context->window();
    if (auto *existing =
            window->findChild<SnackbarQueue *>(QStringLiteral("snackbarQueue"), Qt::FindDirectChildrenOnly))
        return existing;
    return new SnackbarQueue(window);
}

void SnackbarQueue::show(QWidget *context, const QString &text, const QColor &background)
{
    of(context)->enqueue(text, background);
}

QString SnackbarQueue::currentText() const
{
    return m_current ? m_current->text : QString();
}

QColor SnackbarQueue::currentBackground() const
{
    return m_current ? m_current->background : QColor();
}

int SnackbarQueue::pendingCount() const
{
    return static_cast<int>(m_pending.size());
}

void SnackbarQueue::enqueue(const QString &text, const QColor &background)
{
    m_pending.append({text, background});
    if (!m_current)
        showNext();
}

void SnackbarQueue::showNext()
{
    if (m_pending.isEmpty())
        return;
    m_current = m_pending.takeFirst();
    m_label->setText(m_current->text);
    m_label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; font-size: 15px; }")
                               .arg(colors::css(m_current->background)));
    // Comes after the text and the style sheet, because the label's height depends on both.
    place();
    m_label->show();
    m_label->raise();
    m_timer.start();
}

void SnackbarQueue::place()
{
    const int width = m_window->width();
    // The text wraps, so the height follows from the window's width. A heightForWidth() that is
    // not positive means the label has no such height, and the size hint stands in.
    const int height =
        m_label->heightForWidth(width) > 0 ? m_label->heightForWidth(width) : m_label->sizeHint().height();
    m_label->setGeometry(0, m_window->height() - height, width, height);
}

bool SnackbarQueue::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Resize && m_current)
        place();
    return QObject::eventFilter(watched, event);
}
