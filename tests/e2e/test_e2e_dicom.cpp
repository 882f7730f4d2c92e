// A scanner's DICOM series through the real upload form to the real mirandolen-server: picked through the
// file-dialog seam, converted by the client's converter, created, estimated and sliced with the form's own
// buttons. One series of each plane and each compression (tests/dicom/make_series.py writes them: whole brains at
// 2 mm). Each record's slices and heat-maps must be, pixel for pixel, those the server cuts of the series'
// reference volume uploaded as NIfTI, and its brain age the same: the series came through whole and the right way
// round.

#include "real_server.h"
#include "scripted_file_dialogs.h"
#include "test_support.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "cards/upload_form_card.h"
#include "my_app.h"
#include "runtime/platform.h"
#include "storage/slice_cache.h"
#include "ui/step_button.h"
#include "widgets/upload_form_widget.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <map>

using namespace testsupport;

namespace {

// One member owns both the reference records and those the form makes, so the record numbers run
// on without a gap from initTestCase through every row.
const QString kMemberId = QStringLiteral("F223456789");
// Long enough for a sanitizer build on a busy machine.
constexpr int kSlowMs = 180000;

// Set by ctest. When the variable is unset the path is empty, which is no directory, so
// initTestCase skips.
QString seriesDir()
{
    return qEnvironmentVariable("MIRANDOLEN_DICOM_SERIES");
}

// What one record is judged by. The same struct holds the record of an uploaded reference volume
// and the one the form made from DICOM, so the two compare field by field.
struct Reference {
    QString brainAge;
    SliceSet slices;
};

} // namespace

// Qt Test runs initTestCase first, then the row function, then the test once for each row. All
// rows share one server, one member and the running record count, so a row's record number depends
// on the rows before it.
class TestE2eDicom final : public QObject {
    Q_OBJECT

private:
    // Holds the server's data, the temporary folder and the photo. Declared before m_server, it is
    // destroyed after it, so the folder outlasts the server process.
    QTemporaryDir m_dir;
    std::unique_ptr<RealServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    QJsonArray m_series;
    std::map<QString, Reference> m_references; // by the reference volume's path
    // Both the number of records made so far and the number of the newest one, since they are
    // counted from 1. It must go up after each create and before lastRecord is called.
    int m_records = 0;

