// The quick PNG reader against the general one: the same pixels for every row filter and colour type it takes,
// false (so that the general reader decides) for anything it leaves or finds broken.

#include "test_support.h"

#include "storage/png_reader.h"
#include "storage/slice_store.h"

#include <QRandomGenerator>
#include <QTest>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

// The CRC-32 that PNG puts at the end of each chunk, computed here so that the test files do not
// depend on the reader they check.
std::uint32_t crc32Of(const QByteArray &bytes)
{
    // Built once, on the first call. Entry n is the effect of shifting the byte n out bit by bit,
    // so the loop below handles a whole byte per lookup.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (const char byte : bytes)
        c = table[(c ^ std::uint8_t(byte)) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// PNG stores its numbers with the highest byte first, whatever the machine's own order: 300
// becomes 00 00 01 2C.
QByteArray bigEndian(std::uint32_t value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char(value >> (24 - 8 * i));
    return out;
}

// The length counts the data alone, while the CRC covers type and data. A chunk is therefore 12
// bytes longer than its data.
QByteArray chunk(const QByteArray &type, const QByteArray &data)
{
    const QByteArray typed = type + data;
    return bigEndian(std::uint32_t(data.size())) + typed + bigEndian(crc32Of(typed));
}

// Picks whichever of left, up and upper left is nearest to a + b - c, with ties going to a, then
// b. For 10, 20 and 15 the estimate is 15, so c wins with distance 0.
int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A PNG of raw 8-bit rows (grey, RGB or RGBA by bpp 1/3/4), each row filtered with filters[y % size]. The pixel
// data goes into idatParts IDAT chunks; extra chunks go between IHDR and the first IDAT.
QByteArray encode(int width, int height, int bpp, const QByteArray &raw, const QList<int> &filters, int idatParts = 1,
                  const QByteArray &extraChunks = {}, const QByteArray &tail = {})
{
    const int rowLength = width * bpp;
    QByteArray filtered;
    for (int y = 0; y < height; ++y) {
        // Neighbours outside the image count as 0. The lookup reads the raw rows and not the
        // filtered ones, because PNG predicts from unfiltered bytes.
        const auto at = [&](int row, int i) { return row < 0 || i < 0 ? 0 : int(uchar(raw[row * rowLength + i])); };
        const int filter = filters[y % filters.size()];
        filtered.append(char(filter));
        for (int i = 0; i < rowLength; ++i) {
            // Left means bpp bytes back, so each channel is predicted from the same channel of the
            // pixel before.
            const int x = at(y, i), left = at(y, i - bpp), up = at(y - 1, i), upLeft = at(y - 1, i - bpp);
            // A filter number above 4 predicts 0 but is still written in front of the row, which
            // is how the row with filter type 5 gets its broken file. The sum for filter 3 is an
            // int, so 255 + 255 does not wrap before it is halved.
            const int predicted = filter == 1   ? left
                                  : filter == 2 ? up
                                  : filter == 3 ? (left + up) / 2
                                  : filter == 4 ? paeth(left, up, upLeft)
                                                : 0;
            // Differences wrap modulo 256: 3 predicted as 5 is stored as 254, and adding 5 again
            // gives 3.
            filtered.append(char(uchar(x - predicted)));
        }
    }
    filtered.append(tail);
    const QByteArray zlib = qCompress(filtered).mid(4); // qCompress leads with the length; the rest is zlib
    const uchar colourType = bpp == 1 ? 0 : bpp == 3 ? 2 : 6;
    QByteArray header = bigEndian(std::uint32_t(width)) + bigEndian(std::uint32_t(height));
    // The IHDR data ends with bit depth 8, the colour type and three zeros for compression, filter
    // method and no interlacing, 13 bytes in all.
    header.append(char(8)).append(char(colourType)).append(3, '\0');
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png += chunk("IHDR", header) + extraChunks;
    // Rounded up, so no more than idatParts chunks result: 10 bytes in 4 parts give 3, 3, 3 and 1.
    const qsizetype part = (zlib.size() + idatParts - 1) / idatParts;
    for (qsizetype at = 0; at < zlib.size(); at += part)
        png += chunk("IDAT", zlib.mid(at, part));
    return png + chunk("IEND", {});
}

// png with the height in its header changed (and the header's CRC made right again).
QByteArray withHeight(QByteArray png, std::uint32_t height)
{
    // The height sits at 20, after the signature (8), the chunk's length and type (8) and the
    // width (4). The CRC at 29 covers the 17 bytes of type and data from 12 on.
    png.replace(20, 4, bigEndian(height));
    return png.replace(29, 4, bigEndian(crc32Of(png.mid(12, 17))));
}

// The same seed gives the same bytes, so a failing row fails again on the next run.
QByteArray noise(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i % 7 == 0 ? random.bounded(256) : (i * 3) & 0xff); // runs and jumps, so filters differ
    return bytes;
}

// The quick reader's image, or nothing when it declines.
std::optional<QImage> quick(const QByteArray &bytes)
{
    // The layout decides size and format of the image first, because decodeInto fills an image of
    // exactly that shape and refuses any other.
    const std::optional<png::Layout> layout = png::layoutOf(bytes);
    if (!layout)
        return std::nullopt;
    QImage image(layout->width, layout->height, layout->format);
    if (!png::decodeInto(bytes, image))
        return std::nullopt;
    return image;
}

} // namespace

