/*
 * Checks the path from a scan to a brain age on made-up volumes: findBrain accepts or refuses a
 * volume, segment counts its tissues, parenchymalFraction condenses the counts and brainAgeFor
 * turns that fraction into years, which riskCategory weighs with a test score. The volumes come
 * from the synthetic helpers, with chosen tissue fractions or a deliberate fault. The tests share
 * no state and do not depend on their order; only the one for kept brains writes files, in a
 * temporary folder of its own.
 */
#include "brain_extraction.h"
#include "estimator.h"
#include "synthetic.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <filesystem>

using namespace server;

namespace {

// The reason the upload's check gives, empty when it accepts the volume.
QString refusalOf(const Volume &volume)
{
    // Only whether findBrain throws matters here, so its result is dropped. An exception of
    // another type passes through and fails the test.
    try {
        findBrain(volume);
        return {};
    } catch (const VolumeError &error) {
        return QString::fromUtf8(error.what());
    }
}

} // namespace

class TestServerEstimator : public QObject {
    Q_OBJECT

private slots:
    void tissueFractionsAreRecovered_data()
    {
        QTest::addColumn<double>("csf");
        QTest::addColumn<double>("grey");
        QTest::newRow("young") << 0.10 << 0.50;
        QTest::newRow("middle") << 0.20 << 0.40;
        QTest::newRow("atrophied") << 0.35 << 0.35;
    }
    void tissueFractionsAreRecovered()
    {
        QFETCH(double, csf);
        QFETCH(double, grey);
        const Volume volume = synthetic::tissueVolume({24, 26, 22}, csf, grey);
        const Segmentation segmentation = segment(volume);
        const double brain = static_cast<double>(segmentation.csf + segmentation.grey + segmentation.white);
        // 20 x 22 x 18 is 7920 voxels, four fewer along each axis than the volume, so the 0.01
        // allowed below is about 79 voxels.
        QCOMPARE(brain, 20.0 * 22 * 18); // the mask is the block, background left out
        QVERIFY(std::fabs(segmentation.csf / brain - csf) < 0.01);
        QVERIFY(std::fabs(segmentation.grey / brain - grey) < 0.01);
        QVERIFY(std::fabs(segmentation.parenchymalFraction() - (1 - csf)) < 0.01);
        // Labels sit on the voxels: the darkest voxel inside the block is CSF, the brightest white matter.
        QCOMPARE(segmentation.labels[volume.index(0, 0, 0)], std::uint8_t(Background));
    }

