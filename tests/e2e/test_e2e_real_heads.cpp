// Real scans as scanners and clinics make them (../shared/data/real), through the client's converter and services
// to the real mirandolen-server: each head, skull and neck on, is converted where it is DICOM, uploaded as a record
// of its own, estimated and sliced; its brain, found by the server's library, has an adult's volume and
// parenchymal fraction. A grid phantom is refused at the upload and leaves no record.

#include "real_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "dicom/dicom_series.h"
#include "runtime/platform.h"

#include "estimator.h"
#include "nifti_volume.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace testsupport;

namespace {

// One member owns the records of all the scans. A refused scan leaves none, so the next accepted
// one takes the next number.
const QString kMemberId = QStringLiteral("F223456789");
// Long enough for extracting a brain in a Debug or sanitizer build on a busy machine.
constexpr int kSlowMs = 300000;

// Stays empty when there is no shared folder; appending anyway would give "/real" at the root of
// the file system.
QString realDir()
{
    const QString shared = sharedDataDir();
    return shared.isEmpty() ? QString() : shared + QStringLiteral("/real");
}

} // namespace

// The rows share the server and the member, but each reads the record count afresh, so a row that
// is skipped or refused does not upset those after it.
class TestE2eRealHeads final : public QObject {
    Q_OBJECT

private:
    // Besides the server's data it takes the unpacked archives and the converted volumes, all
    // removed with it when the test object goes.
    QTemporaryDir m_dir;
    std::unique_ptr<RealServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;

    // Asks the server instead of keeping a counter, so the answer also shows whether a refused
    // upload left something behind.
    int recordCount() { return static_cast<int>(outcomeOf(ApiService::getMemberRecordList(kMemberId)).value->size()); }

