#include "raster.h"
#include "slice_files.h"
#include "slicer.h"
#include "synthetic.h"

#include <QCryptographicHash>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <random>

#include <nlohmann/json.hpp>

using namespace server;
namespace fs = std::filesystem;

namespace {

// Where a voxel at RAS grid index (x, y, z) shows in each plane, in a volume of RAS size (nx, ny, nz): the
// patient's right on the image's left, anterior and superior up, anterior on the left of sagittal slices.
struct Spot {
    int slice, u, v;
};
Spot axialSpot(std::array<int, 3> n, std::array<int, 3> p)
{
    return {p[2], n[0] - 1 - p[0], n[1] - 1 - p[1]};
}
Spot coronalSpot(std::array<int, 3> n, std::array<int, 3> p)
{
    return {p[1], n[0] - 1 - p[0], n[2] - 1 - p[2]};
}
Spot sagittalSpot(std::array<int, 3> n, std::array<int, 3> p)
{
    return {p[0], n[1] - 1 - p[1], n[2] - 1 - p[2]};
}

// The server's image as Qt sees it, to compare it with what Qt decodes and draws.
QImage toQImage(const Raster &raster)
{
    QImage image(raster.width, raster.height, raster.channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    for (int y = 0; y < raster.height; ++y)
        std::copy_n(raster.row(y), raster.rowBytes(), image.scanLine(y));
    return image;
}

QImage render(const Slicer &slicer, View view, int index)
{
    return toQImage(slicer.render(view, index));
}

// Pixels of a fixed pseudo-random pattern.
Raster pattern(int width, int height, int channels, unsigned seed)
{
    Raster raster(width, height, channels);
    std::mt19937 random(seed);
    for (std::uint8_t &value : raster.pixels)
        value = static_cast<std::uint8_t>(random() & 0xff);
    return raster;
}

// The bright pixels of a grey image.
QList<QPoint> brightPixels(const QImage &image)
{
    QList<QPoint> found;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) > 128)
                found.append(QPoint(x, y));
    return found;
}

} // namespace

Q_DECLARE_METATYPE(server::Affine)
using Triple = std::array<int, 3>;
Q_DECLARE_METATYPE(Triple)

class TestServerSlicer : public QObject {
    Q_OBJECT

private slots:
    // One bright voxel at voxel (1, 2, 3) of a 5 x 6 x 7 grid must show where its RAS position says, in every
    // plane, whatever the order and direction of the voxel axes.
    void markerShowsAtItsAnatomicalPlace_data()
    {
        QTest::addColumn<server::Affine>("affine");
        QTest::addColumn<bool>("throughFile");
        QTest::addColumn<Triple>("rasDims");
        QTest::addColumn<Triple>("rasMarker");
        QTest::newRow("identity") << synthetic::identity() << false << Triple{5, 6, 7} << Triple{1, 2, 3};
        QTest::newRow("x and z flipped") << Affine{{{-1, 0, 0, 4}, {0, 1, 0, 0}, {0, 0, -1, 6}}} << false
                                         << Triple{5, 6, 7} << Triple{3, 2, 3};
        // i runs superior, j towards the patient's left, k anterior.
        QTest::newRow("permuted") << Affine{{{0, -1, 0, 5}, {0, 0, 1, 0}, {1, 0, 0, 0}}} << false << Triple{6, 7, 5}
                                  << Triple{3, 3, 1};
        // Written with a qform only (no sform) that turns x and y around, and read back from the file.
        QTest::newRow("qform flips x and y")
            << Affine{{{-1, 0, 0, 4}, {0, -1, 0, 5}, {0, 0, 1, 0}}} << true << Triple{5, 6, 7} << Triple{3, 3, 3};
    }
    void markerShowsAtItsAnatomicalPlace()
    {
        QFETCH(server::Affine, affine);
        QFETCH(bool, throughFile);
        QFETCH(Triple, rasDims);
        QFETCH(Triple, rasMarker);

        Volume volume;
        volume.dims = {5, 6, 7};
        volume.affine = affine;
        volume.values.assign(5 * 6 * 7, 0.0f);
        volume.values[volume.index(1, 2, 3)] = 100.0f;
        if (throughFile) {
            QTemporaryDir dir;
            const fs::path file = fs::path(dir.path().toStdString()) / "marker.nii.gz";
            VolumeFile header;
            header.dims = volume.dims;
            header.affine = affine;
            header.qformOnly = true;
            writeVolume(file, header, std::vector<double>(volume.values.begin(), volume.values.end()));
            volume = loadVolume(file);
        }

        const Slicer slicer(volume, segment(volume));
        QCOMPARE(slicer.rasDims(), rasDims);
        const struct {
            View view;
            Spot spot;
            QSize size;
        } planes[] = {
            {View::Axial, axialSpot(rasDims, rasMarker), QSize(rasDims[0], rasDims[1])},
            {View::Coronal, coronalSpot(rasDims, rasMarker), QSize(rasDims[0], rasDims[2])},
            {View::Sagittal, sagittalSpot(rasDims, rasMarker), QSize(rasDims[1], rasDims[2])},
        };
        for (const auto &plane : planes) {
            QCOMPARE(slicer.sliceCount(plane.view), plane.view == View::Axial     ? rasDims[2]
                                                    : plane.view == View::Coronal ? rasDims[1]
                                                                                  : rasDims[0]);
            for (int n = 0; n < slicer.sliceCount(plane.view); ++n) {
                const QImage image = render(slicer, plane.view, n);
                QCOMPARE(image.size(), plane.size);
                const QList<QPoint> bright = brightPixels(image);
                if (n == plane.spot.slice)
                    QCOMPARE(bright, QList<QPoint>{QPoint(plane.spot.u, plane.spot.v)});
                else
                    QVERIFY2(bright.isEmpty(), qPrintable(QStringLiteral("slice %1").arg(n)));
            }
        }
    }

