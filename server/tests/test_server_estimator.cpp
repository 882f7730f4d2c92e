#include "estimator.h"
#include "synthetic.h"

#include <QTest>

#include <cmath>

using namespace server;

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
        QCOMPARE(brain, 20.0 * 22 * 18); // the mask is the block, background left out
        QVERIFY(std::fabs(segmentation.csf / brain - csf) < 0.01);
        QVERIFY(std::fabs(segmentation.grey / brain - grey) < 0.01);
        QVERIFY(std::fabs(segmentation.parenchymalFraction() - (1 - csf)) < 0.01);
        // Labels sit on the voxels: the darkest voxel inside the block is CSF, the brightest white matter.
        QCOMPARE(segmentation.labels[volume.index(0, 0, 0)], std::uint8_t(Background));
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
        QVERIFY(std::fabs(yearlyVolumeLoss(age) * 100 - percent) < 0.006);
    }

    // The reference BPF is age 25; a BPF shrunk year by year from 25 to N reads as about N; the ends clamp.
    void brainAgeInvertsTheShrinking()
    {
        QCOMPARE(brainAgeFor(kReferenceParenchymalFraction), 25.0);
        for (const int target : {40, 60, 80}) {
            double bpf = kReferenceParenchymalFraction;
            for (int year = 25; year < target; ++year)
                bpf *= 1 - yearlyVolumeLoss(year + 0.5);
            QVERIFY2(std::fabs(brainAgeFor(bpf) - target) < 0.3, qPrintable(QString::number(brainAgeFor(bpf))));
        }
        QCOMPARE(brainAgeFor(0.99), 18.0);
        QCOMPARE(brainAgeFor(0.30), 100.0);
        QCOMPARE(brainAgeFor(0.0), 100.0);
        QVERIFY(brainAgeFor(0.80) < brainAgeFor(0.78));
    }

    void riskCategories_data()
    {
        QTest::addColumn<int>("mmse"); // -1: none
        QTest::addColumn<double>("brainAge");
        QTest::addColumn<int>("actualAge");
        QTest::addColumn<QString>("expected"); // empty: none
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

QTEST_APPLESS_MAIN(TestServerEstimator)
#include "test_server_estimator.moc"
