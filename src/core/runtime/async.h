#pragma once

#include <QCoroTask>

#include <QPointer>

// The two async idioms every screen uses.
//
// 1. Fire-and-forget work (a button's action, a page's loading) is started with startDetached(): it awaits the
//    task, and whatever it throws is printed as one console line instead of vanishing. This is the client's
//    top-level error handling: the application keeps running.
//
// 2. A QObject member coroutine must not touch its object after a co_await if the object was deleted while
//    suspended. Take a guard before the first co_await and leave at once when it reports the object gone:
//
//        QCoro::Task<> Page::load() {
//            const LifeGuard alive(this);
//            auto members = co_await ApiService::getMemberList();
//            if (!alive) co_return;   // the page was discarded: drop the answer
//            ...
//        }
//
//    Never capture `this` in a lambda that is itself a coroutine; write member coroutines instead.

namespace async {

// Starts task (already running) and owns its end: an exception it throws is printed, never lost.
void startDetached(QCoro::Task<> task);

// The line startDetached prints for an escaped error.
QString unhandledErrorLine(const QString &what);

} // namespace async

class LifeGuard final {
public:
    explicit LifeGuard(QObject *object) : m_object(object) {}
    explicit operator bool() const { return !m_object.isNull(); }

private:
    QPointer<QObject> m_object;
};
