#include "wire.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>

#include <stdexcept>

namespace wire {

QString encodeComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString encodePathSegment(const QString &text)
{
    if (text == QStringLiteral(".") || text == QStringLiteral(".."))
        throw std::invalid_argument("\"" + text.toStdString() + "\" cannot be one segment of a URL path");
    return encodeComponent(text);
}

QByteArray tokenBody(const std::optional<QString> &token)
{
    nlohmann::json body = nlohmann::json::object();
    body["token"] = token ? nlohmann::json(token->toStdString()) : nlohmann::json(nullptr);
    return QByteArray::fromStdString(body.dump());
}

namespace {
template<typename Json>
Json parseLimited(const QByteArray &body)
{
    // No answer of the server nests deeply; a value nested thousands of levels deep would overflow the stack
    // when it is later printed or destroyed, so it is refused as unreadable.
    constexpr int kMaxDepth = 256;
    const typename Json::parser_callback_t limitDepth = [](int depth, typename Json::parse_event_t, Json &) {
        if (depth > kMaxDepth)
            throw std::runtime_error("the answer nests deeper than 256 levels");
        return true;
    };
    // nlohmann::json takes a NUL byte for the end of its input and would read "{...}<NUL>anything" as the object;
    // JSON has no place for one, so an answer holding one is refused.
    if (body.contains('\0'))
        throw std::runtime_error("the answer holds a NUL byte");
    // nlohmann::json rejects malformed UTF-8 inside strings; bytes outside strings must be JSON syntax anyway.
    return Json::parse(body.constBegin(), body.constEnd(), limitDepth);
}
} // namespace

nlohmann::json parseUtf8Json(const QByteArray &body)
{
    return parseLimited<nlohmann::json>(body);
}

nlohmann::ordered_json parseUtf8OrderedJson(const QByteArray &body)
{
    return parseLimited<nlohmann::ordered_json>(body);
}

QString utf8Text(const QByteArray &body)
{
    return QString::fromUtf8(body);
}

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

void require(bool condition, const char *what)
{
    if (!condition)
        throw std::runtime_error(what);
}

MultipartForm::MultipartForm() : m_multipart(new QHttpMultiPart(QHttpMultiPart::FormDataType)) {}

MultipartForm::~MultipartForm()
{
    delete m_multipart;
}

namespace {
// A value inside a quoted Content-Disposition parameter: quotes and line breaks would end or split the header.
QByteArray quotedParameter(const QString &value)
{
    QByteArray bytes = value.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return bytes;
}

bool isPlainAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return false;
    }
    return true;
}
} // namespace

void MultipartForm::addText(const char *name, const QString &value)
{
    QHttpPart part;
    part.setRawHeader("Content-Disposition", QByteArray("form-data; name=\"") + name + '"');
    if (!isPlainAscii(value))
        part.setRawHeader("Content-Type", "text/plain; charset=utf-8");
    // Plain parts: the request sends the whole form through a body Qt cannot rewind (http::postMultipart).
    part.setBody(value.toUtf8());
    m_multipart->append(part);
}

void MultipartForm::addFile(const char *name, const QString &path, const QByteArray &contentType)
{
    auto *file = new QFile(path, m_multipart);
    if (!file->open(QIODevice::ReadOnly)) {
        const std::string why =
            (QStringLiteral("Cannot open ") + path + QStringLiteral(": ") + file->errorString()).toStdString();
        delete file;
        throw std::runtime_error(why);
    }
    QHttpPart part;
    part.setRawHeader("Content-Disposition", QByteArray("form-data; name=\"") + name + "\"; filename=\"" +
                                                 quotedParameter(QFileInfo(path).fileName()) + '"');
    part.setRawHeader("Content-Type", contentType);
    part.setBodyDevice(file); // streamed from disk as the request goes out
    m_multipart->append(part);
}

QHttpMultiPart *MultipartForm::release()
{
    return std::exchange(m_multipart, nullptr);
}

QByteArray formBody(std::initializer_list<std::pair<const char *, QString>> fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(QString::fromLatin1(name)) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

} // namespace wire
