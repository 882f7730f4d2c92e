#pragma once

// What goes on the wire besides the HTTP exchange itself: encodings, request bodies and reading answers.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

namespace wire {

// Percent-encodes text as one path segment or one query value: everything but A-Z a-z 0-9 - . _ ~ is encoded,
// so "/", "?", "#", "&", "+" and spaces cannot change the URL's shape.
QString encodeComponent(const QString &text);

// Encodes text as one segment of a URL path, as encodeComponent does. Throws std::invalid_argument for "." and
// "..": Qt resolves dot segments even when they are percent-encoded, so "/ai/" + ".." would become "/".
QString encodePathSegment(const QString &text);

// The JSON body {"token": <token or null>}.
QByteArray tokenBody(const std::optional<QString> &token);

// Parses a success body: UTF-8 whatever the answer declares (malformed UTF-8 throws), then JSON (throws).
nlohmann::json parseUtf8Json(const QByteArray &body);
// The same, keeping the members of each object in the order the server wrote them.
nlohmann::ordered_json parseUtf8OrderedJson(const QByteArray &body);

// A body for a console line, read as UTF-8 (malformed bytes become U+FFFD).
QString utf8Text(const QByteArray &body);

// The text of an error for a console line.
QString errorText(const std::exception &error);

// Throws std::runtime_error(what) unless condition holds (answer shape checks).
void require(bool condition, const char *what);

} // namespace wire

class QHttpMultiPart;

namespace wire {

// A multipart/form-data body under construction. Text parts are UTF-8, marked "text/plain; charset=utf-8"
// when not plain ASCII; the file is streamed from disk by the request, never read into memory.
class MultipartForm final {
public:
    MultipartForm();
    ~MultipartForm();
    MultipartForm(const MultipartForm &) = delete;
    MultipartForm &operator=(const MultipartForm &) = delete;

    void addText(const char *name, const QString &value);
    // Opens the file now and throws std::runtime_error when it cannot be opened; the part is named after the
    // file's own name, without its folders.
    void addFile(const char *name, const QString &path, const QByteArray &contentType);

    // Hands the body over to the request.
    QHttpMultiPart *release();

private:
    QHttpMultiPart *m_multipart;
};

// An application/x-www-form-urlencoded body, fields in the order given, names and values percent-encoded.
QByteArray formBody(std::initializer_list<std::pair<const char *, QString>> fields);

} // namespace wire
