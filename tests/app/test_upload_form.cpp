/*
 * Drives the upload form through real mouse clicks, key presses and focus changes, and checks both
 * what it shows and what it sends to a fake HTTP server. For each test, init() builds a server
 * with answers that let all three steps succeed, then a window with the form in it; a test
 * replaces single answers to make a step fail or wait. The steps run in the order create, AI,
 * save, and each one unlocks the next, so tests of a later step first run the earlier ones through
 * createRecord() and runStep(). Scripted file dialogs, a list of previewed ids and a list of shown
 * messages record the form's other effects. The last test opens the same form inside the manager's
 * workspace.
 */
#include "fake_server.h"
#include "scripted_file_dialogs.h"
#include "test_support.h"

#include "api/api_service.h"
#include "cards/upload_form_card.h"
#include "my_app.h"
#include "screens/manager_screen.h"
#include "ui/colors.h"
#include "ui/dot_wave.h"
#include "ui/snackbar.h"
#include "ui/step_button.h"
#include "ui/workspace_frame.h"
#include "widgets/profile_widget.h"
#include "widgets/side_menu_widget.h"
#include "widgets/upload_form_widget.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>

using namespace testsupport;
using logic::StepLook;
using logic::StepStage;
using logic::UploadStages;
using logic::UploadStep;

namespace logic {
// For readable failures of QCOMPARE on stages.
char *toString(const UploadStages &stages)
{
    // QCOMPARE finds this overload by argument-dependent lookup, so it must stay in the namespace
    // of UploadStages. It prints the three stages as enum numbers in the order create/ai/save.
    // QTest releases the text with delete[], hence the copy made by qstrdup().
    return qstrdup(QByteArray::number(static_cast<int>(stages.create)) + '/' +
                   QByteArray::number(static_cast<int>(stages.ai)) + '/' +
                   QByteArray::number(static_cast<int>(stages.save)));
}
} // namespace logic

namespace {

// kAiPath and kSavePath below contain this id, so a test that runs those steps with another id
// would miss the answers set for them.
const QString kId = QStringLiteral("A123456789");
const QString kDate = QStringLiteral("2024/05/01");
// The count of 3 is what the AI and save requests must carry as record_count=3.
const QByteArray kMember = R"({"id":"A123456789","name":"王小明","record_count":3})";
// The last record is the one just created; its actual age is the one shown.
const QByteArray kRecords = R"([{"date":"20230101","actual_age":66},{"date":"20240501","actual_age":67.0}])";
const QByteArray kAiReply = R"({"brainAge":65.2,"riskScore":"MCI"})";

// Paths without their query, the form in which the server's answers are registered and its
// requests looked up. Tests that care about the query compare rawQuery or target instead.
const QByteArray kUploadPath = "/ai/upload/Record";
const QByteArray kRecordsPath = "/member/RecordsList";
const QByteArray kMemberPath = "/member/Info";
const QByteArray kAiPath = "/ai/A123456789";
const QByteArray kSavePath = "/ai/restore/A123456789";

// The four states of a record on its way through the form, as create, ai, save. One step leads
// from each line to the next, and a failed step must leave the form on the line where it was.
const UploadStages kFresh{StepStage::Ready, StepStage::Locked, StepStage::Locked};
const UploadStages kCreated{StepStage::Done, StepStage::Ready, StepStage::Locked};
const UploadStages kPredicted{StepStage::Done, StepStage::Done, StepStage::Ready};
const UploadStages kSaved{StepStage::Done, StepStage::Done, StepStage::Done};

// A message as the form announces it. The defaulted comparison lets QCOMPARE check whole lists, so
// the texts, their colours, their order and their number are verified in one go.
struct Message {
    QString text;
    QColor background;
    bool operator==(const Message &) const = default;
};

Message created()
{
    return {QStringLiteral("✅ 建檔完成，可進行 AI 預測"), colors::messageSuccess};
}
Message predicted()
{
    return {QStringLiteral("✅ AI 預測成功"), colors::messageSuccess};
}
Message saved()
{
    return {QStringLiteral("✅ 切片與儲存完成"), colors::messageSuccess};
}
Message aiFailed()
{
    return {QStringLiteral("❌ AI 預測失敗，請稍後再試"), colors::messageServerFail};
}

// Where a widget sits in the card's own coordinates.
QRect rectIn(const QWidget *ancestor, const QWidget *widget)
{
    // mapTo() requires ancestor to be a parent of widget, directly or further up. With everything
    // in the ancestor's coordinates, widgets nested in different rows can be compared with each
    // other.
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

} // namespace

// Needed for the test tables, whose columns hold these types in a QVariant. The macro has to stand
// at global scope, outside the namespaces that define the types.
Q_DECLARE_METATYPE(testsupport::Answer)
Q_DECLARE_METATYPE(logic::UploadStep)
Q_DECLARE_METATYPE(logic::UploadStages)

class TestUploadForm final : public QObject {
    Q_OBJECT
private slots:
    // Runs once. The file of 64 KiB is shared by the tests, which upload it but must not change or
    // delete it: createSendsTheRecord() checks its name and its size.
    void initTestCase()
    {
        MyApp::configure(*qApp);
        QVERIFY(m_dir.isValid());
        m_file = writeFile(QStringLiteral("scan.nii.gz"), 64 * 1024);
    }

    // Builds everything anew for each test and each table row, so requests, questions, previews
    // and messages start from zero and can be counted exactly.
    void init()
    {
        // The server comes first because its address is needed for the base URL, and both are in
        // place before the form exists.
        m_server = std::make_unique<FakeServer>();
        m_server->on("POST", kUploadPath, Answer::text("已建立"));
        m_server->on("POST", kRecordsPath, Answer::json(kRecords));
        m_server->on("POST", kMemberPath, Answer::json(kMember));
        m_server->on("POST", kAiPath, Answer::json(kAiReply));
        m_server->on("POST", kSavePath, Answer::text("ok"));
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        // The token tok-9 is expected again in the upload's managerToken field and in the body of
        // the AI request.
        m_store = installFakeTokenStore(QStringLiteral("tok-9"));

        m_picker = ScriptedFileDialogs();
        // Shared with the page's callback, which holds its own reference. The page previews once
        // more while it is destroyed, so the list must be alive at that moment whatever order
        // things are torn down in.
        m_previews = std::make_shared<QStringList>();
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        // No parent is passed: the layout hands the page to m_window, which deletes it. Tests may
        // delete it earlier, and m_page then becomes null.
        m_page =
            new UploadFormWidget([previews = m_previews](QString id) { previews->append(id); }, m_picker.dialogs());
        layout->addWidget(m_page);
        m_window->resize(700, 900);
        m_window->show();
        // Qt gives keyboard focus to widgets of the active window, so without this wait the focus
        // tests would depend on how quickly the window system activates the window.
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_messages.clear();
        // The card is the sender, so the connection ends with it and the next test's init() cannot
        // leave two of them appending to the list.
        connect(card(), &UploadFormCard::messageShown, this, [this](const QString &text, const QColor &background) {
            m_messages.append({text, background});
        });
    }