    // A plane with 1 x 3 mm pixels is stretched to square ones.
    void anisotropicPlanesGetSquarePixels()
    {
        Volume volume;
        volume.dims = {4, 5, 3};
        volume.spacing = {1, 1, 3};
        volume.affine = synthetic::identity(1, 1, 3);
        volume.values.assign(60, 1.0f);
        const Slicer slicer(volume, segment(volume));
        QCOMPARE(render(slicer, View::Axial, 0).size(), QSize(4, 5));
        QCOMPARE(render(slicer, View::Coronal, 0).size(), QSize(4, 9));
        QCOMPARE(render(slicer, View::HeatSagittal, 0).size(), QSize(5, 9));
    }

    // The heat-map tints where CSF is and leaves the rest grey. tissueVolume puts the CSF in the lowest
    // (inferior) slices of the brain block and white matter only in the highest.
    void heatFollowsCsf()
    {
        const Volume volume = synthetic::tissueVolume({24, 24, 24}, 0.3, 0.3);
        const Slicer slicer(volume, segment(volume));
        const auto redPixels = [](const QImage &image) {
            int red = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb pixel = image.pixel(x, y);
                    red += qRed(pixel) > qGreen(pixel) + 20;
                    if (qGreen(pixel) != qBlue(pixel))
                        return -1; // only red is ever added
                }
            return red;
        };
        QVERIFY(redPixels(render(slicer, View::HeatAxial, 6)) > 50); // CSF
        QCOMPARE(redPixels(render(slicer, View::HeatAxial, 19)), 0); // white matter only
        QCOMPARE(redPixels(render(slicer, View::HeatAxial, 0)), 0);  // background
        QVERIFY(redPixels(render(slicer, View::HeatCoronal, 12)) > 0);
        // Outside the eroded mask the heat-map is the grey slice itself.
        const QImage grey = render(slicer, View::Axial, 6);
        const QImage heat = render(slicer, View::HeatAxial, 6);
        QCOMPARE(qRed(heat.pixel(0, 0)), qGray(grey.pixel(0, 0)));
        QCOMPARE(qRed(heat.pixel(2, 2)), qGray(grey.pixel(2, 2))); // brain edge: eroded away
    }

    // The stored slices come back as the JSON answer, key by key in the fixed order, piece by piece, and every
    // image decodes as the PNG that was written.
    void storedSlicesStreamAsTheAnswer()
    {
        QTemporaryDir dir;
        const fs::path folder = fs::path(dir.path().toStdString()) / "record";
        const Volume volume = synthetic::tissueVolume({9, 10, 11}, 0.3, 0.3);
        const Slicer slicer(volume, segment(volume));
        QVERIFY(!readSliceIndex(folder));
        const SliceCounts counts = writeSlices(slicer, folder, 2);
        QCOMPARE(counts, (SliceCounts{11, 10, 9, 11, 10, 9}));
        QCOMPARE(readSliceIndex(folder), std::optional<SliceCounts>(counts));

        SliceAnswerWriter writer(folder, counts);
        std::string answer;
        int pieces = 0;
        while (const std::optional<std::string> piece = writer.next()) {
            answer += *piece;
            ++pieces;
        }
        QVERIFY(pieces > 60);
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(answer);
        std::size_t v = 0;
        for (const auto &[key, images] : parsed.items()) {
            QCOMPARE(key, std::string(kViewKeys[v]));
            QCOMPARE(static_cast<int>(images.size()), counts[v]);
            for (std::size_t n = 0; n < images.size(); ++n) {
                const QImage image = QImage::fromData(
                    QByteArray::fromBase64(QByteArray::fromStdString(images[n].get<std::string>())), "PNG");
                QCOMPARE(image, render(slicer, kViews[v], static_cast<int>(n)).convertToFormat(image.format()));
            }
            ++v;
        }
        QCOMPARE(v, kViews.size());

        fs::remove(sliceFile(folder, 4, 3));
        SliceAnswerWriter broken(folder, counts);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, [&] {
            while (broken.next()) {
            }
        }());
    }

    // A stretched plane blends the two source pixels around each output pixel's centre in 1/256 steps, each
    // blend rounded down (the centre of output pixel i lies at source position (i + 0.5) * from / to - 0.5; the
    // edges repeat their pixel). Slices were once stretched by Qt's smooth scaling, which gives some pixels one
    // level less: an anisotropic volume's slices differ from those by at most 1 in a few pixels.
    void stretchingBlendsNeighbours_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QList<int>>("expected");
        // 0 and 255 stretched from 2 to n pixels: the blend weights of 255 are the expected values' 256ths.
        QTest::newRow("same size") << 2 << 2 << QList<int>{0, 255};
        QTest::newRow("twice") << 2 << 4 << QList<int>{0, 63, 191, 255};
        QTest::newRow("three times") << 2 << 6 << QList<int>{0, 0, 84, 169, 254, 255};
        QTest::newRow("four times") << 2 << 8 << QList<int>{0, 0, 31, 95, 159, 223, 255, 255};
    }
    void stretchingBlendsNeighbours()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QList<int>, expected);
        for (const bool acrossRows : {true, false}) {
            Raster line(acrossRows ? from : 1, acrossRows ? 1 : from, 3);
            for (int n = 0; n < from; ++n)
                std::fill_n(line.pixels.begin() + 3 * n, 3, static_cast<std::uint8_t>(n == 0 ? 0 : 255));
            const Raster out = stretched(line, acrossRows ? to : 1, acrossRows ? 1 : to);
            QList<int> got;
            for (int n = 0; n < to; ++n) {
                const std::uint8_t *pixel = out.pixels.data() + 3 * n;
                QCOMPARE(pixel[1], pixel[0]);
                QCOMPARE(pixel[2], pixel[0]);
                got.append(pixel[0]);
            }
            QCOMPARE(got, expected);
        }
    }

    // The PNG files decode, with Qt's own reader, to the very pixels that were encoded: grey and RGB, widths
    // with and without row padding in other writers, the single pixel. Base64 is checked against Qt's too.
    void pngAndBase64KeepTheBytes_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("channels");
        QTest::newRow("grey 1 x 1") << 1 << 1 << 1;
        QTest::newRow("grey 91 x 109") << 91 << 109 << 1;
        QTest::newRow("rgb 1 x 1") << 1 << 1 << 3;
        QTest::newRow("rgb 182 x 218") << 182 << 218 << 3;
        QTest::newRow("rgb 7 x 3") << 7 << 3 << 3;
    }
    void pngAndBase64KeepTheBytes()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, channels);
        const Raster raster = pattern(width, height, channels, static_cast<unsigned>(width * height));
        const std::string png = encodePng(raster);
        const QByteArray bytes = QByteArray::fromStdString(png);
        const QImage decoded = QImage::fromData(bytes, "PNG");
        QCOMPARE(decoded.isGrayscale() ? 1 : 3, channels);
        const QImage expected = toQImage(raster);
        QCOMPARE(decoded.convertToFormat(expected.format()), expected);
        for (std::size_t cut = 0; cut < 4; ++cut) // every padding of the last group
            QCOMPARE(toBase64(std::string_view(png).substr(cut)),
                     bytes.mid(static_cast<qsizetype>(cut)).toBase64().toStdString());
    }

    // The slices of a 1 mm volume show pixel for pixel what the server has always drawn (the digests of their
    // pixels were taken from its earlier writers, Qt's and libpng's), however they are compressed.
    void isotropicSlicesKeepTheirPixels()
    {
        const Volume volume = synthetic::tissueVolume({9, 10, 11}, 0.3, 0.3);
        const Slicer slicer(volume, segment(volume));
        const struct {
            View view;
            int index;
            const char *sha1;
        } cases[] = {
            {View::Axial, 5, "f9249a6a02cc0ae9b01fb804530086f01fa7602c"},
            {View::HeatCoronal, 4, "1a94a93b45a74159db536352700926d159915ddc"},
        };
        for (const auto &c : cases) {
            const QImage image =
                QImage::fromData(QByteArray::fromStdString(encodePng(slicer.render(c.view, c.index))), "PNG");
            QVERIFY(!image.isNull());
            QCryptographicHash pixels(QCryptographicHash::Sha1);
            for (int y = 0; y < image.height(); ++y)
                pixels.addData(QByteArrayView(image.constScanLine(y), image.width() * (image.depth() / 8)));
            QCOMPARE(pixels.result().toHex(), QByteArray(c.sha1));
        }
    }
};

QTEST_APPLESS_MAIN(TestServerSlicer)
#include "test_server_slicer.moc"
