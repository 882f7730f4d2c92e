/*
 * Turns raw fuzzer bytes into the inputs the parsers take, judges what comes back and aborts the
 * run at the first broken promise. Bytes pass through bodyOf and answerOf into JSON, whose items
 * readItems hands to a reader before the numbers in the answer are checked; cleaned lines and
 * decoded images have checks of their own. Input that a parser refuses is an ordinary return, and
 * only a wrong result reaches expect's abort. LLVMFuzzerInitialize, which libFuzzer calls before
 * the first input, installs the message handler for the whole process.
 */
#include "fuzz_support.h"

#include "logic/json_text.h"
#include "net/wire.h"
#include "runtime/diagnostics.h"
#include "storage/png_reader.h"
#include "storage/slice_store.h"

#include <QImage>
#include <QtGlobal>

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Qt's warnings about broken input would fill the log at thousands of inputs a second. Critical and fatal
// messages still show when a reproducer runs with stderr open: a failed Q_ASSERT is a finding.
void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

bool isControl(QChar c)
{
    // U+2028 and U+2029 have categories of their own, not Cc, and the bidirectional controls are
    // format characters, so they are listed by code point.
    return c.category() == QChar::Other_Control || c.unicode() == 0x2028 || c.unicode() == 0x2029 ||
           (c.unicode() >= 0x202A && c.unicode() <= 0x202E) || (c.unicode() >= 0x2066 && c.unicode() <= 0x2069);
}

// A template because json and ordered_json are distinct types. Iterating an object visits its
// values, so the recursion reaches numbers at any depth.
template<typename Json>
void checkFloats(const Json &value)
{
    if (value.is_structured()) {
        for (const auto &element : value)
            checkFloats(element);
        return;
    }
    // Integers, strings and the rest have no double text form to check.
    if (!value.is_number_float())
        return;
    const double number = value.template get<double>();
    const QByteArray text = logic::doubleTextForm(number).toLatin1();
    char *end = nullptr;
    const double back = std::strtod(text.constData(), &end);
    // strtod stops at the first character it cannot use, so "1.5x" would give back 1.5; only the
    // test on end catches such a tail.
    fuzz::expect(end == text.constData() + text.size() && back == number,
                 "the text form of a number does not read back to it");
}

bool samePixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    // Only the pixels are compared: QImage pads rows to 4 bytes, and the padding may differ. A
    // 24-bit row 5 pixels wide has 15 bytes to compare out of 16.
    const std::size_t rowBytes = std::size_t(a.width()) * std::size_t(a.depth() / 8);
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), rowBytes) != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(quietHandler);
    return 0;
}

namespace fuzz {

QByteArray bodyOf(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

std::optional<nlohmann::json> answerOf(const std::uint8_t *data, std::size_t size)
{
    try {
        return wire::parseUtf8Json(bodyOf(data, size));
    } catch (const nlohmann::json::exception &) {
        // The library's exceptions derive from std::exception, not from std::runtime_error, so
        // both handlers are needed. Other exceptions pass through.
        return std::nullopt;
    } catch (const std::runtime_error &) { // nested too deep, or a NUL byte
        return std::nullopt;
    }
}

void readItems(const std::uint8_t *data, std::size_t size, void (*read)(const nlohmann::json &item))
{
    const std::optional<nlohmann::json> answer = answerOf(data, size);
    if (!answer)
        return;
    if (answer->is_array()) {
        for (const nlohmann::json &item : *answer)
            read(item);
    } else {
        read(*answer);
    }
    checkFloatTexts(*answer);
}

void expect(bool condition, const char *what)
{
    if (condition)
        return;
    // Through the sanitizers' report, which still shows when the runs discard the targets' own stderr
    // (-close_fd_mask=2, for libpng's messages about broken images).
    __sanitizer_report_error_summary((std::string("Fuzz check failed: ") + what).c_str());
    std::abort();
}

QString checkedCleanLine(const QString &line)
{
    const QString clean = diagnostics::cleanLine(line);
    constexpr qsizetype kMax = 2000;
    // The count of leading characters that must match the input one for one. A cut line gives up
    // its last character, the ellipsis: 2,500 units cleaned to 2,001 leave 2,000 to compare.
    qsizetype kept = line.size();
    if (line.size() > kMax) {
        expect(clean.size() == kMax + 1 || clean.size() == kMax, "a long line is not cut at 2,000 characters");
        expect(clean.endsWith(QChar(0x2026)), "a cut line does not end with \"…\"");
        kept = clean.size() - 1;
        // 1,999 only where character 2,000 is the high half of a pair.
        expect(kept == kMax || (kept == kMax - 1 && line.at(kMax - 1).isHighSurrogate()),
               "a line is cut short of 2,000 characters");
        // Reading line.at(kept) stays in range because kept is at most 2,000 here and the line is
        // longer.
        expect(!(line.at(kept - 1).isHighSurrogate() && line.at(kept).isLowSurrogate()),
               "a cut line splits a surrogate pair");
    } else {
        expect(clean.size() == line.size(), "a short line changed its length");
    }
    for (qsizetype i = 0; i < kept; ++i) {
        const QChar in = line.at(i), out = clean.at(i);
        expect(!isControl(out), "a control character, separator or bidirectional control is left in a line");
        expect(isControl(in) ? out == QLatin1Char(' ') : out == in, "a character other than a control changed");
    }
    return clean;
}

bool checkPngDecoders(const QByteArray &bytes, bool heatMap)
{
    // Runs before the layout test, so the store's decoder also sees bytes that the quick reader
    // refuses.
    const QImage stored = SliceStore::decodeImage(bytes, heatMap);
    if (heatMap && !stored.isNull())
        expect(stored.depth() == 32, "a heat-map that is not 32-bit");

    const std::optional<png::Layout> layout = png::layoutOf(bytes);
    // Refusing is allowed: the quick reader may decline an image that the general one decodes, so
    // nothing is compared.
    if (!layout)
        return false;
    expect(layout->width > 0 && layout->height > 0 && layout->width <= 4096 && layout->height <= 4096,
           "a layout outside 1..4096 pixels a side");
    QImage quick(layout->width, layout->height, layout->format);
    // The row length must include the same padding QImage uses.
    expect(!quick.isNull() && quick.bytesPerLine() == layout->bytesPerLine, "a layout that QImage does not share");
    if (!png::decodeInto(bytes, quick))
        return false;
    expect(png::chunksFit(bytes), "the quick reader decoded a PNG whose chunks do not fit");
    const QImage general = QImage::fromData(bytes, "PNG");
    expect(samePixels(quick, general), "the quick PNG reader and Qt's reader disagree on an image");
    // A heat-map is held to 32-bit depth only, since its format may differ from the quick reader's
    // and samePixels would fail on that alone.
    if (!heatMap)
        expect(samePixels(quick, stored), "the slice store's image is not the quick reader's");
    return true;
}

void checkFloatTexts(const nlohmann::json &value)
{
    checkFloats(value);
}

void checkFloatTexts(const nlohmann::ordered_json &value)
{
    checkFloats(value);
}

} // namespace fuzz
