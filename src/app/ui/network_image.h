#pragma once

#include <QCoroTask>
#include <QImage>
#include <QString>

// Loads a picture from a URL with the app's HTTP layer. A refusal, a transport failure or bytes that are not an
// image answer a null image; nothing throws and nothing is printed.
QCoro::Task<QImage> loadNetworkImage(QString url);
