#include "async.h"

#include "runtime/diagnostics.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace async {
namespace {

QCoro::Task<> awaitAndReport(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        diagnostics::printLine(unhandledErrorLine(QString::fromUtf8(error.what())));
    } catch (...) {
        diagnostics::printLine(unhandledErrorLine(QStringLiteral("unknown error")));
    }
}

} // namespace

QString unhandledErrorLine(const QString &what)
{
    return QStringLiteral("❌ Unhandled error: ") + what;
}

void startDetached(QCoro::Task<> task)
{
    // The reporting coroutine starts at once and runs to its end on its own; its Task handle is not needed.
    awaitAndReport(std::move(task));
}

QCoro::Task<> runOnThreadPool(std::function<void()> work)
{
    // The exception is carried across by hand: QtConcurrent would wrap anything but a QException.
    std::exception_ptr error;
    const QFuture<void> done = QtConcurrent::run([&work, &error] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    });
    co_await done;
    if (error)
        std::rethrow_exception(error);
}

} // namespace async
