// The upload form with a DICOM series: picked through the real file-dialog seam, read off the UI thread with its
// progress on the file button, sent as a NIfTI volume to the fake server and removed once the record exists; a
// refused series says why and leaves no file chosen. The series are those tests/dicom/make_series.py writes.

#include "fake_server.h"
#include "scripted_file_dialogs.h"
#include "test_support.h"

#include "cards/upload_form_card.h"
#include "dicom/dicom_series.h"
#include "my_app.h"
#include "runtime/platform.h"
#include "storage/slice_cache.h"
#include "ui/colors.h"
#include "ui/step_button.h"
#include "widgets/upload_form_widget.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace testsupport;

namespace {

const QByteArray kUploadPath = "/ai/upload/Record";
const QString kSeriesName = QStringLiteral("T1 axial（40 張）");

QString seriesDir()
{
    return qEnvironmentVariable("MIRANDOLEN_DICOM_SERIES");
}

// Any file of a case's series.
QString fileOf(const QString &series)
{
    const QDir dir(seriesDir() + QLatin1Char('/') + series);
    return dir.filePath(dir.entryList(QDir::Files, QDir::Name).value(0));
}

} // namespace

class TestUploadDicom final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        MyApp::configure(*qApp);
        if (!QFileInfo(seriesDir()).isDir())
            QSKIP("no DICOM series: run through ctest, which writes them first");
        // The private folder of this run only, so that what is left in it is this test's.
        QVERIFY(m_tmp.isValid());
        platform::setTemporaryDirectoryLookup([path = m_tmp.path()] { return path; });
        UploadFormCard::setConverterProgram(QStringLiteral(MIRANDOLEN_PROGRAM));
    }

    void cleanupTestCase() { platform::setTemporaryDirectoryLookup({}); }

    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_server->on("POST", kUploadPath, Answer::text("已建立"));
        m_server->on("POST", "/member/RecordsList", Answer::json(R"([{"date":"20240501","actual_age":67}])"));
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore(QStringLiteral("tok-9"));
        m_picker = ScriptedFileDialogs();
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        m_page = new UploadFormWidget([](QString) {}, m_picker.dialogs());
        layout->addWidget(m_page);
        m_window->resize(700, 900);
        m_window->show();
        m_messages.clear();
        connect(card(), &UploadFormCard::messageShown, this, [this](const QString &text, const QColor &background) {
            m_messages.append({text, background});
        });
        card()->findChild<QLineEdit *>(QStringLiteral("idField"))->setText(QStringLiteral("A123456789"));
        card()->findChild<QLineEdit *>(QStringLiteral("dateField"))->setText(QStringLiteral("2024/05/01"));
    }

    void cleanup()
    {
        m_window.reset();
        m_baseUrl.reset();
        m_server.reset();
        QTRY_COMPARE(convertedFolders(), QStringList()); // nothing converted outlives its form
    }

    void seriesIsConvertedAndSent()
    {
        pick(fileOf(QStringLiteral("axial_u16")));
        // Reading: the button shows the progress, and 建檔 behaves as with no file picked.
        QVERIFY(card()->isConverting());
        QVERIFY2(fileButton()->text().startsWith(QStringLiteral("讀取 DICOM")), qPrintable(fileButton()->text()));
        QTest::mouseClick(card()->stepButton(logic::UploadStep::Create), Qt::LeftButton);
        QTRY_VERIFY(!card()->isLoading());
        QCOMPARE(m_messages.value(0).first, QStringLiteral("請選擇有效的 NIfTI 檔案 (.nii.gz)"));
        QCOMPARE(m_server->requestsTo(kUploadPath).size(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(!card()->isConverting(), 30000);
        QCOMPARE(fileButton()->text(), QStringLiteral("✅ ") + kSeriesName);
        const QString converted = card()->selectedFile().value_or(QString());
        QVERIFY(QFileInfo(converted).isFile());
        QVERIFY(converted.startsWith(SliceCache::privateRoot() + QLatin1Char('/')));

        // A failed upload keeps the volume for the next press.
        m_server->on("POST", kUploadPath, Answer::text("busy", 503));
        pressCreate();
        QVERIFY(QFileInfo(converted).isFile());
        m_server->on("POST", kUploadPath, Answer::text("已建立"));
        pressCreate();

        const QList<RecordedRequest> uploads = m_server->requestsTo(kUploadPath);
        QCOMPARE(uploads.size(), 2);
        const MultipartPart file = uploads.last().parts().last();
        QCOMPARE(file.name, QByteArray("image_file"));
        QCOMPARE(QString::fromUtf8(file.fileName), kSeriesName + QStringLiteral(".nii.gz"));
        QCOMPARE(file.header("Content-Type"), QByteArray("application/gzip"));
        // The same bytes as the command line's conversion of the same series.
        QTemporaryDir reference;
        const QString expected = reference.filePath(QStringLiteral("expected.nii.gz"));
        dicom::convertToNifti(fileOf(QStringLiteral("axial_u16")), expected);
        QFile expectedFile(expected);
        QVERIFY(expectedFile.open(QIODevice::ReadOnly));
        QCOMPARE(file.body, expectedFile.readAll());
        // The record exists: the volume is gone, the button keeps the series' name.
        QCOMPARE(card()->stages().create, logic::StepStage::Done);
        QVERIFY(!QFileInfo::exists(converted));
        QCOMPARE(convertedFolders(), QStringList());
        QCOMPARE(fileButton()->text(), QStringLiteral("✅ ") + kSeriesName);
    }

    void refusalSaysWhy_data()
    {
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing slice") << fileOf(QStringLiteral("bad_missing")) << QStringLiteral("缺少切片");
        QTest::newRow("not DICOM") << seriesDir() + QStringLiteral("/axial_u16/notes.txt")
                                   << QStringLiteral("不是可讀取的 DICOM");
        // The DICOM library stops its process on this file: the converter's, not the client's.
        QTest::newRow("library stops") << fileOf(QStringLiteral("bad_cut_after_vr")) << QStringLiteral("異常結束");
    }
    void refusalSaysWhy()
    {
        QFETCH(QString, picked);
        QFETCH(QString, reason);
        pick(picked);
        QTRY_VERIFY_WITH_TIMEOUT(!card()->isConverting(), 30000);
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages[0].first.contains(reason), qPrintable(m_messages[0].first));
        QCOMPARE(m_messages[0].second, colors::messageBadInput);
        QCOMPARE(card()->selectedFile(), std::nullopt);
        QCOMPARE(fileButton()->text(), QStringLiteral("選擇檔案 (.nii.gz)"));
        QCOMPARE(convertedFolders(), QStringList());
        pressCreate();
        QCOMPARE(m_server->requestsTo(kUploadPath).size(), 0);
    }

    void pickingAgainOrLeavingCancels()
    {
        // A NIfTI picked while a series is read replaces it; the series' conversion is dropped.
        pick(fileOf(QStringLiteral("full_ch2")));
        QVERIFY(card()->isConverting());
        pick(QStringLiteral("/data/mri/sub01.nii.gz"));
        QVERIFY(!card()->isConverting());
        QCOMPARE(fileButton()->text(), QStringLiteral("✅ sub01.nii.gz"));
        QTRY_COMPARE(convertedFolders(), QStringList());
        QCOMPARE(card()->selectedFile(), QStringLiteral("/data/mri/sub01.nii.gz"));

        // A converted series is deleted when another file is picked.
        pick(fileOf(QStringLiteral("coronal_u8")));
        QTRY_VERIFY_WITH_TIMEOUT(!card()->isConverting(), 30000);
        QCOMPARE(convertedFolders().size(), 1);
        pick(QStringLiteral("/data/mri/sub01.nii.gz"));
        QCOMPARE(convertedFolders(), QStringList());

        // Leaving the form while a series is read (cleanup checks that nothing is left).
        pick(fileOf(QStringLiteral("full_ch2")));
        QVERIFY(card()->isConverting());
        QVERIFY(m_messages.isEmpty());
    }

private:
    UploadFormCard *card() const { return m_page->card(); }
    QPushButton *fileButton() const { return card()->findChild<QPushButton *>(QStringLiteral("fileButton")); }
    void pick(const QString &path)
    {
        m_picker.answer(path);
        QTest::mouseClick(fileButton(), Qt::LeftButton);
        QCOMPARE(m_picker.questions().last().filter, QStringLiteral("NIfTI (*.nii *.gz *.nii.gz);;DICOM (*)"));
    }
    void pressCreate()
    {
        QTest::mouseClick(card()->stepButton(logic::UploadStep::Create), Qt::LeftButton);
        QTRY_VERIFY(!card()->isLoading());
    }
    static QStringList convertedFolders()
    {
        return QDir(SliceCache::privateRoot()).entryList({QStringLiteral("dicom-*")}, QDir::Dirs | QDir::Hidden);
    }

    QTemporaryDir m_tmp;
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::shared_ptr<FakeTokenStoreState> m_store;
    ScriptedFileDialogs m_picker;
    std::unique_ptr<QWidget> m_window;
    QPointer<UploadFormWidget> m_page;
    QList<QPair<QString, QColor>> m_messages;
};

QTEST_MAIN(TestUploadDicom)
#include "test_upload_dicom.moc"