    // Teardown runs in the reverse order of init(): the form goes while the server and its address
    // still exist, then the address, then the server.
    void cleanup()
    {
        m_window.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    // ---- the form as it opens ---------------------------------------------------------------------------------

    void freshForm()
    {
        // findChildren() returns labels in the order of the object tree, not as they appear on
        // screen. Sorting by y makes the comparison below one of the visible order from top to
        // bottom.
        const auto labelAt = [this](const QList<QLabel *> &labels) {
            QList<QLabel *> sorted = labels;
            std::sort(sorted.begin(), sorted.end(),
                      [this](QLabel *a, QLabel *b) { return rectIn(card(), a).y() < rectIn(card(), b).y(); });
            QStringList texts;
            for (const QLabel *label : sorted)
                texts << label->text();
            return texts;
        };
        QCOMPARE(labelAt(card()->findChildren<QLabel *>(QStringLiteral("rowLabel"))),
                 QStringList({QStringLiteral("身份證字號"), QStringLiteral("拍攝日期"), QStringLiteral("上傳檔案"),
                              QStringLiteral("認知測驗"), QStringLiteral("實際年齡"), QStringLiteral("腦部年齡"),
                              QStringLiteral("阿茲海默症評估")}));
        // Title first; the switch and then the step row after the last field.
        const auto *title = card()->findChild<QLabel *>(QStringLiteral("uploadTitle"));
        QCOMPARE(title->text(), QStringLiteral("上傳影像"));
        QVERIFY(title->font().bold());
        QVERIFY(rectIn(card(), title).bottom() < rectIn(card(), field("idField")).top());
        QVERIFY(rectIn(card(), field("riskField")).bottom() < rectIn(card(), autoNextBox()).top());
        QVERIFY(rectIn(card(), autoNextBox()).bottom() < rectIn(card(), button(UploadStep::Create)).top());
        // The window is 700 wide, so this shows that the card keeps its own width and does not
        // stretch.
        QCOMPARE(card()->width(), 500);

        const QList<std::pair<const char *, QString>> hints = {
            {"idField", QStringLiteral("身份證字號")},
            {"dateField", QStringLiteral("YYYY/MM/DD")},
            {"mmseField", QStringLiteral("1 ~ 30 (可不填寫)")},
            {"actualAgeField", QStringLiteral("實際年齡 (自動填入)")},
            {"brainAgeField", QStringLiteral("腦部年齡 (AI計算)")},
            {"riskField", QStringLiteral("阿茲海默症評估 (AI計算)")}};
        for (const auto &[name, hint] : hints) {
            QLineEdit *edit = field(name);
            QCOMPARE(edit->placeholderText(), hint);
            QCOMPARE(edit->size(), QSize(250, 40));
            QVERIFY(edit->text().isEmpty());
        }
        // A fresh form takes input in the first three fields and the file row; the three result
        // fields are locked from the start, since the server fills them.
        verifyInputRowsAccept(true);
        for (const char *name : {"actualAgeField", "brainAgeField", "riskField"})
            verifyLocked(field(name));

        QCOMPARE(fileButton()->text(), QStringLiteral("選擇檔案 (.nii.gz)"));
        QCOMPARE(fileButton()->accessibleName(), QStringLiteral("上傳檔案"));
        QCOMPARE(fileButton()->size(), QSize(250, 40));
        QVERIFY(!autoNextBox()->isChecked());
        QCOMPARE(autoNextBox()->text(), QStringLiteral("自動執行下一步"));
        QVERIFY(!progressRow()->isVisible());

        verifyLooks(StepLook::Ready, StepLook::Locked, StepLook::Locked);
        QCOMPARE(button(UploadStep::Create)->text(), QStringLiteral("建檔"));
        QCOMPARE(button(UploadStep::Ai)->text(), QStringLiteral("AI計算"));
        QCOMPARE(button(UploadStep::Save)->text(), QStringLiteral("儲存"));
        // White for the one that responds, grey for those that do not.
        QVERIFY(outlineGrey(button(UploadStep::Create)) > 220);
        // The band from 110 to 190 leaves room for blending at the edge of the outline, while
        // staying clearly apart from the near white above 220 that a button ready to be pressed
        // has.
        for (const UploadStep step : {UploadStep::Ai, UploadStep::Save}) {
            const int grey = outlineGrey(button(step));
            QVERIFY2(grey > 110 && grey < 190, qPrintable(QString::number(grey)));
        }

        // The step row: » between neighbours, the three buttons sharing the width.
        QList<QLabel *> arrows = card()->findChildren<QLabel *>(QStringLiteral("stepArrow"));
        QCOMPARE(arrows.size(), 2);
        std::sort(arrows.begin(), arrows.end(),
                  [this](QLabel *a, QLabel *b) { return rectIn(card(), a).x() < rectIn(card(), b).x(); });
        const QRect create = rectIn(card(), button(UploadStep::Create));
        const QRect ai = rectIn(card(), button(UploadStep::Ai));
        const QRect save = rectIn(card(), button(UploadStep::Save));
        QVERIFY(create.right() < rectIn(card(), arrows[0]).left() && rectIn(card(), arrows[0]).right() < ai.left());
        QVERIFY(ai.right() < rectIn(card(), arrows[1]).left() && rectIn(card(), arrows[1]).right() < save.left());
        // Sharing a width among three buttons in whole pixels can leave a remainder, so a
        // difference of one pixel is accepted.
        QVERIFY(std::abs(create.width() - ai.width()) <= 1 && std::abs(ai.width() - save.width()) <= 1);
        QVERIFY(create.width() > 100);

        // The locked buttons do not respond.
        QTest::mouseClick(button(UploadStep::Ai), Qt::LeftButton);
        QTest::mouseClick(button(UploadStep::Save), Qt::LeftButton);
        // A request started by mistake would reach the server only through the event loop.
        // Checking the count without this wait would pass even if the click had been accepted.
        QTest::qWait(50);
        QCOMPARE(m_server->requestCount(), 0);
        QVERIFY(m_messages.isEmpty());
        QVERIFY(!card()->isLoading());
    }

    void pickingAFile()
    {
        // The scripted answer must be set before the click, because the dialog is asked for while
        // the click is handled.
        m_picker.cancel();
        QTest::mouseClick(fileButton(), Qt::LeftButton);
        QCOMPARE(card()->selectedFile(), std::nullopt);
        QCOMPARE(fileButton()->text(), QStringLiteral("選擇檔案 (.nii.gz)"));

        pick(QStringLiteral("/data/mri/sub01.nii.gz"));
        QCOMPARE(fileButton()->text(), QStringLiteral("✅ sub01.nii.gz"));
        // The spoken name carries the row's label and the file name, without the check mark that
        // the button shows.
        QCOMPARE(fileButton()->accessibleName(), QStringLiteral("上傳檔案：sub01.nii.gz"));
        QCOMPARE(card()->selectedFile(), QStringLiteral("/data/mri/sub01.nii.gz"));

        m_picker.cancel(); // an earlier choice stays
        QTest::mouseClick(fileButton(), Qt::LeftButton);
        QCOMPARE(fileButton()->text(), QStringLiteral("✅ sub01.nii.gz"));
        QCOMPARE(card()->selectedFile(), QStringLiteral("/data/mri/sub01.nii.gz"));

        // A new pick replaces it; too long a name is cut in the middle, so that its extension still shows, and is
        // heard in full.
        const QString longName = QStringLiteral("sub02_") + QString(60, QLatin1Char('x')) + QStringLiteral(".nii.gz");
        pick(QStringLiteral("/data/mri/") + longName);
        QCOMPARE(card()->selectedFile(), QStringLiteral("/data/mri/") + longName);
        const QString shown = fileButton()->text();
        // The full name has 6 + 60 + 7 = 73 characters. The shown text must keep the beginning and
        // the extension, with one ellipsis character (U+2026) between them.
        QVERIFY2(shown.startsWith(QStringLiteral("✅ sub02_xx")) && shown.contains(QChar(0x2026)) &&
                     shown.endsWith(QStringLiteral("xx.nii.gz")),
                 qPrintable(shown));
        QVERIFY(fileButton()->fontMetrics().horizontalAdvance(shown) < fileButton()->width());
        QCOMPARE(fileButton()->accessibleName(), QStringLiteral("上傳檔案：") + longName);

        // One file, filtered to the extensions nii, gz and nii.gz in this order, then to DICOM (every file).
        QCOMPARE(m_picker.questions().size(), 4);
        // Four questions were asked in this test: two that were cancelled and two that were
        // answered. A cancelled dialog counts as a question too.
        for (const ScriptedFileDialogs::Question &question : m_picker.questions()) {
            QVERIFY(!question.save);
            QCOMPARE(question.filter, QStringLiteral("NIfTI (*.nii *.gz *.nii.gz);;DICOM (*)"));
        }
        QCOMPARE(m_server->requestCount(), 0); // picking sends nothing
    }

    // ---- member preview ---------------------------------------------------------------------------------------

    void previewOnEveryLossOfFocus()
    {
        // Collects the lines the program writes while this object lives. Each preview caused by
        // leaving the field writes one, which gives a second count beside m_previews.
        const DiagnosticsCapture console;
        QLineEdit *id = field("idField");
        QLineEdit *date = field("dateField");
        focus(id);
        QVERIFY(m_previews->isEmpty()); // gaining the focus does nothing

        focus(date); // left with no text
        QCOMPARE(*m_previews, QStringList{QString()});
        focus(id);
        // The blanks around A1 are typed on purpose: the preview passes the text on as it stands,
        // without trimming it. Trimming is left to the create step.
        QTest::keyClicks(id, QStringLiteral(" A1 "));
        focus(date);
        focus(id); // in and out again without typing: the same text once more
        focus(field("mmseField"));
        // Three departures give three entries: the empty field, the typed text, and the same text
        // again after a visit without typing. The form does not suppress repeated ids.
        QCOMPARE(*m_previews, QStringList({QString(), QStringLiteral(" A1 "), QStringLiteral(" A1 ")}));
        QCOMPARE(console.lines(), QStringList(3, QStringLiteral("偵測id輸入成功")));

        // The field's own context menu takes the focus only for a moment, and another window takes it only from
        // this window: the field is not left.
        focus(id);
        // The events are sent directly, with the two reasons that do not count as leaving. The
        // field keeps the real focus throughout, so a third preview or console line too many could
        // come only from these events.
        for (Qt::FocusReason reason : {Qt::PopupFocusReason, Qt::ActiveWindowFocusReason}) {
            QFocusEvent out(QEvent::FocusOut, reason);
            QApplication::sendEvent(id, &out);
        }
        QCOMPARE(m_previews->size(), 3);
        QCOMPARE(console.lines().size(), 3);
        QVERIFY(m_server->requestCount() == 0); // the page only calls the preview; the screen fetches
    }

    // Separates the two ways the id field can lose its page: hiding must preview nothing, and
    // destroying must preview the empty id exactly once.
    void discardPreviewsTheEmptyId()
    {
        const DiagnosticsCapture console;
        QLineEdit *id = field("idField");
        focus(id);
        QTest::keyClicks(id, QStringLiteral("A1"));
        // The workspace hides a page it leaves, then deletes it; the id field keeps the focus until then. Only
        // the discard previews: a preview of "A1" could answer last and stay in the panel.
        auto *elsewhere = new QLineEdit(m_window.get()); // where the focus goes when the page hides
        // A hidden widget cannot take focus, and a child added to a window that is already visible
        // stays hidden until it is shown.
        elsewhere->show();
        m_page->hide();
        QTRY_VERIFY(elsewhere->hasFocus());
        // The focus has really moved by now, so this checks that the form tells a field that was
        // hidden from one that the user left.
        QVERIFY(m_previews->isEmpty());
        m_page->show();
        focus(id);
        // The id still reads A1 and has the focus when the page goes. The one entry must be the
        // empty id, and no console line may appear, since the path for leaving the field was not
        // taken.
        delete m_page;
        QCOMPARE(*m_previews, QStringList{QString()});
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
    }

    // ---- the actions: checks and failures ---------------------------------------------------------------------

    void checksAndFailures_data()
    {
        // Each row names the step to press and what must come of it. The columns id, date and file
        // are used by the create rows alone; the other rows get to their step through
        // createRecord() with the standard values.
        QTest::addColumn<UploadStep>("step"); // the earlier steps succeed first
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("date");
        QTest::addColumn<int>("file"); // 0: none picked, 1: picked, 2: picked and deleted since
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<Answer>("answer"); // what path answers for the step
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QByteArray>("untouched"); // no request goes there

        const QColor badInput = colors::messageBadInput;
        const QColor warning = colors::messageWarning;
        const QColor serverFail = colors::messageServerFail;
        // The blank at the end belongs to the text; messages are compared character by character.
        const QString missing = QStringLiteral("請填寫完整的 身份證字號 / 拍攝日期 ");
        const QString badDate = QStringLiteral("拍攝日期格式錯誤，請使用 YYYY/MM/DD 格式");
        const QString noFile = QStringLiteral("請選擇有效的 NIfTI 檔案 (.nii.gz)");
        const QString noRecords = QStringLiteral("\u26A0\uFE0F 該成員尚無任何紀錄");
        // Fills the answer column of rows that have no path. checksAndFailures() installs an
        // answer only when path is set, so this one is not used.
        const Answer none = Answer::json("null");
        // Adds a row for input that is refused before anything is sent. Its path stays empty and
        // its untouched path is the upload, so the row fails if the form contacts the server all
        // the same.
        const auto create = [&](const char *row, const QString &id, const QString &date, int file, const QString &text,
                                const QColor &background) {
            QTest::newRow(row) << UploadStep::Create << id << date << file << QByteArray() << none << text << background
                               << kUploadPath;
        };
        create("empty id", QString(), kDate, 1, missing, badInput);
        // Blanks alone count as empty, so the id must be trimmed before it is checked.
        create("blank id", QStringLiteral("   "), kDate, 1, missing, badInput);
        create("empty date", kId, QString(), 1, missing, badInput);
        create("date with dashes", kId, QStringLiteral("2024-05-01"), 1, badDate, warning);
        create("one-digit month and day", kId, QStringLiteral("2024/5/1"), 1, badDate, warning);
        // Full-width digits are digits in Unicode too. A check that accepts every Unicode digit
        // would let this date through to the server, so the row demands plain 0 to 9.
        create("full-width digits", kId, QStringLiteral("２０２４/０５/０１"), 1, badDate, warning);
        create("no file picked", kId, kDate, 0, noFile, badInput);
        // The file must be looked at when the button is pressed: at the time of picking it still
        // existed.
        create("file deleted since it was picked", kId, kDate, 2, noFile, badInput);
        // The record list is the request that follows a successful upload, so it must stay
        // untouched when the upload is refused.
        QTest::newRow("upload refused") << UploadStep::Create << kId << kDate << 1 << kUploadPath
                                        << Answer::text("bad", 500)
                                        << QStringLiteral("❌ 建檔失敗，請檢查輸入與伺服器狀態") << serverFail
                                        << kRecordsPath;
        // Here there is no HTTP status at all, unlike the 500 above, and the user gets the same
        // message.
        QTest::newRow("upload connection reset")
            << UploadStep::Create << kId << kDate << 1 << kUploadPath << Answer::reset()
            << QStringLiteral("❌ 建檔失敗，請檢查輸入與伺服器狀態") << serverFail << kRecordsPath;

        // The failed lookup leaves no usable record number. The step has to stop there, before the
        // AI request, which needs that number in its query.
        QTest::newRow("AI: member unknown, count --")
            << UploadStep::Ai << kId << kDate << 1 << kMemberPath << Answer::json(R"({"detail":"no"})", 404)
            << noRecords << warning << kAiPath;
        QTest::newRow("AI: no records") << UploadStep::Ai << kId << kDate << 1 << kMemberPath
                                        << Answer::json(R"({"id":"A123456789","record_count":0})") << noRecords
                                        << warning << kAiPath;
        QTest::newRow("AI refused") << UploadStep::Ai << kId << kDate << 1 << kAiPath
                                    << Answer::json(R"({"detail":"no model"})", 500) << aiFailed().text << serverFail
                                    << kSavePath;
        // A busy server is no failure of the record: try again shortly, with the same button.
        const QString busy = QStringLiteral("⏳ 伺服器忙碌中，請稍候片刻再試一次");
        // A status of 503 is told apart from the 500 above by text and colour. This answer carries
        // a Retry-After header and the one for the save row does not; both must lead to the same
        // message.
        QTest::newRow("AI: server busy") << UploadStep::Ai << kId << kDate << 1 << kAiPath
                                         << Answer::json(R"({"detail":"busy"})", 503).withHeader("Retry-After", "1")
                                         << busy << warning << kSavePath;
        // Saving is the last step, so no later request exists that could be forbidden. The path
        // /nowhere fills the column and is one the form does not ask for.
        QTest::newRow("save: server busy")
            << UploadStep::Save << kId << kDate << 1 << kSavePath << Answer::json(R"({"detail":"busy"})", 503) << busy
            << warning << QByteArray("/nowhere");
        // The status is 200 and the body is valid JSON, yet a list instead of an object. It must
        // end as an AI failure with a message and not as an unhandled error.
        QTest::newRow("AI answer not an object")
            << UploadStep::Ai << kId << kDate << 1 << kAiPath << Answer::json("[65.2]") << aiFailed().text << serverFail
            << kSavePath;

        // The member lookup has to succeed during the AI step and fail during the save. This works
        // because checksAndFailures() replaces the answer after the AI step has finished.
        QTest::newRow("save: no records")
            << UploadStep::Save << kId << kDate << 1 << kMemberPath
            << Answer::json(R"({"id":"A123456789","record_count":"--"})") << noRecords << warning << kSavePath;
        QTest::newRow("save refused") << UploadStep::Save << kId << kDate << 1 << kSavePath
                                      << Answer::text("no volume", 404)
                                      << QStringLiteral("❌ 切片失敗，請檢查檔案與紀錄狀態") << serverFail
                                      << QByteArray("/nowhere");
    }
    void checksAndFailures()
    {
        QFETCH(UploadStep, step);
        QFETCH(QString, id);
        QFETCH(QString, date);
        QFETCH(int, file);
        QFETCH(QByteArray, path);
        QFETCH(Answer, answer);
        QFETCH(QString, text);
        QFETCH(QColor, background);
        QFETCH(QByteArray, untouched);

        // Reach the step with the steps before it.
        if (step != UploadStep::Create) {
            // For these rows the standard answers from init() are still in force, so the form
            // arrives at the tested step in a known state.
            createRecord();
            if (step == UploadStep::Save)
                runStep(UploadStep::Ai);
        } else {
            fillForm(id, date);
            if (file > 0) {
                // This local path is the picked file and hides the column of the same name, which
                // holds the request path and is used again below. For value 2 the file is written,
                // picked and then removed, in this order.
                const QString path = file == 2 ? writeFile(QStringLiteral("gone.nii.gz"), 10) : m_file;
                pick(path);
                if (file == 2)
                    QVERIFY(QFile::remove(path));
            }
        }
        // Taken after the earlier steps, so the comparison below shows that the failing step
        // changed nothing while the work already done is kept.
        const UploadStages before = card()->stages();
        const qsizetype shownBefore = m_messages.size();
        // The failing answer goes in only now; installed sooner, it could break one of the steps
        // that lead here.
        if (!path.isEmpty())
            m_server->on("POST", path, answer);
        // Starts after the preparation, so the first captured line is one that the tested step
        // wrote.
        const DiagnosticsCapture console;

        runStep(step);

        // Looks past the messages of the earlier steps and demands exactly one new one, with its
        // colour.
        QCOMPARE(m_messages.mid(shownBefore), (QList<Message>{{text, background}}));
        QCOMPARE(card()->stages(), before);
        QVERIFY(!card()->isLoading());
        QCOMPARE(button(step)->look(), StepLook::Ready); // it can be pressed again
        QVERIFY(button(step)->isEnabled());
        QVERIFY(!progressRow()->isVisible());
        // Counts the requests of the whole test, not just of the last step, so a row may name only
        // a path that its preparation does not use.
        QCOMPARE(m_server->requestsTo(untouched).size(), 0);
        QVERIFY2(!console.joined().contains(QStringLiteral("Unhandled")), qPrintable(console.joined()));
        // The line is written before the input is checked: it must appear even in the rows where
        // the form is refused at once.
        if (step == UploadStep::Create)
            QCOMPARE(console.lines().value(0), QStringLiteral("開始建檔"));
    }

    // ---- the actions: what they send and show -----------------------------------------------------------------

    void createSendsTheRecord_data()
    {
        QTest::addColumn<QString>("mmse");
        QTest::addColumn<QByteArray>("sentScore"); // empty: no MMSE_score field
        QTest::addColumn<QString>("shownScore");
        QTest::addColumn<QByteArray>("records");
        QTest::addColumn<QString>("actualAge");

        const QString noScore = QStringLiteral("未做認知測驗");
        // The age comes from the last entry of kRecords, 67.0, and not from the first, 66. The
        // fraction must survive, so the number may not be shown as 67.
        QTest::newRow("no score") << QString() << QByteArray() << noScore << kRecords << QStringLiteral("67.0");
        // Text that is no whole number is treated like an empty field: nothing is sent, and the
        // field then shows the wording for a test that was not taken.
        QTest::newRow("abc is no score") << QStringLiteral("abc") << QByteArray() << noScore << kRecords
                                         << QStringLiteral("67.0");
        // The score is sent and shown as a number, not as typed, so the leading zero goes.
        QTest::newRow("07 goes as 7") << QStringLiteral("07") << QByteArray("7") << QStringLiteral("7") << kRecords
                                      << QStringLiteral("67.0");
        // The hint in the field speaks of 1 to 30, but the form does not enforce it: 45 goes out
        // once its blanks are trimmed.
        QTest::newRow("45 unchecked against the hint")
            << QStringLiteral(" 45 ") << QByteArray("45") << QStringLiteral("45") << kRecords << QStringLiteral("67.0");
        // -4294967296 is minus 2 to the power of 32, which a 32-bit integer cannot hold. Parsing
        // into an int would lose this score.
        QTest::newRow("beyond 32 bits") << QStringLiteral("-4294967296") << QByteArray("-4294967296")
                                        << QStringLiteral("-4294967296") << kRecords << QStringLiteral("67.0");
        // One more than 9223372036854775807, the largest signed 64-bit integer. It must fall back
        // to no score and not wrap round to a negative one.
        QTest::newRow("beyond 64 bits is no score")
            << QStringLiteral("9223372036854775808") << QByteArray() << noScore << kRecords << QStringLiteral("67.0");
        // With no record to read an age from, the field stays empty and the step still succeeds,
        // because the upload itself went through.
        QTest::newRow("empty record list")
            << QStringLiteral("7") << QByteArray("7") << QStringLiteral("7") << QByteArray("[]") << QString();
        // A body that is not valid JSON has the same outcome as the empty list: no age, but the
        // record counts as created.
        QTest::newRow("record list unreadable")
            << QStringLiteral("7") << QByteArray("7") << QStringLiteral("7") << QByteArray("{") << QString();
    }
    void createSendsTheRecord()
    {
        QFETCH(QString, mmse);
        QFETCH(QByteArray, sentScore);
        QFETCH(QString, shownScore);
        QFETCH(QByteArray, records);
        QFETCH(QString, actualAge);
        m_server->on("POST", kRecordsPath, Answer::json(records));
        const DiagnosticsCapture console;

        // The blanks around id and date must be gone both from the request and, afterwards, from
        // the fields themselves.
        fillForm(QStringLiteral("  A123456789 "), QStringLiteral(" 2024/05/01 "), mmse);
        pick(m_file);
        runStep(UploadStep::Create);

        const QList<RecordedRequest> uploads = m_server->requestsTo(kUploadPath);
        QCOMPARE(uploads.size(), 1);
        const QList<MultipartPart> parts = uploads[0].parts();
        QByteArrayList names;
        QByteArrayList values;
        // Leaves out the last part, which is the file and is checked separately. Taking it by
        // position also requires the file to come after the plain fields.
        for (const MultipartPart &part : parts.mid(0, parts.size() - 1)) {
            names << part.name;
            values << part.body;
        }
        // The date travels without its slashes: 2024/05/01 becomes 20240501.
        QByteArrayList expectedNames = {"managerToken", "member_id", "date"};
        QByteArrayList expectedValues = {"tok-9", "A123456789", "20240501"};
        // Without a score the field is missing from the request altogether, which differs from
        // sending it empty.
        if (!sentScore.isEmpty()) {
            expectedNames << "MMSE_score";
            expectedValues << sentScore;
        }
        QCOMPARE(names, expectedNames);
        QCOMPARE(values, expectedValues);
        QCOMPARE(parts.last().name, QByteArray("image_file"));
        QCOMPARE(parts.last().fileName, QByteArray("scan.nii.gz"));
        QCOMPARE(parts.last().body.size(), 64 * 1024);
        QCOMPARE(m_server->requestsTo(kRecordsPath).value(0).rawQuery, QByteArray("member_id=A123456789"));

        QCOMPARE(card()->stages(), kCreated);
        QCOMPARE(m_messages, QList<Message>{created()});
        QCOMPARE(field("idField")->text(), kId);
        QCOMPARE(field("dateField")->text(), kDate);
        QCOMPARE(field("mmseField")->text(), shownScore);
        QCOMPARE(field("actualAgeField")->text(), actualAge);
        // The age is logged only when there is one. The filter below keeps just these two kinds of
        // line, so other output during the step does not matter.
        QStringList expectedLines{QStringLiteral("開始建檔")};
        if (!actualAge.isEmpty())
            expectedLines << QStringLiteral("實際年齡：") + actualAge;
        QCOMPARE(console.lines().filter(QRegularExpression(QStringLiteral("^(開始建檔|實際年齡)"))), expectedLines);
        verifyLooks(StepLook::Done, StepLook::Ready, StepLook::Locked);
        QCOMPARE(button(UploadStep::Create)->text(), QStringLiteral("建檔☑"));
        QCOMPARE(button(UploadStep::Create)->accessibleName(), QStringLiteral("建檔☑"));
        QCOMPARE(button(UploadStep::Ai)->accessibleName(), QStringLiteral("AI計算"));
        QVERIFY(outlineGrey(button(UploadStep::Ai)) > 220);
        // The panel beside the form asks for the member again, with one record more.
        QCOMPARE(*m_previews, QStringList{kId});
        // Proof that nothing follows on its own: the AI step would begin with a member lookup, and
        // none was made.
        QVERIFY(!autoNextBox()->isChecked()); // the switch is off: nothing follows
        QCOMPARE(m_server->requestsTo(kMemberPath).size(), 0);

        // The record's id, date, score and file are fixed now.
        verifyInputRowsAccept(false);
        // Typed directly at the field, so this tests its read-only state and not merely that it
        // cannot be reached by focus.
        QTest::keyClicks(field("idField"), QStringLiteral("B2"));
        QCOMPARE(field("idField")->text(), kId);
        // The number of dialog questions must not grow, which shows that the click on the disabled
        // button did not even open a dialog.
        const qsizetype questions = m_picker.questions().size();
        QTest::mouseClick(fileButton(), Qt::LeftButton);
        QCOMPARE(m_picker.questions().size(), questions);
        QCOMPARE(fileButton()->text(), QStringLiteral("✅ scan.nii.gz"));
    }

    void aiAndSaveFinishTheRecord_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("brainAge");
        QTest::addColumn<QString>("risk");
        const QString unassessed = QStringLiteral("未做認知測驗無法評估");
        QTest::newRow("both") << kAiReply << QStringLiteral("65.2") << QStringLiteral("MCI");
        QTest::newRow("67.0 keeps its fraction")
            << QByteArray(R"({"brainAge":67.0,"riskScore":"CN"})") << QStringLiteral("67.0") << QStringLiteral("CN");
        // Compare with the row above: 70 is shown without a fraction and 67.0 with one, so the
        // text must follow the way the number was written in the reply. A null risk gives the
        // wording for a missing assessment.
        QTest::newRow("risk null") << QByteArray(R"({"brainAge":70,"riskScore":null})") << QStringLiteral("70")
                                   << unassessed;
        // The brain age is accepted as a string as well as a number, and a missing risk counts the
        // same as null.
        QTest::newRow("risk absent") << QByteArray(R"({"brainAge":"70"})") << QStringLiteral("70") << unassessed;
        // A missing brain age does not make the step fail: the field shows two dashes and the save
        // is unlocked as usual.
        QTest::newRow("brain age absent")
            << QByteArray(R"({"riskScore":"AD"})") << QStringLiteral("--") << QStringLiteral("AD");
    }
    void aiAndSaveFinishTheRecord()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, brainAge);
        QFETCH(QString, risk);
        m_server->on("POST", kAiPath, Answer::json(reply));
        createRecord();

