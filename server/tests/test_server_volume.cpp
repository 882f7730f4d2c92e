/*
 * Checks how the server reads NIfTI volumes and finds the brain in them. Three tests write small
 * synthetic files with writeVolume, read them back with loadVolume and compare voxels, spacing or
 * orientation with values worked out by hand. The refusal test builds a faulty or oversized file
 * for each row and matches the text of the VolumeError. The last test runs installed scans through
 * loadVolume and findBrain, then checks the tissue fraction and the age estimated from it. The
 * generated files share one temporary directory, so a later write under the same name replaces the
 * earlier file.
 */
#include "brain_extraction.h"
#include "estimator.h"
#include "nifti_volume.h"
#include "synthetic.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <fstream>

using namespace server;
namespace fs = std::filesystem;

namespace {

// The sample brain beside the project, where the other tests find it.
QString sampleBrain()
{
    // A variable that is unset or empty falls back to a path from this source file: from
    // server/tests, three steps up lead out of the project to the folder beside it.
    const char *shared = std::getenv("MIRANDOLEN_SHARED_DATA");
    const fs::path folder =
        shared && *shared ? fs::path(shared) : fs::path(__FILE__).parent_path() / "../../../shared/data";
    return QString::fromStdString((folder / "mni152_t1_1mm_brain.nii.gz").string());
}

} // namespace

class TestServerVolume : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object and is removed with it, files included; path() only joins a
    // name to it, so tests that must not share a file need different names.
    QTemporaryDir m_dir;
    fs::path path(const char *name) const { return fs::path(m_dir.path().toStdString()) / name; }

