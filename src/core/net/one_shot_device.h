#pragma once

#include <QByteArray>
#include <QIODevice>

// A request body that Qt can read once. When a connection closes before the answer has come, Qt rewinds the
// body and sends the request again (up to three more times), which would let one action reach the server twice:
// two registrations, two records. This device refuses to rewind once it has been read from, so that Qt fails the
// request (ContentReSendError) instead of sending it again. Random access otherwise, so Qt knows its size
// and sends it with a Content-Length, as it would the bytes themselves. Qt also rewinds a body when a 307 or 308
// answer has come (to follow it, whatever the redirect policy), and fails such a request the same way.
class OneShotDevice final : public QIODevice {
    Q_OBJECT
public:
    // The bytes themselves.
    explicit OneShotDevice(QByteArray bytes, QObject *parent = nullptr);
    // What source holds, read through as it is asked for (a multipart body streaming a file). source must be open
    // for reading and outlive this device; it stays its owner's.
    explicit OneShotDevice(QIODevice *source, QObject *parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 position) override;
    bool atEnd() const override;
    // Whether it has been read from (even an empty one): from then on the device stays where it is.
    bool wasRead() const { return m_wasRead; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QByteArray m_bytes;
    QIODevice *m_source = nullptr;
    qint64 m_offset = 0;
    bool m_wasRead = false;
};