        runStep(UploadStep::Ai);
        // The record number is the member's record count, fetched afresh.
        QCOMPARE(m_server->requestsTo(kMemberPath).value(0).rawQuery, QByteArray("member_id=A123456789"));
        // The target holds path and query together, so this fixes both the member in the path and
        // the record number taken from kMember.
        const RecordedRequest ai = m_server->requestsTo(kAiPath).value(0);
        QCOMPARE(ai.target, QByteArray("/ai/A123456789?record_count=3"));
        QCOMPARE(ai.body, QByteArray("manager_token=tok-9"));
        QCOMPARE(field("brainAgeField")->text(), brainAge);
        QCOMPARE(field("riskField")->text(), risk);
        QCOMPARE(card()->stages(), kPredicted);
        verifyLooks(StepLook::Done, StepLook::Done, StepLook::Ready);

        runStep(UploadStep::Save);
        // One lookup for the AI step and another for the save: the record number is not kept from
        // one step to the next.
        QCOMPARE(m_server->requestsTo(kMemberPath).size(), 2);
        QCOMPARE(m_server->requestsTo(kSavePath).value(0).target, QByteArray("/ai/restore/A123456789?record_count=3"));
        QCOMPARE(card()->stages(), kSaved);
        QCOMPARE(m_messages, (QList<Message>{created(), predicted(), saved()}));
        verifyLooks(StepLook::Done, StepLook::Done, StepLook::Done);
        QCOMPARE(button(UploadStep::Ai)->text(), QStringLiteral("AI計算☑"));
        QCOMPARE(button(UploadStep::Save)->text(), QStringLiteral("儲存☑"));
        QCOMPARE(button(UploadStep::Ai)->accessibleName(), QStringLiteral("AI計算☑"));
        QCOMPARE(button(UploadStep::Save)->accessibleName(), QStringLiteral("儲存☑"));
        for (const UploadStep step : {UploadStep::Create, UploadStep::Ai, UploadStep::Save}) {
            QVERIFY(!button(step)->isEnabled());
            QTest::mouseClick(button(step), Qt::LeftButton);
        }
        QTest::qWait(50);
        // Upload, record list, member, AI, member, save make six. The three clicks above must not
        // have added to them.
        QCOMPARE(m_server->requestCount(), 6); // nothing runs again
        for (const char *name : {"actualAgeField", "brainAgeField", "riskField"})
            verifyLocked(field(name));
    }

    // ---- chains -----------------------------------------------------------------------------------------------

    void chainRunsWhileStepsSucceed_data()
    {
        // With the box ticked, one press on create starts everything. The rows let the chain break
        // at different requests and list what must have happened up to there.
        QTest::addColumn<QByteArray>("failing"); // empty: none
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<UploadStages>("stages");
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QList<QByteArray>>("paths"); // the requests, in order

        // Each step makes two requests: upload and record list, member and AI, member and save.
        QTest::newRow("all succeed") << QByteArray() << Answer() << kSaved
                                     << QList<Message>{created(), predicted(), saved()}
                                     << QList<QByteArray>{kUploadPath, kRecordsPath, kMemberPath,
                                                          kAiPath,     kMemberPath,  kSavePath};
        QTest::newRow("upload refused") << kUploadPath << Answer::status_(500) << kFresh
                                        << QList<Message>{{QStringLiteral("❌ 建檔失敗，請檢查輸入與伺服器狀態"),
                                                           colors::messageServerFail}}
                                        << QList<QByteArray>{kUploadPath};
        // The record stays created although the chain broke, so the user can press the AI button
        // again without a second upload.
        QTest::newRow("AI fails") << kAiPath << Answer::status_(500) << kCreated
                                  << QList<Message>{created(), aiFailed()}
                                  << QList<QByteArray>{kUploadPath, kRecordsPath, kMemberPath, kAiPath};
        QTest::newRow("save refused") << kSavePath << Answer::status_(500) << kPredicted
                                      << QList<Message>{created(),
                                                        predicted(),
                                                        {QStringLiteral("❌ 切片失敗，請檢查檔案與紀錄狀態"),
                                                         colors::messageServerFail}}
                                      << QList<QByteArray>{kUploadPath, kRecordsPath, kMemberPath,
                                                           kAiPath,     kMemberPath,  kSavePath};
    }
    void chainRunsWhileStepsSucceed()
    {
        QFETCH(QByteArray, failing);
        QFETCH(Answer, answer);
        QFETCH(UploadStages, stages);
        QFETCH(QList<Message>, messages);
        QFETCH(QList<QByteArray>, paths);
        if (!failing.isEmpty())
            m_server->on("POST", failing, answer);
        // What the form looks like each time the server hears from it: busy all along, the running step dotted.
        QStringList seen;
        // Declared after seen and therefore destroyed before it. The server lives until cleanup(),
        // so without this context object its signal could still write to a list that no longer
        // exists.
        const QObject listening; // the connection goes with this test
        connect(m_server.get(), &FakeServer::requestReceived, &listening, [this, &seen](const RecordedRequest &) {
            QString looks = card()->isLoading() ? QStringLiteral("busy") : QStringLiteral("idle");
            for (const UploadStep step : {UploadStep::Create, UploadStep::Ai, UploadStep::Save})
                looks += QLatin1Char(' ') + QString::number(static_cast<int>(button(step)->look()));
            seen << looks;
        });

        autoNextBox()->click();
        QVERIFY(card()->autoNext());
        fillForm(kId, kDate);
        pick(m_file);
        // Waits for the whole chain and not only for the first step, since the card stays loading
        // from one step to the next.
        runStep(UploadStep::Create);

        QList<QByteArray> requested;
        for (const RecordedRequest &request : m_server->requests())
            requested << request.path;
        QCOMPARE(requested, paths);
        QCOMPARE(card()->stages(), stages);
        QCOMPARE(m_messages, messages);
        // Messages queue behind one another: the first shows, the others wait their turn.
        QCOMPARE(SnackbarQueue::of(card())->currentText(), messages.first().text);
        QCOMPARE(SnackbarQueue::of(card())->currentBackground(), messages.first().background);
        // With three messages one is on display and two are waiting. This relies on the chain
        // finishing before the first message has run its time.
        QCOMPARE(SnackbarQueue::of(card())->pendingCount(), int(messages.size()) - 1);

        // Builds the same text as the listener above, one number for each button's look, so the
        // two lists can be compared directly.
        const auto look = [](StepLook create, StepLook ai, StepLook save) {
            return QStringLiteral("busy %1 %2 %3").arg(int(create)).arg(int(ai)).arg(int(save));
        };
        const QString creating = look(StepLook::Loading, StepLook::Locked, StepLook::Locked);
        const QString predicting = look(StepLook::Done, StepLook::Loading, StepLook::Locked);
        const QString saving = look(StepLook::Done, StepLook::Done, StepLook::Loading);
        // Two entries per step, matching its two requests. A chain that breaks early is compared
        // with the beginning of this list: four requests give two entries for creating and two for
        // predicting.
        const QStringList all = {creating, creating, predicting, predicting, saving, saving};
        QCOMPARE(seen, all.mid(0, paths.size()));
        QVERIFY(!card()->isLoading());
    }

    // The switch is read when a step ends, not when it starts, so what counts is its state at that
    // moment.
    void switchToggledWhileAStepWaits_data()
    {
        QTest::addColumn<bool>("startOn");
        QTest::addColumn<QByteArray>("waiting"); // the request during which the box is clicked
        QTest::addColumn<UploadStages>("stages");

        QTest::newRow("ticked while the upload waits: the chain runs on") << false << kUploadPath << kSaved;
        QTest::newRow("cleared while the upload waits: the chain stops") << true << kUploadPath << kCreated;
        // Clearing the box does not cancel the step that is running; its result is kept and just
        // the following step is left out.
        QTest::newRow("cleared while the AI waits: it stops after the AI") << true << kAiPath << kPredicted;
        QTest::newRow("ticked while the AI waits: the save follows") << false << kAiPath << kSaved;
    }
    void switchToggledWhileAStepWaits()
    {
        QFETCH(bool, startOn);
        QFETCH(QByteArray, waiting);
        QFETCH(UploadStages, stages);
        // The delay of 300 ms keeps the step waiting long enough for the click on the box. The AI
        // gets its usual reply, since any other body could make that step fail for a different
        // reason.
        m_server->on(
            "POST", waiting,
            Answer::text(waiting == kAiPath ? kAiReply : QByteArray("ok"), 200, "application/json").withDelay(300));
        if (startOn)
            autoNextBox()->click();
        fillForm(kId, kDate);
        pick(m_file);
        // With the box cleared nobody would go on from create to AI, so the two steps are pressed
        // one by one. In the other rows the press on create is enough. The waiting step is clicked
        // directly because runStep() would return only after it had ended.
        if (waiting == kAiPath && !startOn) {
            runStep(UploadStep::Create);
            QTest::mouseClick(button(UploadStep::Ai), Qt::LeftButton);
        } else {
            QTest::mouseClick(button(UploadStep::Create), Qt::LeftButton);
        }
        // From here on the request has arrived and its answer is still held back, so the form is
        // certain to be in the middle of the step.
        QTRY_COMPARE(m_server->requestsTo(waiting).size(), 1);
        QVERIFY(card()->isLoading());
        QVERIFY(autoNextBox()->isEnabled());
        // The position aims at the tick box near the left edge. A checkbox reacts on its box and
        // label only, and the middle of a wide one, where mouseClick() aims by default, may lie
        // beside them.
        QTest::mouseClick(autoNextBox(), Qt::LeftButton, {}, QPoint(8, autoNextBox()->height() / 2));
        QCOMPARE(card()->autoNext(), !startOn);

        // Waits out the rest of the chain, if there is any, before the stages are compared.
        QVERIFY(settle());
        QCOMPARE(card()->stages(), stages);
    }

    // ---- progress ---------------------------------------------------------------------------------------------

    void progressBarWhileTheFileGoesOut()
    {
        const QString big = writeFile(QStringLiteral("big.nii.gz"), 3 * 1024 * 1024);
        // The two delays hold the form still, first after the file has gone out and then during
        // the AI step, so that each look can be examined.
        m_server->on("POST", kUploadPath, Answer::text("ok").withDelay(300));
        m_server->on("POST", kAiPath, Answer::json(kAiReply).withDelay(300));
        QList<int> values;
        const QObject listening; // the connection goes with this test
        // As in the chain test, the connection must end before values does, hence a context object
        // declared after the list.
        connect(progressBar(), &QProgressBar::valueChanged, &listening, [&values](int value) { values << value; });
        autoNextBox()->click();
        fillForm(kId, kDate);
        pick(big);
        QTest::mouseClick(button(UploadStep::Create), Qt::LeftButton);

        // While the upload waits: the dots on "建檔", the bar with what was sent under the step row.
        QTRY_COMPARE(m_server->requestsTo(kUploadPath).size(), 1);
        // The body is larger than the 3 MiB file because it also carries the other fields and the
        // separators of the multipart format.
        QCOMPARE(m_server->requestsTo(kUploadPath).value(0).bodySize > 3 * 1024 * 1024, true);
        QTRY_COMPARE(progressText()->text(), QStringLiteral("100%"));
        QVERIFY(progressRow()->isVisible());
        QVERIFY(rectIn(card(), progressRow()).top() > rectIn(card(), button(UploadStep::Create)).bottom());
        QCOMPARE(progressBar()->value(), 100);
        // The bar may repeat or skip values but must not run backwards at any point of the upload.
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QCOMPARE(card()->uploadPercent(), 100);
        StepButton *create = button(UploadStep::Create);
        QCOMPARE(create->look(), StepLook::Loading);
        QVERIFY(create->text().isEmpty());
        QCOMPARE(create->accessibleName(), QStringLiteral("建檔中")); // no text to be heard by
        QVERIFY(create->wave()->isVisible() && create->wave()->isAnimating());
        QCOMPARE(create->wave()->size(), QSize(20, 20));
        QCOMPARE(create->wave()->color(), QColor(Qt::white));
        // The outline dims while the step runs, to the same band of grey as on a locked button,
        // because a press has no effect in either state.
        const int outline = outlineGrey(create);
        QVERIFY2(outline > 110 && outline < 190, qPrintable(QString::number(outline)));
        QVERIFY(!create->isEnabled());

        // The bar goes with the step; the AI step has none.
        QTRY_COMPARE(m_server->requestsTo(kAiPath).size(), 1);
        QVERIFY(!progressRow()->isVisible());
        // No value at all, as opposed to 0 or 100: that is how the card says that no upload is
        // running.
        QCOMPARE(card()->uploadPercent(), std::nullopt);
        QVERIFY(!create->wave()->isVisible() && !create->wave()->isAnimating());
        QVERIFY(button(UploadStep::Ai)->wave()->isAnimating());
        QVERIFY(settle());
        QVERIFY(!progressRow()->isVisible());
        QVERIFY(!button(UploadStep::Save)->wave()->isAnimating());
    }

    // ---- discarding and errors --------------------------------------------------------------------------------

    void discardWhileAStepWaits_data()
    {
        // One row for each of the six requests of a full chain, so the page is deleted once at
        // every point where a step can be waiting.
        QTest::addColumn<QByteArray>("waiting");
        QTest::addColumn<int>("nth"); // which request to that path waits
        QTest::newRow("upload") << kUploadPath << 1;
        QTest::newRow("record list") << kRecordsPath << 1;
        QTest::newRow("AI's member fetch") << kMemberPath << 1;
        QTest::newRow("AI") << kAiPath << 1;
        // The AI step has already asked for the member, so the request of the save is the second
        // one to this path and nth is 2.
        QTest::newRow("save's member fetch") << kMemberPath << 2;
        QTest::newRow("save") << kSavePath << 1;
    }
    void discardWhileAStepWaits()
    {
        QFETCH(QByteArray, waiting);
        QFETCH(int, nth);
        QList<Answer> answers;
        const Answer prompt = Answer::json(waiting == kMemberPath ? kMember : kAiReply);
        // For nth = 1 the loop adds nothing and the first answer is the slow one. For nth = 2 it
        // adds one prompt answer, which lets the AI step pass, and the slow one comes second.
        for (int i = 1; i < nth; ++i)
            answers << prompt;
        answers << Answer::json(waiting == kRecordsPath  ? kRecords
                                : waiting == kMemberPath ? kMember
                                : waiting == kAiPath     ? kAiReply
                                                         : QByteArray("ok"))
                       .withDelay(300);
        m_server->onSequence("POST", waiting, answers);
        const DiagnosticsCapture console;
        autoNextBox()->click();
        fillForm(kId, kDate);
        pick(m_file);
        QTest::mouseClick(button(UploadStep::Create), Qt::LeftButton);
        QTRY_COMPARE(m_server->requestsTo(waiting).size(), nth);

        const int requests = m_server->requestCount();
        // Fetched through the window, because the card will be deleted while the queue is still to
        // be inspected.
        SnackbarQueue *queue = SnackbarQueue::of(m_window.get());
        const QString current = queue->currentText();
        const int pending = queue->pendingCount();
        QPointer<UploadFormCard> gone(card());
        // Deletes the page in the middle of the request, and the card with it as its child. The
        // preview of the empty id happens within this statement.
        delete m_page;
        QVERIFY(gone.isNull());
        QCOMPARE(m_previews->last(), QString());

        QTest::qWait(500);                            // the answer arrives for a form that is gone
        // The wait of 500 ms outlasts the answer's 300 ms. Neither a further request nor a new
        // message may come of the late answer.
        QCOMPARE(m_server->requestCount(), requests); // the chain stopped
        QCOMPARE(queue->currentText(), current);
        QCOMPARE(queue->pendingCount(), pending);
        QVERIFY2(!console.joined().contains(QStringLiteral("Unhandled")), qPrintable(console.joined()));
    }

    void errorsGoToTheTopLevelHandler_data()
    {
        // These rows are about errors that are not the server's answer. They get no message in the
        // form; they surface as a line on the console, and the form must become usable again.
        QTest::addColumn<bool>("chain");
        QTest::addColumn<QByteArray>("breakDuring"); // the base URL becomes unusable while this request waits
        QTest::addColumn<UploadStages>("stages");
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QString>("failedUrl");

        QTest::newRow("before the upload")
            << false << QByteArray() << kFresh << QList<Message>() << QStringLiteral("/ai/upload/Record");
        // The upload reached the server and was answered, but the create step includes reading the
        // record list. When that request cannot be made, the step does not count as done and no
        // success is announced.
        QTest::newRow("record list after the upload") << false << kUploadPath << kFresh << QList<Message>()
                                                      << QStringLiteral("/member/RecordsList?member_id=A123456789");
        // The record list had already been requested when the address changed, so create still
        // completes and shows its message. The first request of the AI step is the one that fails.
        QTest::newRow("AI step of a chain") << true << kRecordsPath << kCreated << QList<Message>{created()}
                                            << QStringLiteral("/member/Info?member_id=A123456789");
    }
    void errorsGoToTheTopLevelHandler()
    {
        QFETCH(bool, chain);
        QFETCH(QByteArray, breakDuring);
        QFETCH(UploadStages, stages);
        QFETCH(QList<Message>, messages);
        QFETCH(QString, failedUrl);
        // The bracket of the IPv6 address is not closed, so this cannot be parsed as a URL and the
        // error arises before any connection is attempted.
        const QString unusable = QStringLiteral("http://[::1");
        if (!breakDuring.isEmpty()) {
            // Both strings are captured by value, so the handler does not depend on this
            // function's locals. It goes away with the server in cleanup().
            connect(m_server.get(), &FakeServer::requestReceived, this,
                    [breakDuring, unusable](const RecordedRequest &request) {
                        if (request.path == breakDuring)
                            ApiService::setBaseUrl(unusable);
                    });
        } else {
            ApiService::setBaseUrl(unusable);
        }
        const DiagnosticsCapture console;
        if (chain)
            autoNextBox()->click();
        fillForm(kId, kDate);
        pick(m_file);
        runStep(UploadStep::Create);

        // Exactly one line may be reported, and it names the bad address joined with the path and
        // query of the request that failed.
        QCOMPARE(console.lines().filter(QStringLiteral("Unhandled")),
                 QStringList{QStringLiteral("❌ Unhandled error: Invalid URL: ") + unusable + failedUrl});
        QVERIFY(!card()->isLoading());
        QCOMPARE(card()->stages(), stages);
        QCOMPARE(m_messages, messages);
        QVERIFY(!progressRow()->isVisible());
        // In the chain row the create step is finished and the AI step is open to another try. In
        // the other two rows the form looks as it did at the start.
        verifyLooks(chain ? StepLook::Done : StepLook::Ready, chain ? StepLook::Ready : StepLook::Locked,
                    StepLook::Locked);
    }

    // ---- inside the manager's workspace -----------------------------------------------------------------------

    void managerWorkspaceShowsTheForm()
    {
        // Removes the form made by init(), so that the workspace's own is the only one. The
        // helpers that go through m_page, such as card() and field(), must not be used in the rest
        // of this test.
        m_window.reset();
        m_server->on("POST", "/manager/Info", Answer::json(R"({"id":"D01","name":"林醫師"})"));
        m_server->on("POST", "/manager/MemberList", Answer::json("[]"));
        // The member has as many records as uploads have reached the server.
        const auto uploads = std::make_shared<std::atomic_int>(0);
        // Both handlers hold the counter through a shared pointer, because the server keeps them
        // after this function has returned.
        m_server->on("POST", kUploadPath, [uploads](const RecordedRequest &) {
            ++*uploads;
            return Answer::text("已建立");
        });
        m_server->on("POST", kMemberPath, [uploads](const RecordedRequest &request) {
            // Skips the 10 characters of "member_id=", so the query member_id=A1 is answered with
            // the id A1 and the current count.
            return Answer::json(R"({"id":")" + request.rawQuery.mid(10) + R"(","name":"n","record_count":)" +
                                QByteArray::number(uploads->load()) + "}");
        });
        // A local object, destroyed at the end of the test and thus before cleanup() takes the
        // server away.
        ManagerScreen screen(m_picker.dialogs());
        screen.resize(1600, 900);
        screen.show();
        QApplication::setActiveWindow(&screen);
        QVERIFY(QTest::qWaitForWindowActive(&screen));

        // Goes through the side menu as a user would. In this test entry 1 is the upload page, and
        // entry 0 serves as the page to leave for.
        const auto openPage = [&screen](int index) {
            QWidget *entry = qobject_cast<SideMenuWidget *>(screen.frame()->menu())->entry(index);
            QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
        };
        openPage(1);
        auto *page = qobject_cast<UploadFormWidget *>(screen.frame()->page());
        QVERIFY(page);
        QCOMPARE(page->objectName(), QStringLiteral("uploadFormPage"));
        UploadFormCard *form = page->card();
        QVERIFY(form->isVisible());

        // Leaving the id field previews that member in the page's panel.
        auto *id = form->findChild<QLineEdit *>(QStringLiteral("idField"));
        focus(id);
        QTest::keyClicks(id, QStringLiteral("A1"));
        focus(form->findChild<QLineEdit *>(QStringLiteral("dateField")));
        const auto panel = [&screen] { return qobject_cast<ProfileWidget *>(screen.frame()->panel()); };
        // The preview is fetched from the server here, so the panel follows with a delay and has
        // to be polled.
        QTRY_COMPARE(panel()->inputs().member.id, QStringLiteral("A1"));
        QCOMPARE(panel()->inputs().member.recordCount, QStringLiteral("0"));

        // "建檔" previews the member again: the panel counts the record just created.
        form->findChild<QLineEdit *>(QStringLiteral("dateField"))->setText(kDate);
        m_picker.answer(m_file);
        QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("fileButton")), Qt::LeftButton);
        QTest::mouseClick(form->stepButton(UploadStep::Create), Qt::LeftButton);
        QTRY_COMPARE(form->stages(), kCreated);
        QTRY_COMPARE(panel()->inputs().member.recordCount, QStringLiteral("1"));
        QCOMPARE(panel()->inputs().member.id, QStringLiteral("A1"));
        // Ticked on the old form so that the check on the new one means something: a box that was
        // never ticked could not show that the state is dropped.
        form->findChild<QCheckBox *>(QStringLiteral("autoNextBox"))->click();

        // Leaving the page previews the empty id.
        openPage(0);
        // The three lookups are the preview on leaving the id field, the one after create, and the
        // one for the empty id when the page goes.
        QTRY_COMPARE(m_server->requestsTo(kMemberPath).size(), 3);
        QCOMPARE(m_server->requestsTo(kMemberPath).value(2).rawQuery, QByteArray("member_id="));
        QTRY_COMPARE(screen.panelInputs(1).member.id, QString());

        // Coming back gives a fresh form.
        openPage(1);
        // The old page is gone and form points to a deleted card, so it must be fetched again
        // before it is used.
        form = qobject_cast<UploadFormWidget *>(screen.frame()->page())->card();
        QCOMPARE(form->stages(), kFresh);
        QVERIFY(!form->autoNext());
        QVERIFY(form->findChild<QLineEdit *>(QStringLiteral("idField"))->text().isEmpty());
        // Gives a stray request time to arrive: opening the form must not preview anything by
        // itself.
        QTest::qWait(50);
        QCOMPARE(m_server->requestsTo(kMemberPath).size(), 3);
    }