private slots:
    void storedTypesReadBackScaled_data()
    {
        // A slope of 0 marks unscaled data, as in the NIfTI standard. The name does double duty:
        // its ending also decides which kind the test body expects sniffFile to find.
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
        // With slope 0 the intercept is ignored too, so a raw 7 stays 7. Otherwise the int16 row
        // turns 7 into 7 * 0.5 + 10 = 13.5, and the uint16 row turns 10 into 10 * 2 - 100 = -80, a
        // value its stored type cannot hold.
        const double a = slope == 0 ? 1 : slope;
        const double b = slope == 0 ? 0 : intercept;
        for (std::size_t n = 0; n < stored.size(); ++n)
            QCOMPARE(volume.values[n], static_cast<float>(stored[n] * a + b));
    }

    // The sform wins over the qform; without an sform the qform gives the orientation.
    void orientationComesFromSformThenQform()
    {
        // The first and third axes are mirrored, which together make a half turn about the second
        // axis: a true rotation, which a quaternion can hold without a reflection. The entries of
        // size 2 match the 2 mm spacing, because a qform takes its scale from the voxel sizes.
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

    // A volume above the voxel cap is analysed on a coarser grid: its finest axis first, each voxel the mean of
    // its block (a shorter last block too), the grid's origin at the first block's centre.
    void coarsensAVolumeAboveTheCap()
    {
        VolumeFile header;
        header.dims = {9, 4, 3};
        header.spacing = {0.5, 1, 2};
        header.affine = synthetic::identity(0.5, 1, 2);
        // Each value spells its own position, i + 10j + 100k, with i running fastest, so a block's
        // mean can be worked out by hand: i = 0 and 1 at the origin give (0 + 1) / 2 = 0.5.
        std::vector<double> values;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 9; ++i)
                    values.push_back(i + 10 * j + 100 * k);
        writeVolume(path("fine.nii"), header, values);
        VolumeLimits limits;
        limits.maxVoxels = 60; // 108 voxels: i by 2 gives 5 x 4 x 3 = 60
        QCOMPARE((coarseningFor(header.dims, header.spacing, limits.maxVoxels)), (std::array<int, 3>{2, 1, 1}));
        const Volume volume = loadVolume(path("fine.nii"), limits);
        QCOMPARE(volume.dims, (std::array<int, 3>{5, 4, 3}));
        QCOMPARE(volume.spacing, (std::array<double, 3>{1, 1, 2}));
        QCOMPARE(volume.values[volume.index(0, 0, 0)], 0.5f);
        // 8 + 10 * 2 + 100 * 1 = 128: the sum is divided by the one voxel present, not by the
        // block size of 2, which would give 64.
        QCOMPARE(volume.values[volume.index(4, 2, 1)], 128.0f); // the last block holds i = 8 alone
        QCOMPARE(volume.affine[0][0], 1.0);
        // The first block joins voxels centred at 0 and 0.5 mm, so its own centre lies at 0.25 mm.
        QCOMPARE(volume.affine[0][3], 0.25);
        // Smaller caps coarsen the axis that is then finest, in turn.
        QCOMPARE((coarseningFor(header.dims, header.spacing, 30)), (std::array<int, 3>{3, 2, 1}));
        // 512 x 512 x 160 is 41,943,040 voxels against a cap of 33,554,432; halving one axis
        // leaves 20,971,520, which fits. The first two axes tie at 0.5 mm, and the first is taken.
        // The cap of 30 above goes the same way: i by 2 leaves 60 voxels, i by 3, after another
        // tie at 1 mm, leaves 36, and j by 2 then leaves 18.
        QCOMPARE((coarseningFor({512, 512, 160}, {0.5, 0.5, 1}, std::int64_t{1} << 25)), (std::array<int, 3>{2, 1, 1}));
    }

    // Each refusal names what is wrong, with the limit where one was passed.
    void refusesWhatIsNotAVolume_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("text") << QStringLiteral("text") << QStringLiteral("not a readable NIfTI volume");
        QTest::newRow("two-dimensional") << QStringLiteral("flat") << QStringLiteral("not three-dimensional");
        QTest::newRow("over the voxel cap")
            << QStringLiteral("large") << QStringLiteral("too many voxels: 1,000 (10 x 10 x 10); the limit is 999");
        QTest::newRow("too many bytes to coarsen")
            << QStringLiteral("heavy")
            << QStringLiteral(
                   "the volume takes 8,000 bytes (10 x 10 x 10 voxels of 8 bytes); a volume of more than 999 "
                   "voxels is read only up to 7,999 bytes");
        QTest::newRow("over the dimension cap")
            << QStringLiteral("wide") << QStringLiteral("a dimension of the volume is 10 voxels; the limit is 8");
        QTest::newRow("4-D series") << QStringLiteral("series")
                                    << QStringLiteral("a series of volumes (10 x 10 x 10 x 3)");
        QTest::newRow("zero voxel size") << QStringLiteral("zero")
                                         << QStringLiteral("voxel size is invalid: 0 x 1 x 1 mm");
        QTest::newRow("gzip cut short") << QStringLiteral("truncated") << QStringLiteral("incomplete");
        QTest::newRow("plain cut short") << QStringLiteral("truncated-plain") << QStringLiteral("incomplete");
    }
    void refusesWhatIsNotAVolume()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        fs::path file;
        // The limits keep their defaults except in the rows that lower them below what the file
        // needs. The header starts as a 10 x 10 x 10 grid, which gives the 1,000 voxels in the
        // expected texts.
        VolumeLimits limits;
        VolumeFile header;
        header.affine = synthetic::identity();
        header.dims = {10, 10, 10};
        if (kind == QStringLiteral("text")) {
            file = path("text.nii");
            std::ofstream(file) << "this is not a brain";
            QCOMPARE(sniffFile(file), FileKind::Unknown);
        } else if (kind == QStringLiteral("flat")) {
            file = path("flat.nii");
            header.dims = {8, 8, 1};
            writeVolume(file, header, std::vector<double>(64, 1.0));
        } else if (kind == QStringLiteral("large") || kind == QStringLiteral("wide")) {
            file = path("large.nii.gz");
            writeVolume(file, header, std::vector<double>(1000, 1.0));
            if (kind == QStringLiteral("large"))
                limits.maxReadVoxels = 999;
            else
                limits.maxDimension = 8;
        } else if (kind == QStringLiteral("heavy")) {
            file = path("heavy.nii.gz");
            // Float64, so 1,000 voxels take 8,000 bytes, one more than allowed. The byte limit
            // counts only for a volume above the voxel cap, which is why maxVoxels goes down to
            // 999 too.
            header.datatype = 64;
            writeVolume(file, header, std::vector<double>(1000, 1.0));
            limits.maxVoxels = 999;
            limits.maxReadBytes = 7999;
        } else if (kind == QStringLiteral("series")) {
            file = path("series.nii.gz");
            header.bricks = 3;
            writeVolume(file, header, std::vector<double>(3000, 1.0));
        } else if (kind == QStringLiteral("zero")) {
            // The library reads a zero edge as 1 mm; the file's own value decides.
            file = path("zero.nii");
            header.spacing = {0, 1, 1};
            header.sformOnly = true;
            writeVolume(file, header, std::vector<double>(1000, 1.0));
        } else {
            const bool gzip = kind == QStringLiteral("truncated");
            file = path(gzip ? "cut.nii.gz" : "cut.nii");
            // Even at one byte per voxel the plain file has 64,000 bytes of data, so half of it
            // still holds the whole header and the cut falls among the voxels.
            header.dims = {40, 40, 40};
            std::vector<double> values(64000);
            for (std::size_t n = 0; n < values.size(); ++n)
                values[n] = synthetic::ripple(n, 1000);
            writeVolume(file, header, values);
            fs::resize_file(file, fs::file_size(file) / 2);
        }
        try {
            loadVolume(file, limits);
            QFAIL("the volume was read");
        } catch (const VolumeError &error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(reason), error.what());
        }
        // checkHeader has to refuse the same files under the same limits on its own. The two cut
        // files are left out: their headers are whole, and the loss shows only in the voxel data.
        if (kind != QStringLiteral("truncated") && kind != QStringLiteral("truncated-plain"))
            QVERIFY_THROWS_EXCEPTION(VolumeError, checkHeader(file, limits));
    }

    // The upload's check (read, then find the brain) on real volumes where they are installed: the sample brain
    // (the estimate's reference) and a young adult's brain, both brain-extracted, are taken as they are; the same
    // adult's head with the skull has its brain extracted, which must match the extracted one (the Dice overlap
    // with its non-zero voxels, and the estimate's input, the parenchymal fraction), also at 0.5 mm; what is not
    // one human T1 scan is refused.
    void realVolumes_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reason");    // a part of the refusal; empty: accepted
        QTest::addColumn<bool>("extracted");    // the server extracted the brain
        QTest::addColumn<QString>("reference"); // the brain-extracted scan of the same head, if any
        // A refused row leaves through the exception before its age is compared, so the 0.0 there
        // has no meaning as an estimate.
        QTest::addColumn<double>("age");        // the estimate of an accepted volume
        const QString templates = QStringLiteral("/usr/share/mricron/templates/");
        const QString nibabel = QStringLiteral("/usr/lib/python3/dist-packages/nibabel/tests/data/");
        const QString ch2bet = templates + QStringLiteral("ch2bet.nii.gz");
        QTest::newRow("sample brain") << sampleBrain() << QString() << false << QString() << 25.0;
        QTest::newRow("ch2bet: brain-extracted") << ch2bet << QString() << false << QString() << 18.0;
        // The one row with a reference, so the overlap and tissue comparisons run for it alone;
        // its age must come out the same as in the reference's own row, 18.
        QTest::newRow("ch2: with the skull")
            << templates + QStringLiteral("ch2.nii.gz") << QString() << true << ch2bet << 18.0;
        // ch2's grey and white matter alone at 0.5 mm: 35 million voxels, more than the server analyses, read on a
        // coarser grid; without its fluid it is no brain as a scan shows one.
        QTest::newRow("ch2better: 0.5 mm, tissue alone")
            << templates + QStringLiteral("ch2better.nii.gz") << QStringLiteral("an adult brain is 0.60 to 0.95 tissue")
            << false << QString() << 0.0;
        QTest::newRow("natbrainlab: a label map") << templates + QStringLiteral("natbrainlab.nii.gz")
                                                  << QStringLiteral("label map") << false << QString() << 0.0;
        QTest::newRow("inia19: a small primate's brain") << templates + QStringLiteral("inia19-t1-brain.nii.gz")
                                                         << QStringLiteral("covers only") << false << QString() << 0.0;
        QTest::newRow("example4d: an EPI series") << nibabel + QStringLiteral("example4d.nii.gz")
                                                  << QStringLiteral("series of volumes") << false << QString() << 0.0;
        QTest::newRow("standard: 4x5x7") << nibabel + QStringLiteral("standard.nii.gz") << QStringLiteral("covers only")
                                         << false << QString() << 0.0;
        QTest::newRow("anatomical: 2 mm, cropped")
            << nibabel + QStringLiteral("anatomical.nii") << QStringLiteral("covers only") << false << QString() << 0.0;
    }
    void realVolumes()
    {
        QFETCH(QString, file);
        QFETCH(QString, reason);
        QFETCH(bool, extracted);
        QFETCH(QString, reference);
        QFETCH(double, age);
        if (!QFileInfo::exists(file) || (!reference.isEmpty() && !QFileInfo::exists(reference)))
            QSKIP(qPrintable(file + QStringLiteral(" is absent (the sample brain is in ../shared/data; the others come "
                                                   "with the packages mricron-data and python3-nibabel)")));
        QString refusal;
        try {
            const Volume volume = loadVolume(file.toStdString());
            const Brain brain = findBrain(volume);
            QCOMPARE(brain.extracted(), extracted);
            const double bpf = brain.segmentation.parenchymalFraction();
            QCOMPARE(brainAgeFor(bpf), age);
            if (!reference.isEmpty()) {
                const Volume alone = loadVolume(reference.toStdString());
                // The reference's non-zero voxels serve as the mask to compare with. Dice is twice
                // the shared voxels over the sum of both masks: two masks of 100 voxels that share
                // 95 score 0.95.
                std::vector<std::uint8_t> nonZero(alone.values.size());
                for (std::size_t n = 0; n < nonZero.size(); ++n)
                    nonZero[n] = alone.values[n] != 0;
                const double overlap = dice(brain.mask, nonZero);
                QVERIFY2(overlap >= 0.95, qPrintable(QString::number(overlap)));
                // segment runs directly on the reference, which needs no extraction. Fractions of
                // 0.80 and 0.81 agree; 0.80 and 0.83 do not.
                const double theirs = segment(alone).parenchymalFraction();
                QVERIFY2(std::fabs(bpf - theirs) <= 0.02, qPrintable(QStringLiteral("%1 %2").arg(bpf).arg(theirs)));
            }
        } catch (const VolumeError &error) {
            refusal = QString::fromUtf8(error.what());
        }
        // Needed beside the next check because every string contains the empty one: without it, an
        // unexpected refusal of a volume that should be accepted would pass.
        QCOMPARE(refusal.isEmpty(), reason.isEmpty());
        QVERIFY2(refusal.contains(reason), qPrintable(refusal));
    }
};

QTEST_APPLESS_MAIN(TestServerVolume)
#include "test_server_volume.moc"