class TestPngReader : public QObject {
    Q_OBJECT

private slots:
    void matchesTheGeneralReader_data()
    {
        QTest::addColumn<QByteArray>("png");
        for (const int bpp : {1, 3, 4}) {
            const QByteArray name = "bpp " + QByteArray::number(bpp);
            // With one filter for all rows, the first row also uses it, where no row above exists.
            for (int filter = 0; filter <= 4; ++filter)
                QTest::addRow("%s, every row filter %d", name.constData(), filter)
                    << encode(13, 9, bpp, noise(13 * 9 * bpp, 7 + filter), {filter});
            // A single pixel has no neighbours at all, so the Paeth prediction has to work out as
            // 0.
            QTest::addRow("%s, filters mixed, 1 x 1", name.constData()) << encode(1, 1, bpp, noise(bpp, 1), {4});
            QTest::addRow("%s, filters mixed, odd width", name.constData())
                << encode(37, 21, bpp, noise(37 * 21 * bpp, 3), {0, 1, 2, 3, 4, 4, 3});
            QTest::addRow("%s, four IDAT chunks", name.constData())
                << encode(30, 30, bpp, noise(30 * 30 * bpp, 5), {1, 4}, 4);
            QTest::addRow("%s, ancillary chunks", name.constData())
                << encode(8, 8, bpp, noise(64 * bpp, 9), {2}, 1, chunk("tEXt", "k\0v") + chunk("pHYs", noise(9, 2)));
        }
        // What the general writer makes: its own filter choices and chunking.
        QImage grey(182, 218, QImage::Format_Grayscale8), rgb(61, 40, QImage::Format_RGB32),
            argb(33, 17, QImage::Format_ARGB32);
        // sizeInBytes includes the padding that ends each line: a grey line of 182 pixels takes
        // 184 bytes.
        for (QImage *image : {&grey, &rgb, &argb}) {
            const QByteArray fill = noise(image->sizeInBytes(), quint32(image->width()));
            std::memcpy(image->bits(), fill.constData(), std::size_t(fill.size()));
        }
        QTest::newRow("written by QImage, grey") << testsupport::pngOf(grey);
        QTest::newRow("written by QImage, RGB") << testsupport::pngOf(rgb);
        QTest::newRow("written by QImage, RGBA") << testsupport::pngOf(argb);
    }
    void matchesTheGeneralReader()
    {
        QFETCH(QByteArray, png);
        const std::optional<QImage> ours = quick(png);
        QVERIFY2(ours, "the quick reader declined");
        const QImage theirs = QImage::fromData(png, "PNG");
        QVERIFY(!theirs.isNull());
        QCOMPARE(ours->format(), theirs.format());
        QCOMPARE(*ours, theirs);
        // The slice store's decoding takes the same path and ends with the same image.
        QCOMPARE(SliceStore::decodeImage(png, false), theirs);
    }

