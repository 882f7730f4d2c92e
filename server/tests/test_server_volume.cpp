#include "nifti_volume.h"
#include "synthetic.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace server;
namespace fs = std::filesystem;

class TestServerVolume : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    fs::path path(const char *name) const { return fs::path(m_dir.path().toStdString()) / name; }

private slots:
    void storedTypesReadBackScaled_data()
    {
        QTest::addColumn<int>("datatype");
        QTest::addColumn<double>("slope");
        QTest::addColumn<double>("intercept");
        QTest::addColumn<bool>("nifti2");
        QTest::addColumn<QString>("name");
        QTest::newRow("uint8, NIfTI-1, plain") << 2 << 0.0 << 0.0 << false << QStringLiteral("u8.nii");
        QTest::newRow("int16 scaled, NIfTI-1, gzip") << 4 << 0.5 << 10.0 << false << QStringLiteral("i16.nii.gz");
        QTest::newRow("uint16 scaled, NIfTI-2, gzip") << 512 << 2.0 << -100.0 << true << QStringLiteral("u16.nii.gz");
        QTest::newRow("int8, NIfTI-2, plain") << 256 << 0.0 << 0.0 << true << QStringLiteral("i8.nii");
        QTest::newRow("float32, NIfTI-2, gzip") << 16 << 0.0 << 0.0 << true << QStringLiteral("f32.nii.gz");
        QTest::newRow("float64 scaled, NIfTI-1, plain") << 64 << 0.25 << 1.0 << false << QStringLiteral("f64.nii");
        QTest::newRow("int32, NIfTI-1, gzip") << 8 << 0.0 << 0.0 << false << QStringLiteral("i32.nii.gz");
    }
    void storedTypesReadBackScaled()
    {
        QFETCH(int, datatype);
        QFETCH(double, slope);
        QFETCH(double, intercept);
        QFETCH(bool, nifti2);
        QFETCH(QString, name);
        VolumeFile header;
        header.dims = {4, 5, 6};
        header.spacing = {1, 1.5, 2};
        header.affine = synthetic::identity(1, 1.5, 2);
        header.datatype = datatype;
        header.slope = slope;
        header.intercept = intercept;
        header.nifti2 = nifti2;
        std::vector<double> stored(4 * 5 * 6);
        for (std::size_t n = 0; n < stored.size(); ++n)
            stored[n] = static_cast<double>(n % 100); // fits every type, int8 included
        const fs::path file = path(name.toUtf8().constData());
        writeVolume(file, header, stored);

        QCOMPARE(sniffFile(file), name.endsWith(QStringLiteral(".gz")) ? FileKind::Gzip : FileKind::PlainNifti);
        const Volume volume = loadVolume(file);
        QCOMPARE(volume.dims, (std::array<int, 3>{4, 5, 6}));
        QCOMPARE(volume.spacing[2], 2.0);
        QCOMPARE(volume.values.size(), stored.size());
        const double a = slope == 0 ? 1 : slope;
        const double b = slope == 0 ? 0 : intercept;
        for (std::size_t n = 0; n < stored.size(); ++n)
            QCOMPARE(volume.values[n], static_cast<float>(stored[n] * a + b));
    }

    // The sform wins over the qform; without an sform the qform gives the orientation.
    void orientationComesFromSformThenQform()
    {
        const Affine flipped{{{-2, 0, 0, 10}, {0, 2, 0, -20}, {0, 0, -2, 30}}};
        VolumeFile header;
        header.dims = {3, 3, 3};
        header.spacing = {2, 2, 2};
        header.affine = flipped;
        header.qformOnly = true;
        writeVolume(path("q.nii"), header, std::vector<double>(27, 1.0));
        const Volume fromQform = loadVolume(path("q.nii"));
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                QVERIFY(std::fabs(fromQform.affine[r][c] - flipped[r][c]) < 1e-4);

        header.qformOnly = false;
        header.sformOnly = true;
        header.affine = synthetic::identity(2, 2, 2);
        writeVolume(path("s.nii"), header, std::vector<double>(27, 1.0));
        QCOMPARE(loadVolume(path("s.nii")).affine[0][0], 2.0);
    }

    void refusesWhatIsNotAVolume_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("text") << QStringLiteral("text");
        QTest::newRow("two-dimensional") << QStringLiteral("flat");
        QTest::newRow("over the voxel cap") << QStringLiteral("large");
        QTest::newRow("gzip cut short") << QStringLiteral("truncated");
        QTest::newRow("plain cut short") << QStringLiteral("truncated-plain");
    }
    void refusesWhatIsNotAVolume()
    {
        QFETCH(QString, kind);
        fs::path file;
        VolumeLimits limits;
        VolumeFile header;
        header.affine = synthetic::identity();
        if (kind == QStringLiteral("text")) {
            file = path("text.nii");
            std::ofstream(file) << "this is not a brain";
            QCOMPARE(sniffFile(file), FileKind::Unknown);
        } else if (kind == QStringLiteral("flat")) {
            file = path("flat.nii");
            header.dims = {8, 8, 1};
            writeVolume(file, header, std::vector<double>(64, 1.0));
        } else if (kind == QStringLiteral("large")) {
            file = path("large.nii.gz");
            header.dims = {10, 10, 10};
            writeVolume(file, header, std::vector<double>(1000, 1.0));
            limits.maxVoxels = 999;
        } else {
            const bool gzip = kind == QStringLiteral("truncated");
            file = path(gzip ? "cut.nii.gz" : "cut.nii");
            header.dims = {40, 40, 40};
            std::vector<double> values(64000);
            for (std::size_t n = 0; n < values.size(); ++n)
                values[n] = synthetic::ripple(n, 1000);
            writeVolume(file, header, values);
            fs::resize_file(file, fs::file_size(file) / 2);
        }
        QVERIFY_THROWS_EXCEPTION(VolumeError, loadVolume(file, limits));
    }
};

QTEST_APPLESS_MAIN(TestServerVolume)
#include "test_server_volume.moc"