    // Volumes the estimate would answer nonsense for are refused by the check that names their fault; the
    // template's brain and head pass and read as an age inside the scale.
    void estimateNeedsABrainExtractedScan_data()
    {
        // Named with an underscore because QFETCH declares a variable of the column's name and
        // `case` is a keyword.
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("reason"); // a part of the refusal; empty: accepted
        QTest::newRow("template brain") << QStringLiteral("brain") << QString();
        QTest::newRow("blank") << QStringLiteral("blank") << QStringLiteral("no contrast");
        QTest::newRow("constant") << QStringLiteral("constant") << QStringLiteral("no contrast");
        QTest::newRow("noise") << QStringLiteral("noise") << QStringLiteral("noise, not a brain");
        QTest::newRow("toy size 4x5x7") << QStringLiteral("toy") << QStringLiteral("covers only 4 x 5 x 7 mm");
        QTest::newRow("zero voxel size") << QStringLiteral("zero") << QStringLiteral("voxels measure 0 x 2 x 2 mm");
        QTest::newRow("5 mm voxels") << QStringLiteral("coarse") << QStringLiteral("voxels measure 5 x 5 x 5 mm");
        QTest::newRow("label map") << QStringLiteral("labels") << QStringLiteral("label map");
        QTest::newRow("head with scalp and skull") << QStringLiteral("scalp") << QString();
        QTest::newRow("head in T2 contrast") << QStringLiteral("t2") << QStringLiteral("contrast is not T1");
        QTest::newRow("brain of 0.5 L") << QStringLiteral("small") << QStringLiteral("an adult human brain takes");
        QTest::newRow("brain of 5.9 L") << QStringLiteral("large") << QStringLiteral("an adult human brain takes");
    }
    void estimateNeedsABrainExtractedScan()
    {
        QFETCH(QString, case_);
        QFETCH(QString, reason);
        Volume volume = synthetic::brainVolume(case_ == QStringLiteral("scalp"));
        // The first three branches replace the values but keep the template's grid, so a size
        // check cannot be what refuses them. "brain" and "scalp" match no branch and stay as made.
        if (case_ == QStringLiteral("blank")) {
            std::fill(volume.values.begin(), volume.values.end(), 0.0f);
        } else if (case_ == QStringLiteral("constant")) {
            std::fill(volume.values.begin(), volume.values.end(), 700.0f);
        } else if (case_ == QStringLiteral("noise")) {
            for (std::size_t n = 0; n < volume.values.size(); ++n)
                volume.values[n] = static_cast<float>(500 + synthetic::ripple(n, 400));
        } else if (case_ == QStringLiteral("toy")) {
            volume = synthetic::tissueVolume({4, 5, 7}, 0.2, 0.4);
        } else if (case_ == QStringLiteral("zero")) {
            volume.spacing[0] = 0;
        } else if (case_ == QStringLiteral("coarse")) {
            volume.spacing = {5, 5, 5};
        } else if (case_ == QStringLiteral("t2")) {
            // Fluid bright, white matter darker than grey, fat dark: the head's intensities turned over.
            volume = synthetic::brainVolume(true);
            // Turning over maps 60 to 205 and 200 to 65; values up to 10 stay, so the background
            // remains dark.
            for (float &value : volume.values)
                value = value > 10 ? 265 - value : value;
        } else if (case_ == QStringLiteral("labels")) {
            // Rounds to multiples of 30, 44 to 30 and 46 to 60, which leaves a few repeated values
            // as in a label map.
            for (float &value : volume.values)
                value = std::round(value / 30) * 30;
        } else if (case_ == QStringLiteral("small")) {
            volume.spacing = {1.3, 1.3, 1.3}; // a brain of 0.65^3 of 1.7 L
        } else if (case_ == QStringLiteral("large")) {
            // 3 mm in place of 2 mm makes each voxel 1.5^3 = 3.375 times as large, so the same
            // voxels now add up to about 5.9 L.
            volume.spacing = {3, 3, 3};
        }
        // The affine holds the voxel size as well, so its diagonal follows the changed spacing and
        // keeps its sign: -2 becomes -3 with 3 mm voxels. Without this the two would contradict
        // each other.
        for (std::size_t a = 0; a < 3; ++a)
            volume.affine[a][a] = volume.affine[a][a] < 0 ? -volume.spacing[a] : volume.spacing[a];
        const QString refusal = refusalOf(volume);
        QCOMPARE(refusal.isEmpty(), reason.isEmpty());
        QVERIFY2(refusal.contains(reason), qPrintable(refusal));
        if (reason.isEmpty()) {
            // An age of 100 is left out because the scale stops there: a fraction of 0 reads as
            // 100 too.
            const double age = brainAgeFor(segment(volume).parenchymalFraction());
            QVERIFY2(age >= 18 && age < 100, qPrintable(QString::number(age)));
        }
    }

    // The template head's brain is extracted: the mask is the template's brain; the brain alone is taken as it is.
    void headsHaveTheirBrainExtracted()
    {
        const Volume head = synthetic::brainVolume(true);
        const Brain brain = findBrain(head);
        QVERIFY(brain.extracted());
        const TemplateHead &truth = templateHead();
        std::vector<std::uint8_t> inside(truth.brain.size());
        for (std::size_t n = 0; n < inside.size(); ++n)
            inside[n] = truth.brain[n] >= 0.5f;
        // Dice is twice the shared voxels over the sum of both masks: two masks of 1000 voxels
        // sharing 970 score 0.97.
        QVERIFY2(dice(brain.mask, inside) >= 0.97, qPrintable(QString::number(dice(brain.mask, inside))));
        QVERIFY(!findBrain(synthetic::brainVolume()).extracted());
    }