    void declinesWhatItLeavesOrFindsBroken_data()
    {
        QTest::addColumn<QByteArray>("png");
        QTest::addColumn<bool>("generalReaderDecodes");
        const QByteArray good = encode(16, 12, 3, noise(16 * 12 * 3, 4), {0, 1, 2, 3, 4});
        // Signature (8), the whole IHDR chunk (12 + 13 = 25), then the length and type of the
        // first IDAT (8).
        const qsizetype firstIdatData = 8 + 25 + 8;

        QByteArray badCrc = good;
        // The chunk's CRC is left as it was, so it no longer matches the data.
        badCrc[firstIdatData + 5] = char(badCrc[firstIdatData + 5] ^ 0x01);
        QTest::newRow("a flipped bit in the pixel data") << badCrc << false;
        QTest::newRow("cut in the middle") << good.left(good.size() / 2) << false;
        // An IEND chunk has no data and is 12 bytes long, so exactly that chunk is cut off.
        QTest::newRow("no IEND") << good.left(good.size() - 12) << false;
        QTest::newRow("filter type 5") << encode(4, 4, 1, noise(16, 1), {5}) << false;
        // The header promises 12 rows with a valid CRC, but the pixel data holds 11, so only the
        // amount of data gives it away.
        QTest::newRow("a row short") << withHeight(encode(16, 11, 3, noise(16 * 11 * 3, 4), {1}), 12) << false;
        // A valid file that the quick reader leaves to the general one; declining does not mean
        // that the file is broken.
        QTest::newRow("transparency") << encode(8, 8, 1, noise(64, 6), {0}, 1, chunk("tRNS", QByteArray(2, '\0')))
                                      << true;
        // A capital first letter marks a chunk as critical, and a reader that does not know it
        // must not go on.
        QTest::newRow("an unknown critical chunk")
            << encode(8, 8, 1, noise(64, 6), {0}, 1, chunk("ZZZZ", "x")) << false;
        QTest::newRow("two runs of IDAT") << [] {
            QByteArray png = encode(8, 8, 1, noise(64, 8), {0}, 2);
            // Four bytes before the type is the chunk's length field, so the text chunk lands
            // exactly between the two IDAT chunks, which PNG requires to be consecutive.
            const qsizetype second = png.lastIndexOf("IDAT") - 4;
            return png.insert(second, chunk("tEXt", "a\0b"));
        }() << false;
        QTest::newRow("more pixel data than the rows") << encode(8, 8, 1, noise(64, 8), {0}, 1, {}, "extra") << true;
    }
    void declinesWhatItLeavesOrFindsBroken()
    {
        QFETCH(QByteArray, png);
        QFETCH(bool, generalReaderDecodes);
        QVERIFY(!quick(png));
        // Whatever the quick reader declines, the slice store's decoding ends as the general reader does.
        const QImage theirs = QImage::fromData(png, "PNG");
        QCOMPARE(!theirs.isNull(), generalReaderDecodes);
        // The outcome must agree with the general reader both ways: an image where it finds one, a
        // null image where it fails.
        QCOMPARE(SliceStore::decodeImage(png, false).isNull(), theirs.isNull());
    }

    void declinesWhatItDoesNotLayOut_data()
    {
        QTest::addColumn<QByteArray>("png");
        QImage image(5, 5, QImage::Format_Grayscale16);
        image.fill(Qt::gray);
        QTest::newRow("16-bit grey") << testsupport::pngOf(image);
        QImage indexed(5, 5, QImage::Format_Indexed8);
        indexed.setColorTable({qRgb(0, 0, 0), qRgb(255, 0, 0)});
        // Fills with index 1, the red entry of the table, not with a colour value.
        indexed.fill(1);
        QTest::newRow("a palette") << testsupport::pngOf(indexed);
        // Longer than the 33 bytes of signature and IHDR, so its content rules it out and not its
        // length.
        QTest::newRow("not a PNG") << QByteArray("GIF89a, nothing like a PNG header at all......");
        QTest::newRow("empty") << QByteArray();
    }
    void declinesWhatItDoesNotLayOut()
    {
        QFETCH(QByteArray, png);
        QVERIFY(!png::layoutOf(png));
    }

    void refusesAnImageOfAnotherShape()
    {
        const QByteArray png = encode(8, 6, 1, noise(48, 1), {0});
        // The first has the same number of pixels with the sides swapped, the second the right
        // size but four bytes per pixel. Comparing pixel counts or sizes alone would let one of
        // them through.
        QImage wrongSize(6, 8, QImage::Format_Grayscale8), wrongFormat(8, 6, QImage::Format_RGB32);
        QVERIFY(!png::decodeInto(png, wrongSize));
        QVERIFY(!png::decodeInto(png, wrongFormat));
    }
};

QTEST_GUILESS_MAIN(TestPngReader)
#include "test_png_reader.moc"
