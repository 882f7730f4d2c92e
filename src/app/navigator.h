#pragma once

#include <QStackedWidget>
#include <QString>

#include <functional>
#include <optional>

// The one navigation stack: the first screen stays at the bottom for the whole run; push asks the route
// generator for a new screen, pop discards the top one.
class Navigator final : public QStackedWidget {
    Q_OBJECT
public:
    using RouteGenerator = std::function<QWidget *(const QString &name, const std::optional<QString> &argument)>;

    Navigator(QWidget *firstScreen, RouteGenerator generator, QWidget *parent = nullptr);

    // The navigator that holds widget, or nullptr.
    static Navigator *of(const QWidget *widget);

    void push(const QString &routeName, const std::optional<QString> &argument = std::nullopt);
    // Discards the top screen; the first screen is never popped.
    void pop();

    int depth() const { return count(); }
    QWidget *top() const { return currentWidget(); }

signals:
    void stackChanged();

private:
    RouteGenerator m_generator;
};