    // The NIfTI to upload: the file itself, or the series it holds (a DICOM file, or a tar.gz of a DICOM folder)
    // converted by the client's converter. Empty, with the reason in why, when it cannot be had.
    QString volumeOf(const QString &file, bool isDicom, QString &why)
    {
        const QString source = realDir() + QLatin1Char('/') + file;
        if (!isDicom)
            return source;
        // baseName stops at the first dot, so "ge_phantom_ax_mprage_dicom.tar.gz" gives
        // "ge_phantom_ax_mprage_dicom". The unpacked folder and the converted file both take this
        // stem.
        const QString stem = QFileInfo(file).baseName();
        // A single DICOM file goes to the converter as it is; for an archive the folder it is
        // unpacked into takes its place.
        QString picked = source;
        if (file.endsWith(QStringLiteral(".tar.gz"))) {
            picked = m_dir.filePath(stem);
            QProcess tar;
            tar.setProcessChannelMode(QProcess::ForwardedChannels);
            // tar's -C changes into a folder that must already exist.
            QDir().mkpath(picked);
            tar.start(QStringLiteral("tar"), {QStringLiteral("xzf"), source, QStringLiteral("-C"), picked});
            // waitForFinished is false when tar cannot be started or takes over two minutes. The
            // exit code means something after a normal exit, so the exit status is looked at
            // before it.
            if (!tar.waitForFinished(120000) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
                why = QStringLiteral("tar could not unpack ") + file;
                return {};
            }
        }
        const QString converted = m_dir.filePath(stem + QStringLiteral(".nii.gz"));
        try {
            // The conversion itself runs inside this log statement; without the statement there
            // would be no file at the path returned below.
            qInfo().noquote() << file << "converted:" << dicom::summaryLine(dicom::convertToNifti(picked, converted));
        } catch (const dicom::Refused &refused) {
            // A refusal is handed back as text, because QFAIL here would leave this helper and not
            // the test function.
            why = QStringLiteral("the converter refused ") + file + QStringLiteral(": ") + refused.message();
            return {};
        }
        return converted;
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase keeps all the rows from running, so a machine without the scans
        // reports a skip and not a failure.
        if (realDir().isEmpty() || !QFileInfo(realDir()).isDir())
            QSKIP("../shared/data/real is absent: the real heads are not tested");
        QVERIFY(m_dir.isValid());
        m_server = std::make_unique<RealServer>(m_dir.filePath(QStringLiteral("data")));
        // Made by a separate run of the program on the same data folder, before the server itself
        // is started.
        QVERIFY(m_server->addManager(QStringLiteral("doctor"), QStringLiteral("first-doctor")));
        const QString baseUrl = m_server->start();
        // start returns an empty string when the server did not come up, which fails this check
        // too. The port is one the server was given when it started.
        QVERIFY2(baseUrl.startsWith(QStringLiteral("http://127.0.0.1:")), qPrintable(baseUrl));
        m_baseUrl = std::make_unique<BaseUrlScope>(baseUrl);
        installFakeTokenStore();
        platform::setTemporaryDirectoryLookup([path = m_dir.filePath(QStringLiteral("tmp"))] { return path; });
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("tmp"))));

        // Signup, upload and estimate are the manager's calls, so the sign-in precedes them.
        QVERIFY(*outcomeOf(AuthService::signin(QStringLiteral("doctor"), QStringLiteral("first-doctor"),
                                               QStringLiteral("manager")))
                     .value);
        QImage face(32, 32, QImage::Format_RGB32);
        face.fill(Qt::darkCyan);
        const QString photo = m_dir.filePath(QStringLiteral("face.png"));
        QFile photoFile(photo);
        QVERIFY(photoFile.open(QIODevice::WriteOnly) && photoFile.write(pngOf(face)) > 0);
        // The photo must be flushed to disk before memberSignup is given its path.
        photoFile.close();
        const MemberModel member{kMemberId,
                                 QStringLiteral("女"),
                                 QStringLiteral("林美華"),
                                 QStringLiteral("1958"),
                                 QStringLiteral("07"),
                                 QStringLiteral("15"),
                                 QStringLiteral("--")};
        // The rows upload to this member, so the account has to exist before the first of them.
        QCOMPARE(outcomeOf(ApiService::memberSignup(member, photo)).value, std::optional<bool>(true));
    }

    void cleanupTestCase()
    {
        platform::setTemporaryDirectoryLookup({});
        m_baseUrl.reset();
        // Qt Test calls this slot even after initTestCase has skipped, and then there is no server
        // to stop.
        if (m_server)
            QVERIFY(m_server->stop());
    }

    void aRealScan_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("isDicom"); // converted by the client before the upload
        QTest::addColumn<bool>("isHead");  // accepted, estimated and sliced; else refused at the upload

        QTest::newRow("chris 0.88 mm NIfTI") << QStringLiteral("chris_t1_head.nii.gz") << false << true;
        QTest::newRow("philips ADNI MPRAGE DICOM")
            << QStringLiteral("philips_adni_sag_mprage_dicom.tar.gz") << true << true;
        // An enhanced DICOM file holds all its frames in one file, so it is converted without
        // unpacking a folder.
        QTest::newRow("siemens XA30 enhanced DICOM")
            << QStringLiteral("siemens_xa30_t1w_2mm_enhanced.dcm") << true << true;
        // Converted like the heads, so what is tested is the server's judgement of the picture and
        // not the converter's.
        QTest::newRow("GE grid phantom DICOM") << QStringLiteral("ge_phantom_ax_mprage_dicom.tar.gz") << true << false;
    }

    void aRealScan()
    {
        QFETCH(QString, file);
        QFETCH(bool, isDicom);
        QFETCH(bool, isHead);
        // Skips this row alone; the scans that are present are still tested.
        if (!QFile::exists(realDir() + QLatin1Char('/') + file))
            QSKIP(qPrintable(file + QStringLiteral(" is not in ../shared/data/real: this scan is not tested")));
        QString why;
        const QString volume = volumeOf(file, isDicom, why);
        QVERIFY2(!volume.isEmpty(), qPrintable(why));
        // Taken before the upload. An accepted scan must raise it by one and becomes record before
        // + 1; a refused one must leave it as it was.
        const int before = recordCount();

        // Created before the upload so that it catches the messages the service prints on a
        // refusal.
        DiagnosticsCapture lines;
        // Not checked at once, because false is the right answer for the phantom and a failure for
        // a head.
        const bool uploaded =
            *outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 27, volume), kSlowMs).value;
        if (!isHead) {
            QVERIFY2(!uploaded, "the phantom was accepted");
            // The status and the reason are both checked: an upload that failed for some other
            // cause, such as a lost sign-in, would also return false.
            QVERIFY2(lines.joined().contains(QStringLiteral("❌ 上傳失敗：400")), qPrintable(lines.joined()));
            QVERIFY2(lines.joined().contains(QStringLiteral("does not look like a head")), qPrintable(lines.joined()));
            QCOMPARE(recordCount(), before);
            qInfo().noquote() << QTest::currentDataTag() << "refused:" << lines.joined();
            return;
        }

        // What the server's library finds in the same volume: the figures the upload's check judged.
        server::FoundBrain found;
        double bpf = 0;
        try {
            // Runs in the test's own process on the file that was uploaded. It fills found with
            // the volume and returns the segmentation the fraction is computed from.
            const server::Brain brain = server::findBrain(server::loadVolume(volume.toStdString()), &found);
            bpf = brain.segmentation.parenchymalFraction();
        } catch (const server::VolumeError &error) {
            QFAIL(qPrintable(QStringLiteral("findBrain refused it: ") + QString::fromUtf8(error.what())));
        }
        // Put together before the upload is judged, so that a failure shows them. A fraction of
        // 0.8123 and 1312.4 cm3 read "BPF 0.812, brain 1312 cm3".
        const QString figures =
            QStringLiteral("BPF %1, brain %2 cm3").arg(bpf, 0, 'f', 3).arg(found.brainCm3, 0, 'f', 0);
        QVERIFY2(uploaded, qPrintable(figures + QLatin1Char('\n') + lines.joined()));
        const int record = before + 1;
        QCOMPARE(recordCount(), record);

        const auto reply = *outcomeOf(ApiService::runAiPrediction(kMemberId, record), kSlowMs).value;
        // The tests short-circuit from left to right, so a missing reply or key ends in a failure
        // message and not in an exception from at().
        QVERIFY2(reply && reply->contains("brainAge") && reply->at("brainAge").is_number(),
                 qPrintable(figures + QLatin1Char('\n') + lines.joined()));
        const double brainAge = reply->at("brainAge").get<double>();
        qInfo("%s: %s, brain age %.1f", QTest::currentDataTag(), qPrintable(figures), brainAge);
        // Both ends are included: 1000 cm3 passes and 950 cm3 does not. The fraction and the age
        // below are bounded in the same way.
        QVERIFY2(found.brainCm3 >= 1000 && found.brainCm3 <= 1900, qPrintable(figures));
        QVERIFY2(bpf >= 0.70 && bpf <= 0.92, qPrintable(figures));
        QVERIFY2(brainAge >= 18 && brainAge <= 100, qPrintable(QString::number(brainAge)));

        QCOMPARE(outcomeOf(ApiService::sliceAndStoreMRI(kMemberId, record), kSlowMs).value, std::optional<bool>(true));
        const Outcome<SliceSet> slices = outcomeOf(ApiService::fetchAndUnzipSlices(kMemberId, record), kSlowMs);
        QVERIFY2(!slices.threw(), qPrintable(slices.error));
        // Each plane and each heat-map must have come down with at least one file.
        for (const QString &key : SliceSet::viewKeys())
            QVERIFY2(!slices.value->files(key).isEmpty(), qPrintable(key));
        const QString axialKey = QStringLiteral("axial");
        const QList<QImage> &axial = slices.value->images(axialKey);
        const QList<QImage> &heatMap = slices.value->images(SliceSet::heatMapKey(axialKey));
        // The counts must agree before the one index is used in both lists.
        QCOMPARE(heatMap.size(), axial.size());
        // Integer division: of 91 slices it picks index 45, the middle one.
        const qsizetype middle = axial.size() / 2;
        QVERIFY(!axial[middle].isNull());
        // QImage is null when its data could not be decoded, so this shows the file is a readable
        // picture and not just present.
        QVERIFY(!heatMap[middle].isNull());
        QCOMPARE(heatMap[middle].size(), axial[middle].size());
    }
};

// No widget is shown, and QImage works without a GUI application, so this test runs without a
// display.
QTEST_GUILESS_MAIN(TestE2eRealHeads)
#include "test_e2e_real_heads.moc"
