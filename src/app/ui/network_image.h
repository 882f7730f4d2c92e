#pragma once

#include <QCoroTask>
#include <QImage>
#include <QString>

// Loads a picture from a URL with the app's HTTP layer. A refusal, a transport failure or bytes that are not an
// image answer a null image; nothing throws and nothing is printed.
QCoro::Task<QImage> loadNetworkImage(QString url);

// An image from bytes a server sent: null for bytes no image reader understands, and for a PNG whose chunks claim
// more bytes than it has (the general reader would allocate what they claim, gigabytes for a few hundred bytes).
QImage imageFromServerBytes(const QByteArray &bytes);
