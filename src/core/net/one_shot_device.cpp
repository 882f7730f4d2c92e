/*
 * Serves a request body from a byte array or from another device, and lets the position move only
 * until the first read. Both modes share m_offset, which decides the end and which seeks are
 * accepted.
 */
#include "one_shot_device.h"

#include <algorithm>
#include <cstring>

OneShotDevice::OneShotDevice(QByteArray bytes, QObject *parent) : QIODevice(parent), m_bytes(std::move(bytes))
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

OneShotDevice::OneShotDevice(QIODevice *source, QObject *parent) : QIODevice(parent), m_source(source)
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 OneShotDevice::size() const
{
    return m_source ? m_source->size() : m_bytes.size();
}

bool OneShotDevice::seek(qint64 position)
{
    // Qt never reads an empty body, and only rewinds one to send it again.
    if (size() == 0)
        return false;
    // Staying put is allowed even after a read: with 10 of 20 bytes read, seek(10) succeeds but
    // seek(0) is refused.
    if (position == m_offset)
        return QIODevice::seek(position);
    if (m_wasRead || position < 0 || position > size())
        return false;
    // The source moves first, so that a failure leaves m_offset unchanged.
    if (m_source && !m_source->seek(position))
        return false;
    m_offset = position;
    return QIODevice::seek(position);
}

bool OneShotDevice::atEnd() const
{
    return m_offset >= size();
}

qint64 OneShotDevice::readData(char *data, qint64 maxSize)
{
    m_wasRead = true; // an empty body too: asked for once, it has gone out
    qint64 read = 0;
    if (m_source) {
        read = m_source->read(data, maxSize);
        if (read < 0)
            return -1;
    } else {
        // With 10 bytes and m_offset 8, a request for 4 copies 2.
        read = std::min(maxSize, qint64(m_bytes.size()) - m_offset);
        if (read <= 0)
            return 0;
        std::memcpy(data, m_bytes.constData() + m_offset, std::size_t(read));
    }
    m_offset += read;
    return read;
}

qint64 OneShotDevice::writeData(const char *, qint64)
{
    return -1;
}
