#include "token_store.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>
#include <QMetaObject>

namespace {

const QString kService = QStringLiteral("Mirandolen");
const QString kKey = QStringLiteral("token");

// Runs a prepared job and answers once it has finished. The job starts from the event loop, after the
// coroutine is listening for finished(), so an immediate failure cannot be missed.
QCoro::Task<> run(QKeychain::Job *job)
{
    job->setInsecureFallback(false);
    job->setKey(kKey);
    QMetaObject::invokeMethod(job, &QKeychain::Job::start, Qt::QueuedConnection);
    co_await qCoro(job, &QKeychain::Job::finished);
}

[[noreturn]] void raise(QKeychain::Job *job)
{
    // Without a Secret Service every job fails with OtherError or similar, never with a specific code, so any
    // error but EntryNotFound counts as "no credential store".
    throw TokenStoreUnavailable(job->errorString().toStdString());
}

} // namespace

QCoro::Task<std::optional<QString>> KeychainTokenStore::load()
{
    auto *job = new QKeychain::ReadPasswordJob(kService);
    co_await run(job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        raise(job);
    co_return job->textData();
}

QCoro::Task<> KeychainTokenStore::save(QString token)
{
    auto *job = new QKeychain::WritePasswordJob(kService);
    job->setTextData(token);
    co_await run(job);
    if (job->error() != QKeychain::NoError)
        raise(job);
}

QCoro::Task<> KeychainTokenStore::remove()
{
    auto *job = new QKeychain::DeletePasswordJob(kService);
    co_await run(job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        raise(job);
}