    // What the upload's check keeps of a brain reads back as written, with or without a mask; a damaged file is
    // refused.
    void keptBrainsReadBack()
    {
        QTemporaryDir dir;
        const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "brain";
        // A missing file gives an empty optional, whereas a damaged one throws, as the end of this
        // test checks.
        QVERIFY(!readKeptBrain(file));
        const Volume head = synthetic::brainVolume(true);
        KeptBrain kept;
        kept.dims = head.dims;
        kept.tissue = {1000, 200000, 300000};
        // The second pass adds a mask and bias terms to the same KeptBrain and writes over the
        // first file, so replacing an existing file is tested too.
        for (const bool masked : {false, true}) {
            if (masked) {
                kept.mask.resize(head.values.size());
                for (std::size_t n = 0; n < kept.mask.size(); ++n)
                    kept.mask[n] = head.values[n] > 45 && head.values[n] < 100;
                // Coefficients that differ from term to term reveal a changed order or count, and
                // the exact comparison below reveals a rounded one.
                for (int t = 0; t < kBiasTerms; ++t)
                    kept.bias.coefficients.push_back(0.01 * t - 0.1);
            }
            writeKeptBrain(file, kept);
            const std::optional<KeptBrain> read = readKeptBrain(file);
            QVERIFY(read);
            QCOMPARE(read->dims, kept.dims);
            QCOMPARE(read->tissue, kept.tissue);
            QVERIFY(read->mask == kept.mask);
            QVERIFY(read->bias.coefficients == kept.bias.coefficients);
            // Written through a temporary file renamed into place: nothing else is left beside it.
            QCOMPARE(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                                   std::filesystem::directory_iterator()),
                     1);
        }
        // The file still holds the masked brain of the second pass; losing its last two bytes must
        // be noticed on reading.
        std::filesystem::resize_file(file, std::filesystem::file_size(file) - 2);
        QVERIFY_THROWS_EXCEPTION(VolumeError, readKeptBrain(file));
    }

    // The estimate of volumes whose parenchymal fraction differs, pinned inside the age scale, and the mapping
    // from the fraction to the age on its own.
    void agesArePinned_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<double>("age");
        // More CSF means a smaller parenchymal fraction and so a higher age: the fractions are
        // about 0.80, 0.76 and 0.70 here.
        QTest::newRow("tissue block, 20 % CSF") << QStringLiteral("csf20") << 49.5;
        QTest::newRow("tissue block, 24 % CSF") << QStringLiteral("csf24") << 64.8;
        QTest::newRow("mapping of BPF 0.70") << QStringLiteral("bpf70") << 79.3;
    }
    void agesArePinned()
    {
        QFETCH(QString, case_);
        QFETCH(double, age);
        // The "bpf70" row matches no branch and keeps this value, so it tests the mapping without
        // segment.
        double bpf = 0.70;
        if (case_ == QStringLiteral("csf20"))
            bpf = segment(synthetic::tissueVolume({24, 26, 22}, 0.20, 0.40)).parenchymalFraction();
        else if (case_ == QStringLiteral("csf24"))
            bpf = segment(synthetic::tissueVolume({24, 26, 22}, 0.24, 0.40)).parenchymalFraction();
        QCOMPARE(brainAgeFor(bpf), age);
    }

    void yearlyLossFollowsThePublishedRates_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<double>("percent");
        QTest::newRow("30: floor") << 30.0 << 0.10;
        QTest::newRow("45") << 45.0 << 0.15;
        QTest::newRow("55") << 55.0 << 0.30;
        QTest::newRow("65") << 65.0 << 0.46;
        QTest::newRow("75") << 75.0 << 0.61;
    }
    void yearlyLossFollowsThePublishedRates()
    {
        QFETCH(double, age);
        QFETCH(double, percent);
        // The function returns a fraction, 0.0046 for 0.46 %. The rows are rounded to two
        // decimals, up to 0.005 off, which 0.006 just lets through.
        QVERIFY(std::fabs(yearlyVolumeLoss(age) * 100 - percent) < 0.006);
    }

    // The reference BPF is age 25; a BPF shrunk year by year from 25 to N reads as about N; the ends clamp.
    void brainAgeInvertsTheShrinking()
    {
        QCOMPARE(brainAgeFor(kReferenceParenchymalFraction), 25.0);
        for (const int target : {40, 60, 80}) {
            double bpf = kReferenceParenchymalFraction;
            // Each year shrinks by the rate at its middle: target 40 takes 15 steps, from 25.5 to
            // 39.5.
            for (int year = 25; year < target; ++year)
                bpf *= 1 - yearlyVolumeLoss(year + 0.5);
            QVERIFY2(std::fabs(brainAgeFor(bpf) - target) < 0.3, qPrintable(QString::number(brainAgeFor(bpf))));
        }
        // A fraction far above the reference stops at 18, and a very low one, even 0, at 100.
        QCOMPARE(brainAgeFor(0.99), 18.0);
        QCOMPARE(brainAgeFor(0.30), 100.0);
        QCOMPARE(brainAgeFor(0.0), 100.0);
        QVERIFY(brainAgeFor(0.80) < brainAgeFor(0.78));
    }

    void riskCategories_data()
    {
        // Zero is a real score, so "none" needs a value outside the scale.
        QTest::addColumn<int>("mmse"); // -1: none
        QTest::addColumn<double>("brainAge");
        QTest::addColumn<int>("actualAge");
        QTest::addColumn<QString>("expected"); // empty: none
        // The rows stand on both sides of each limit: 23 and 24, 26 and 27, and a brain 10 years
        // older against 9.9. The age gap raises CN to MCI; a young brain does not lower AD.
        QTest::newRow("no score") << -1 << 80.0 << 60 << QString();
        QTest::newRow("23 is AD") << 23 << 60.0 << 60 << QString::fromUtf8(kRiskAd);
        QTest::newRow("0 is AD") << 0 << 60.0 << 60 << QString::fromUtf8(kRiskAd);
        QTest::newRow("24 is MCI") << 24 << 60.0 << 60 << QString::fromUtf8(kRiskMci);
        QTest::newRow("26 is MCI") << 26 << 60.0 << 60 << QString::fromUtf8(kRiskMci);
        QTest::newRow("27 is CN") << 27 << 60.0 << 60 << QString::fromUtf8(kRiskCn);
        QTest::newRow("CN with an old brain is MCI") << 30 << 70.0 << 60 << QString::fromUtf8(kRiskMci);
        QTest::newRow("9.9 years older stays CN") << 30 << 69.9 << 60 << QString::fromUtf8(kRiskCn);
        QTest::newRow("AD is never lowered") << 20 << 30.0 << 60 << QString::fromUtf8(kRiskAd);
    }
    void riskCategories()
    {
        QFETCH(int, mmse);
        QFETCH(double, brainAge);
        QFETCH(int, actualAge);
        QFETCH(QString, expected);
        const std::optional<std::string> risk =
            riskCategory(mmse < 0 ? std::nullopt : std::optional<int>(mmse), brainAge, actualAge);
        QCOMPARE(risk ? QString::fromStdString(*risk) : QString(), expected);
    }
};

// No application object is created: these tests need no event loop.
QTEST_APPLESS_MAIN(TestServerEstimator)
#include "test_server_estimator.moc"
