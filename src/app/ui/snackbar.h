#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QLabel;
class QWidget;

// The app-wide queue of transient messages at the bottom of the window: each shows for 4 s, the next waits for
// the one before it.
class SnackbarQueue final : public QObject {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 4000;

    // Queues text on the window of context.
    static void show(QWidget *context, const QString &text, const QColor &background = defaultBackground());
    // The queue of context's window (created on first use).
    static SnackbarQueue *of(QWidget *context);
    static QColor defaultBackground();

    QString currentText() const; // empty when nothing shows
    QColor currentBackground() const;
    int pendingCount() const; // waiting behind the current one

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit SnackbarQueue(QWidget *window);
    void enqueue(const QString &text, const QColor &background);
    void showNext();
    void place();

    struct Message {
        QString text;
        QColor background;
    };
    QWidget *m_window;
    QLabel *m_label;
    QTimer m_timer;
    QList<Message> m_pending;
    std::optional<Message> m_current;
};
