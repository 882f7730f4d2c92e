// The body of a refused answer in the charset its Content-Type declares, as the console line that reports it and
// as the sign-in answer. The input is the Content-Type, a line feed, then the body.

#include "fuzz_support.h"
#include "net/http.h"
#include "net/wire.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = fuzz::bodyOf(data, size);
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? QByteArray() : input.left(newline);
    const QByteArray body = newline < 0 ? input : input.mid(newline + 1);

    const QByteArray charset = http::charsetOf(contentType);
    fuzz::expect(charset == charset.toLower(), "a charset that is not lower-cased");
    const std::optional<QString> text = http::decodeDeclared(body, contentType);
    if (charset.isEmpty() || charset == "iso-8859-1" || charset == "latin1")
        fuzz::expect(text == QString::fromLatin1(body), "a Latin-1 body not read byte for byte");
    if (charset == "utf-8") {
        // nlohmann's writer refuses malformed UTF-8 on its own: a second judge of the decoder.
        bool valid = true;
        try {
            (void)nlohmann::json(body.toStdString()).dump();
        } catch (const nlohmann::json::type_error &) {
            valid = false;
        }
        fuzz::expect(text.has_value() == valid, "the UTF-8 decoder and nlohmann disagree on a body");
    }
    if (!text)
        return 0;
    fuzz::checkedCleanLine(QStringLiteral("Error: 403 Forbidden - ") + *text);
    try {
        (void)wire::parseUtf8Json(text->toUtf8());
    } catch (const nlohmann::json::exception &) {
    } catch (const std::runtime_error &) { // nested too deep
    }
    return 0;
}
