#pragma once

#include <QProcess>
#include <QString>

// The real mirandolen-server for an end-to-end test: managers made by its add-manager command, then the server on
// a free loopback port with its data in the test's folder. Its log goes to the test's standard error.
class RealServer final {
public:
    explicit RealServer(QString dataDir) : m_dataDir(std::move(dataDir)) {}

    // Before start: a manager account, the password given on standard input.
    bool addManager(const QString &id, const QString &password)
    {
        QProcess add;
        add.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        add.start(QStringLiteral(MIRANDOLEN_SERVER_PATH),
                  {QStringLiteral("add-manager"), QStringLiteral("--data-dir"), m_dataDir, QStringLiteral("--id"), id,
                   QStringLiteral("--name"), QStringLiteral("林醫師"), QStringLiteral("--department"),
                   QStringLiteral("神經內科"), QStringLiteral("--password-stdin")});
        add.write((password + QLatin1Char('\n')).toUtf8());
        add.closeWriteChannel();
        return add.waitForFinished(60000) && add.exitStatus() == QProcess::NormalExit && add.exitCode() == 0;
    }

    // The base URL the server printed once it listens; empty when it did not start.
    QString start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(MIRANDOLEN_SERVER_PATH),
                        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), m_dataDir});
        if (!m_process.waitForStarted(30000))
            return {};
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(60000))
                return {};
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    // Asks the server to stop; true when it ended by itself with exit code 0.
    bool stop()
    {
        m_process.terminate();
        return m_process.waitForFinished(30000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

private:
    QString m_dataDir;
    QProcess m_process;
};
