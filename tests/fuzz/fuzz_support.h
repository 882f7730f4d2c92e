#pragma once

// What the fuzz targets share: the input as the client receives it, a check that stops the run with a message,
// and the checks of promises several parsers lead to (console lines, the text form of numbers).

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fuzz {

// The fuzzer's bytes as a body read from the network (a copy, with QByteArray's own terminator).
QByteArray bodyOf(const std::uint8_t *data, std::size_t size);

// The body read as the client reads a JSON answer (wire::parseUtf8Json); nothing where the client refuses it.
std::optional<nlohmann::json> answerOf(const std::uint8_t *data, std::size_t size);

// Reads the body as a JSON answer and hands read each element of an array answer, or the answer itself when it
// is no array (the client reads lists and single objects with the same readers), then checks the float texts.
void readItems(const std::uint8_t *data, std::size_t size, void (*read)(const nlohmann::json &item));

// Stops the run with a report when condition does not hold: libFuzzer keeps the input as a crash.
void expect(bool condition, const char *what);

// Checks what diagnostics::cleanLine promises for line, as its own judge: every character of category Cc, the
// line and paragraph separators and the bidirectional controls become a space, everything else stays; a line
// longer than 2,000 UTF-16 units is cut at 2,000 (1,999 where that keeps a surrogate pair whole) and ends with
// "…". Returns the cleaned line.
QString checkedCleanLine(const QString &line);

// Decodes bytes as a slice image through every path the client has (the quick PNG reader, the slice store's
// decoding) and checks them against Qt's general reader: where the quick reader decodes, the general one must
// give the same pixels, and the slice store the same image (32-bit for a heat-map). Answers whether the quick
// reader decoded the image.
bool checkPngDecoders(const QByteArray &bytes, bool heatMap);

// Checks that every floating-point number in value shows in its text form as a decimal that reads back to the
// same double.
void checkFloatTexts(const nlohmann::json &value);
void checkFloatTexts(const nlohmann::ordered_json &value);

} // namespace fuzz
