#pragma once

#include <QCoroTask>

#include <QPointer>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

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
//
// 3. Work too heavy for the UI thread (decoding, parsing, writing many files) is awaited with onThreadPool():
//    it runs on Qt's global thread pool and the coroutine resumes on the UI thread with its result, or with the
//    exception it threw. The LifeGuard rule is unchanged: the owner may be gone when the work is done.
//
//        const LifeGuard alive(this);
//        QImage image = co_await async::onThreadPool([bytes] { return QImage::fromData(bytes); });
//        if (!alive) co_return;
//
//    The work must not touch widgets or the object that awaits it: give it copies of its inputs.

namespace async {

// Starts task (already running) and owns its end: an exception it throws is printed, never lost.
void startDetached(QCoro::Task<> task);

// The line startDetached prints for an escaped error.
QString unhandledErrorLine(const QString &what);

// Runs work on the global thread pool; resumes the awaiting coroutine on the thread that awaited (the UI
// thread) once it is done, and rethrows there whatever work threw.
QCoro::Task<> runOnThreadPool(std::function<void()> work);

// runOnThreadPool for work that yields a value.
template<typename Work>
QCoro::Task<std::invoke_result_t<Work &>> onThreadPool(Work work)
{
    using Result = std::invoke_result_t<Work &>;
    if constexpr (std::is_void_v<Result>) {
        co_await runOnThreadPool(std::move(work));
    } else {
        std::optional<Result> result;
        // Built before the co_await: g++ 12 mishandles temporaries that live across a suspension.
        std::function<void()> job = [&result, &work] { result.emplace(work()); };
        co_await runOnThreadPool(std::move(job));
        Result value = std::move(*result);
        co_return value;
    }
}

} // namespace async

class LifeGuard final {
public:
    explicit LifeGuard(QObject *object) : m_object(object) {}
    explicit operator bool() const { return !m_object.isNull(); }

private:
    QPointer<QObject> m_object;
};
