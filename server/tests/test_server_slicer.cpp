#include "slice_files.h"
#include "slicer.h"
#include "synthetic.h"

#include <QTemporaryDir>
#include <QTest>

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
                const QImage image = slicer.render(plane.view, n);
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
        QCOMPARE(slicer.render(View::Axial, 0).size(), QSize(4, 5));
        QCOMPARE(slicer.render(View::Coronal, 0).size(), QSize(4, 9));
        QCOMPARE(slicer.render(View::HeatSagittal, 0).size(), QSize(5, 9));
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
        QVERIFY(redPixels(slicer.render(View::HeatAxial, 6)) > 50); // CSF
        QCOMPARE(redPixels(slicer.render(View::HeatAxial, 19)), 0); // white matter only
        QCOMPARE(redPixels(slicer.render(View::HeatAxial, 0)), 0);  // background
        QVERIFY(redPixels(slicer.render(View::HeatCoronal, 12)) > 0);
        // Outside the eroded mask the heat-map is the grey slice itself.
        const QImage grey = slicer.render(View::Axial, 6);
        const QImage heat = slicer.render(View::HeatAxial, 6);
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
                QCOMPARE(image, slicer.render(kViews[v], static_cast<int>(n)).convertToFormat(image.format()));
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
};

QTEST_APPLESS_MAIN(TestServerSlicer)
#include "test_server_slicer.moc"