    // The newest record as the list has it, and its slices.
    Reference lastRecord()
    {
        const QList<RecordModel> records = *outcomeOf(ApiService::getMemberRecordList(kMemberId)).value;
        // A list whose length differs from the test's own count means an upload was lost or
        // doubled. The empty Reference returned then fails the caller's checks.
        if (records.size() != m_records)
            return {};
        const Outcome<SliceSet> slices = outcomeOf(ApiService::fetchAndUnzipSlices(kMemberId, m_records), kSlowMs);
        if (slices.threw())
            return {};
        return {records.last().brainAge, *slices.value};
    }

private slots:
    void initTestCase()
    {
        MyApp::configure(*qApp);
        if (!QFileInfo(seriesDir()).isDir())
            QSKIP("no DICOM series: run through ctest, which writes them first");
        QFile cases(seriesDir() + QStringLiteral("/cases.json"));
        QVERIFY(cases.open(QIODevice::ReadOnly));
        // A file that is not valid JSON, or has no "e2e" list, gives an empty array here and fails
        // the count on the next line.
        m_series = QJsonDocument::fromJson(cases.readAll()).object().value(QStringLiteral("e2e")).toArray();
        QCOMPARE(m_series.size(), 5);

        QVERIFY(m_dir.isValid());
        m_server = std::make_unique<RealServer>(m_dir.filePath(QStringLiteral("data")));
        // The account is written to the data folder by a separate run of the program, so this
        // comes before start.
        QVERIFY(m_server->addManager(QStringLiteral("doctor"), QStringLiteral("first-doctor")));
        const QString baseUrl = m_server->start();
        QVERIFY2(baseUrl.startsWith(QStringLiteral("http://127.0.0.1:")), qPrintable(baseUrl));
        m_baseUrl = std::make_unique<BaseUrlScope>(baseUrl);
        installFakeTokenStore();
        // The path is captured by value, so the lookup does not touch m_dir when it is called.
        // cleanupTestCase takes it out again.
        platform::setTemporaryDirectoryLookup([path = m_dir.filePath(QStringLiteral("tmp"))] { return path; });
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("tmp"))));
        UploadFormCard::setConverterProgram(QStringLiteral(MIRANDOLEN_PROGRAM));

        // The signup, uploads and estimates below are made as this manager, so the sign-in has to
        // come first.
        QVERIFY(*outcomeOf(AuthService::signin(QStringLiteral("doctor"), QStringLiteral("first-doctor"),
                                               QStringLiteral("manager")))
                     .value);
        const MemberModel member{kMemberId,
                                 QStringLiteral("女"),
                                 QStringLiteral("林美華"),
                                 QStringLiteral("1958"),
                                 QStringLiteral("07"),
                                 QStringLiteral("15"),
                                 QStringLiteral("--")};
        QImage face(32, 32, QImage::Format_RGB32);
        face.fill(Qt::darkCyan);
        const QString photo = m_dir.filePath(QStringLiteral("face.png"));
        QFile photoFile(photo);
        QVERIFY(photoFile.open(QIODevice::WriteOnly) && photoFile.write(pngOf(face)) > 0);
        // Closing flushes the buffered bytes to disk; memberSignup is given the path and not the
        // data.
        photoFile.close();
        QCOMPARE(outcomeOf(ApiService::memberSignup(member, photo)).value, std::optional<bool>(true));

        // Each reference volume as a record of its own, through the same services the form uses.
        for (const QJsonValue &entry : m_series) {
            const QString volume = entry[QStringLiteral("reference")].toString();
            // Several series may name the same reference volume. It is uploaded once: five entries
            // naming two volumes would leave m_records at 2.
            if (m_references.count(volume) != 0)
                continue;
            QCOMPARE(
                outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 27, volume), kSlowMs).value,
                std::optional<bool>(true));
            // A failed QCOMPARE leaves the function, so this line is reached when the record
            // exists and the calls below may use its number.
            ++m_records;
            QVERIFY(*outcomeOf(ApiService::runAiPrediction(kMemberId, m_records), kSlowMs).value);
            QCOMPARE(outcomeOf(ApiService::sliceAndStoreMRI(kMemberId, m_records), kSlowMs).value,
                     std::optional<bool>(true));
            // Read after the estimate and the slicing: until then the record's brain age is still
            // "--" and there are no slices to download.
            m_references[volume] = lastRecord();
            // lastRecord reports trouble by an empty Reference; stopping here names the volume at
            // fault instead of failing in each row that uses it.
            QVERIFY2(!m_references[volume].slices.images(QStringLiteral("axial")).isEmpty(), qPrintable(volume));
        }
    }

    void cleanupTestCase()
    {
        // An empty function takes out the lookup set in initTestCase.
        platform::setTemporaryDirectoryLookup({});
        m_baseUrl.reset();
        QVERIFY(m_server->stop());
    }

    // Called after initTestCase, so m_series is already filled. "pick" is the path handed to the
    // file dialog, "series" the text expected on the button, and "reference" the key into
    // m_references.
    void seriesBecomesTheRecordOfItsVolume_data()
    {
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("series");
        QTest::addColumn<QString>("reference");
        for (const QJsonValue &entry : m_series)
            QTest::newRow(qPrintable(entry[QStringLiteral("name")].toString()))
                << entry[QStringLiteral("pick")].toString() << entry[QStringLiteral("series")].toString()
                << entry[QStringLiteral("reference")].toString();
    }
    void seriesBecomesTheRecordOfItsVolume()
    {
        QFETCH(QString, picked);
        QFETCH(QString, series);
        QFETCH(QString, reference);

        ScriptedFileDialogs picker;
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The layout gives the page to the window, which destroys it. The picker is declared
        // before the window and so outlives the dialogs made from it.
        auto *page = new UploadFormWidget([](QString) {}, picker.dialogs());
        layout->addWidget(page);
        window.resize(700, 900);
        window.show();
        UploadFormCard *card = page->card();
        auto *fileButton = card->findChild<QPushButton *>(QStringLiteral("fileButton"));
        // The answer is laid ready before the click, because the click is what opens the scripted
        // dialog.
        picker.answer(picked);
        QTest::mouseClick(fileButton, Qt::LeftButton);
        // The QTRY macro keeps the event loop turning while it waits, so the converter's process
        // can report back to the card.
        QTRY_VERIFY_WITH_TIMEOUT(!card->isConverting(), kSlowMs);
        QCOMPARE(fileButton->text(), QStringLiteral("✅ ") + series);

        card->findChild<QLineEdit *>(QStringLiteral("idField"))->setText(kMemberId);
        // The form takes the date with slashes, the service without. The month's difference from
        // the references' 20240501 leaves the member, born on 15 July 1958, 65 years old at both,
        // and the score is 27 in both.
        card->findChild<QLineEdit *>(QStringLiteral("dateField"))->setText(QStringLiteral("2024/06/01"));
        card->findChild<QLineEdit *>(QStringLiteral("mmseField"))->setText(QStringLiteral("27"));
        // With this box checked the one click on Create carries on through the estimate and the
        // slicing, which is why the other step buttons are not clicked.
        card->findChild<QCheckBox *>(QStringLiteral("autoNextBox"))->setChecked(true);
        QTest::mouseClick(card->stepButton(logic::UploadStep::Create), Qt::LeftButton);
        // Three steps run on end, so the limit is three times that of one: 540 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!card->isLoading(), 3 * kSlowMs);
        QCOMPARE(card->stages().create, logic::StepStage::Done);
        QCOMPARE(card->stages().ai, logic::StepStage::Done);
        QCOMPARE(card->stages().save, logic::StepStage::Done);
        ++m_records;
        // The converted volume is gone once the record exists.
        QCOMPARE(QDir(SliceCache::privateRoot()).entryList({QStringLiteral("dicom-*")}, QDir::Dirs | QDir::Hidden),
                 QStringList());

        const Reference made = lastRecord();
        const Reference &expected = m_references.at(reference);
        // Two records without an estimate would both read "--" and compare equal, so that case is
        // ruled out first.
        QVERIFY(made.brainAge != QStringLiteral("--"));
        QCOMPARE(made.brainAge, expected.brainAge);
        // The keys cover the three planes and their heat-maps.
        for (const QString &key : SliceSet::viewKeys()) {
            const QList<QImage> &images = made.slices.images(key);
            const QList<QImage> &wanted = expected.slices.images(key);
            // Equal lengths keep wanted[i] within range in the loop, and the check for an empty
            // list makes sure the loop compares something.
            QCOMPARE(images.size(), wanted.size());
            QVERIFY(!images.isEmpty());
            // QImage's comparison covers size and pixel content, so a flipped or shifted slice
            // fails, and the message names the view and the slice index.
            for (qsizetype i = 0; i < images.size(); ++i)
                QVERIFY2(images[i] == wanted[i], qPrintable(QStringLiteral("%1 slice %2 differs").arg(key).arg(i)));
        }
    }
};

// The form is a real widget that is shown and clicked, so this test needs a QApplication.
QTEST_MAIN(TestE2eDicom)
#include "test_e2e_dicom.moc"