private:
    // The accessors below all go through this one and look their widget up by object name on each
    // call. They need a living page, so they cannot be used once a test has deleted it.
    UploadFormCard *card() const { return m_page->card(); }
    QLineEdit *field(const char *name) const { return card()->findChild<QLineEdit *>(QString::fromLatin1(name)); }
    QPushButton *fileButton() const { return card()->findChild<QPushButton *>(QStringLiteral("fileButton")); }
    QCheckBox *autoNextBox() const { return card()->findChild<QCheckBox *>(QStringLiteral("autoNextBox")); }
    StepButton *button(UploadStep step) const { return card()->stepButton(step); }
    QWidget *progressRow() const { return card()->findChild<QWidget *>(QStringLiteral("uploadProgressRow")); }
    QProgressBar *progressBar() const { return card()->findChild<QProgressBar *>(QStringLiteral("uploadProgress")); }
    QLabel *progressText() const { return card()->findChild<QLabel *>(QStringLiteral("uploadProgressText")); }

    // Writes size bytes of the letter v, which is no real image; the tests depend on name and size
    // alone. An existing file of that name is overwritten. Failure ends the whole program, since
    // no test could go on without its file.
    QString writeFile(const QString &name, int size)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'v')) != size)
            qFatal("cannot write the test file");
        return path;
    }
    // Uses a reason that counts as leaving the previous field, unlike the popup and window reasons
    // that the form ignores.
    static void focus(QWidget *widget)
    {
        widget->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(widget->hasFocus());
    }
    // Sets the texts without moving the focus, so filling the form causes no preview. Leaving out
    // mmse clears that field.
    void fillForm(const QString &id, const QString &date, const QString &mmse = QString())
    {
        field("idField")->setText(id);
        field("dateField")->setText(date);
        field("mmseField")->setText(mmse);
    }
    // The answer is queued first, because the click asks for it before it returns.
    void pick(const QString &path)
    {
        m_picker.answer(path);
        QTest::mouseClick(fileButton(), Qt::LeftButton);
    }
    // Returns false if the form is still busy after 10 seconds, and at once with true if it is
    // idle. Callers therefore have to press the button before they call this.
    bool settle() const
    {
        return QTest::qWaitFor([this] { return !card()->isLoading(); }, 10000);
    }
    // Presses a step's button and waits until the form is idle again.
    void runStep(UploadStep step)
    {
        // A failed check in a helper leaves the helper only: the test is marked as failed, but its
        // function carries on with the next line.
        QVERIFY(button(step)->isEnabled());
        QTest::mouseClick(button(step), Qt::LeftButton);
        QVERIFY(settle());
    }
    void createRecord()
    {
        fillForm(kId, kDate);
        pick(m_file);
        runStep(UploadStep::Create);
        QCOMPARE(card()->stages(), kCreated);
    }

    // Besides the three looks this checks a rule that holds in every state: a button is enabled
    // exactly when its look is Ready, so neither a running nor a finished step can be pressed.
    void verifyLooks(StepLook create, StepLook ai, StepLook save) const
    {
        const QList<StepLook> looks = {button(UploadStep::Create)->look(), button(UploadStep::Ai)->look(),
                                       button(UploadStep::Save)->look()};
        QCOMPARE(looks, (QList<StepLook>{create, ai, save}));
        for (const UploadStep step : {UploadStep::Create, UploadStep::Ai, UploadStep::Save})
            QCOMPARE(button(step)->isEnabled(), button(step)->look() == StepLook::Ready);
    }
    // The colour drawn inside a widget, away from its text and outline.
    QColor fillOf(const QWidget *widget) const
    {
        // Reads the pixel 6 to the left of the right edge, at half height. The position is in
        // logical units and the image in device pixels, so the two agree at a scale factor of 1.
        const QRect where = rectIn(card(), widget);
        return card()->grab().toImage().pixelColor(where.right() - 6, where.center().y());
    }
    // How light the outline at the middle of a widget's left edge is drawn, 0 to 255.
    int outlineGrey(const QWidget *widget) const
    {
        const QRect where = rectIn(card(), widget);
        return qGray(card()->grab().toImage().pixel(where.left(), where.center().y()));
    }
    // A locked field shows it in three ways: it refuses typing, it cannot be focused by key or
    // click, and it has the locked fill.
    void verifyLocked(QLineEdit *edit) const
    {
        QVERIFY(edit->isReadOnly());
        QCOMPARE(edit->focusPolicy(), Qt::NoFocus);
        QCOMPARE(fillOf(edit), colors::lockedFieldFill);
    }
    // Treats the three input fields and the file button as one group, because they are open or
    // locked together: open on a fresh form, locked once the record exists.
    void verifyInputRowsAccept(bool accepting) const
    {
        for (const char *name : {"idField", "dateField", "mmseField"}) {
            if (accepting) {
                QVERIFY(!field(name)->isReadOnly());
                QCOMPARE(fillOf(field(name)), colors::cardFill); // no fill of its own
            } else {
                verifyLocked(field(name));
            }
        }
        QCOMPARE(fileButton()->isEnabled(), accepting);
        QCOMPARE(fillOf(fileButton()), accepting ? colors::cardFill : colors::lockedFieldFill);
    }

    // Holds the test files and removes them with the test object; m_file is the path of the shared
    // one in it.
    QTemporaryDir m_dir;
    QString m_file;
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::shared_ptr<FakeTokenStoreState> m_store;
    ScriptedFileDialogs m_picker;
    std::shared_ptr<QStringList> m_previews;
    std::unique_ptr<QWidget> m_window;
    // Becomes null when the window or a test deletes the page, so it does not dangle between
    // tests.
    QPointer<UploadFormWidget> m_page;
    QList<Message> m_messages;
};

QTEST_MAIN(TestUploadForm)
#include "test_upload_form.moc"
