/*
 * Drives the form for adding a member through real clicks and input-method commits, against a
 * local fake server and a scripted file picker. Each test row gets a new server, photo file and
 * picker script from init(). openPage() then puts the page in its own window, with callbacks that
 * collect previews and count refreshes of the manager's details. Text is accepted when a field
 * loses the focus, so the tests type into a field, press outside it and then look at the preview,
 * the snackbar, the console or the request. One test opens the page inside the whole manager
 * workspace instead.
 */
#include "fake_server.h"
#include "scripted_file_dialogs.h"
#include "test_support.h"

#include "cards/add_member_card.h"
#include "cards/custom_card.h"
#include "my_app.h"
#include "screens/manager_screen.h"
#include "ui/avatar_circle.h"
#include "ui/snackbar.h"
#include "ui/workspace_frame.h"
#include "widgets/add_member_widget.h"
#include "widgets/profile_widget.h"
#include "widgets/side_menu_widget.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace testsupport;

// Lets the data tables below hold an Answer in a column. The macro specialises a template of the
// global namespace, so it has to stand outside the anonymous namespace, as do the two for Field
// and Photo.
Q_DECLARE_METATYPE(testsupport::Answer)

namespace {

// The order matters: input() uses the value as an index into the list of inputs(), so Sex, with
// value 3, picks the fourth field.
enum class Field { Name, IdCard, BirthDate, Sex };
// Deleted means picked while the file was there and removed before the form is sent.
enum class Photo { None, Readable, Deleted };

// What a preview call carried.
struct Preview {
    MemberModel member;
    // Holds no value as long as no photo has been picked.
    std::optional<QString> photo;
};

QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Flattens a member so that one comparison covers all seven values. The expected lists in the
// tables follow this order, which is neither that of the form nor that of the request.
QStringList fields(const MemberModel &m)
{
    return {m.id, m.sex, m.name, m.birthYear, m.birthMonth, m.birthDay, m.recordCount};
}

// What fields() gives for a member with nothing accepted: seven entries, to match the seven listed
// there.
QStringList dashes()
{
    return QStringList(7, QStringLiteral("--"));
}

// The answer to the workspace test's fetch of the manager's details. The other tests open the page
// without the workspace and count a callback instead.
const QByteArray kManager = R"({"id":"D01","department":"神經內科","name":"林醫師","numMembers":3})";

} // namespace

Q_DECLARE_METATYPE(Field)
Q_DECLARE_METATYPE(Photo)

class TestAddMember final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { MyApp::configure(*qApp); }

    // Runs before each row of a data table, not just once for each test function, so no row sees
    // the previews, requests or queued picker answers of the one before.
    void init()
    {
        // The server has to exist first, because the base URL below is taken from it.
        m_server = std::make_unique<FakeServer>();
        // The default is a successful registration. Tests that need a refusal, a delay or a broken
        // answer set the same path again before they submit.
        m_server->on("POST", "/manager/Member_Signup", Answer::json(R"({"message":"ok"})"));
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        installFakeTokenStore(QStringLiteral("manager-token"));
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_photo = m_dir->filePath(QStringLiteral("photo.png"));
        // One plain colour, so that choosingAPhoto() can recognise the picture on the button from
        // a single pixel.
        QImage image(64, 32, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(m_photo));
        m_previews.clear();
        m_managerInfoCalls = 0;
        // A new picker has a new script. Dialogs handed out before this line still share the old
        // one, so openPage() must come after it.
        m_picker = ScriptedFileDialogs();
    }
    // The window goes first, so that no form is left that could still use the server or the photo
    // while these are taken down.
    void cleanup()
    {
        m_host.reset();
        m_baseUrl.reset();
        m_server.reset();
        m_dir.reset();
    }

    void layoutOfTheForm()
    {
        AddMemberCard *form = openPage();
        const auto *card = form->findChild<CustomCard *>();
        QCOMPARE(card->width(), 425);
        const QLabel *title = form->findChild<QLabel *>(QStringLiteral("addMemberTitle"));
        QCOMPARE(title->text(), s("新增成員"));
        QVERIFY(title->font().bold());
        QCOMPARE(title->font().pixelSize(), 20);

        QStringList labels;
        // The labels are compared in the order in which the search finds them in the widget tree,
        // so this checks their order as well as their texts.
        for (const QLabel *label : form->findChildren<QLabel *>(QStringLiteral("inputLabel")))
            labels << label->text();
        QCOMPARE(labels, QStringList({s("姓名"), s("身份證字號"), s("出生日期"), s("性別"), s("上傳照片")}));
        QStringList hints;
        for (QLineEdit *field : inputs(form)) {
            hints << field->placeholderText();
            QCOMPARE(field->size(), QSize(200, 40));
            QVERIFY(field->text().isEmpty());
        }
        QCOMPARE(hints, QStringList({s("姓名"), s("身份證字號"), s("YYYY/MM/DD"), s("M/F")}));
        QCOMPARE(form->photoButton()->size(), QSize(200, 40));
        QCOMPARE(form->photoButton()->text(), s("點擊選擇照片"));
        QVERIFY(form->photoButton()->icon().isNull());
        QCOMPARE(form->submitButton()->text(), s("送出"));
        // The button can be pressed even on an empty form. What is missing is reported after the
        // press, as the rows of submitting() show.
        QVERIFY(form->submitButton()->isEnabled());
        // "送出" sits at the bottom right, below the photo row.
        const QRect submit = form->submitButton()->geometry();
        const QWidget *content = form->submitButton()->parentWidget();
        // QRect::right() is left + width - 1 on both sides of this comparison, so the two agree
        // exactly without a correction of one pixel.
        QCOMPARE(submit.right(), content->contentsRect().right() - content->layout()->contentsMargins().right());
        // The photo button is mapped into the content's coordinates, because the submit button's
        // geometry is relative to that widget. The 40 is the photo button's height checked above:
        // with its top at 300, the submit button has to start below 340.
        QVERIFY(submit.top() > form->photoButton()->mapTo(content, QPoint(0, 0)).y() + 40);
        QCOMPARE(fields(form->buildCurrentMember()), dashes());
    }

    // A row's typed text is compared in three forms: the console line has it as typed, the field
    // shows what is left after acceptance, and the member holds the accepted value, with "--" for
    // an empty one.
    void focusLossAcceptsTheText_data()
    {
        QTest::addColumn<Field>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shownAfter");
        QTest::addColumn<QString>("consoleLine");
        QTest::addColumn<QStringList>("member"); // id, sex, name, year, month, day, records; empty: no preview
        QTest::addColumn<QString>("message");

        QTest::newRow("name: trailing spaces go, leading ones stay")
            << Field::Name << s("  王小明  ") << s("  王小明") << s("姓名失焦：  王小明  ")
            << QStringList({s("--"), s("--"), s("  王小明"), s("--"), s("--"), s("--"), s("--")}) << QString();
        // Trimming leaves nothing, and an empty value is previewed as "--". The preview still
        // happens, so the expected member is seven dashes and not an empty list.
        QTest::newRow("id card of spaces becomes empty")
            << Field::IdCard << s("   ") << QString() << s("身份證字號失焦：   ") << dashes() << QString();
        QTest::newRow("sex") << Field::Sex << s("F ") << s("F") << s("性別失焦：F ")
                             << QStringList({s("--"), s("F"), s("--"), s("--"), s("--"), s("--"), s("--")})
                             << QString();
        // Unlike the other fields, the date is not trimmed: split at the slashes, "1990/1/2 "
        // gives "1990", "1" and "2 ", with the space kept in the day. One-digit parts are not
        // padded.
        QTest::newRow("date with one-digit parts, untouched")
            << Field::BirthDate << s("1990/1/2 ") << s("1990/1/2 ") << s("出生日期失焦：1990/1/2 ")
            << QStringList({s("--"), s("--"), s("--"), s("1990"), s("1"), s("2 "), s("--")}) << QString();
        // A refused date stays in the field for the user to correct, gives a message and causes no
        // preview.
        QTest::newRow("date with dashes is refused")
            << Field::BirthDate << s("1990-01-02") << s("1990-01-02") << s("出生日期失焦：1990-01-02") << QStringList()
            << s("日期格式錯誤，請使用 YYYY/MM/DD");
    }
    void focusLossAcceptsTheText()
    {
        QFETCH(Field, field);
        QFETCH(QString, typed);
        QFETCH(QString, shownAfter);
        QFETCH(QString, consoleLine);
        QFETCH(QStringList, member);
        QFETCH(QString, message);
        AddMemberCard *form = openPage();
        QLineEdit *edit = input(form, field);
        // Starts after the page is open, so that only lines caused by the edit are captured.
        const DiagnosticsCapture console;

        type(edit, typed);
        QCOMPARE(edit->text(), typed);
        QVERIFY(m_previews.isEmpty()); // nothing happens while the field has the focus
        QVERIFY(console.lines().isEmpty());
        // Leaving the window, or opening the field's own menu, leaves the focus with the field.
        for (Qt::FocusReason reason : {Qt::ActiveWindowFocusReason, Qt::PopupFocusReason}) {
            // The event is sent straight to the field without moving the real focus, so the field
            // still has it for the press outside that follows.
            QFocusEvent out(QEvent::FocusOut, reason);
            QApplication::sendEvent(edit, &out);
        }
        QVERIFY(console.lines().isEmpty());

        pressOutside(form);
        QVERIFY(!edit->hasFocus());
        QCOMPARE(edit->text(), shownAfter);
        QCOMPARE(console.lines(), QStringList{consoleLine});
        // A null and an empty QString compare equal, so the rows with QString() as message check
        // that no snackbar is shown.
        QCOMPARE(snackbar()->currentText(), message);
        if (member.isEmpty()) {
            QVERIFY(m_previews.isEmpty());
            // Nothing was accepted before the refused text, so the form still builds a member of
            // dashes.
            QCOMPARE(fields(form->buildCurrentMember()), dashes());
        } else {
            QCOMPARE(m_previews.size(), 1);
            QCOMPARE(fields(m_previews.at(0).member), member);
            QCOMPARE(m_previews.at(0).photo, std::nullopt);
            QCOMPARE(fields(form->buildCurrentMember()), member);
        }
    }

    // A refused date leaves the last accepted one in force, while the field goes on showing the
    // refused text. The two can therefore differ until the user corrects or empties the field.
    void refusedDateKeepsTheDateBefore()
    {
        AddMemberCard *form = openPage();
        type(form->birthDateField(), s("1990/01/02"));
        pressOutside(form);
        QCOMPARE(m_previews.size(), 1);

        // type() adds at the end, so the field now reads "1990/01/02/03": four parts, which is
        // refused.
        type(form->birthDateField(), s("/03"));
        pressOutside(form);
        type(form->birthDateField(), QString()); // focus in and out again: refused again
        pressOutside(form);
        QCOMPARE(form->birthDateField()->text(), s("1990/01/02/03"));
        QCOMPARE(snackbar()->currentText(), s("日期格式錯誤，請使用 YYYY/MM/DD"));
        // Both refusals gave a message: the first is on show and the second waits in the queue.
        QCOMPARE(snackbar()->pendingCount(), 1);
        QCOMPARE(m_previews.size(), 1);
        const MemberModel kept = form->buildCurrentMember();
        QCOMPARE(QStringList({kept.birthYear, kept.birthMonth, kept.birthDay}),
                 QStringList({s("1990"), s("01"), s("02")}));

        // Emptied, the date is accepted as "--" and previewed.
        form->birthDateField()->clear();
        // clear() changes the text without a loss of focus, and only that makes the form accept
        // it. So the field is entered with nothing typed and then left.
        type(form->birthDateField(), QString());
        pressOutside(form);
        QCOMPARE(m_previews.size(), 2);
        QCOMPARE(fields(m_previews.last().member), dashes());
    }

    // Goes through a cancelled pick, a first pick and a cancelled second one, then checks that a
    // later preview made by typing still carries the photo.
    void choosingAPhoto()
    {
        AddMemberCard *form = openPage();
        const DiagnosticsCapture console;
        m_picker.cancel();
        QTest::mouseClick(form->photoButton(), Qt::LeftButton);
        QCOMPARE(form->chosenPhoto(), std::nullopt);
        QVERIFY(m_previews.isEmpty());
        QCOMPARE(form->photoButton()->text(), s("點擊選擇照片"));

        // Picked before anything is typed: the preview shows the photo and "--" in every row.
        m_picker.answer(m_photo);
        QTest::mouseClick(form->photoButton(), Qt::LeftButton);
        QCOMPARE(form->chosenPhoto(), m_photo);
        QCOMPARE(console.lines(), QStringList{s("✅ 監聽到圖片被選擇: ") + m_photo});
        QCOMPARE(m_previews.size(), 1);
        QCOMPARE(fields(m_previews.at(0).member), dashes());
        QCOMPARE(m_previews.at(0).photo, m_photo);
        QVERIFY(form->photoButton()->text().isEmpty());
        const QPixmap shown = form->photoButton()->icon().pixmap(form->photoButton()->iconSize());
        QVERIFY(!shown.isNull());
        QVERIFY(shown.width() <= 200 && shown.height() <= 40); // scaled down to fit the button
        // The centre pixel must have the colour of the file written in init(), which shows that
        // the icon was made from the picked file.
        QCOMPARE(shown.toImage().pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::red));
        // Two entries, because the cancelled question at the start was recorded too. Both came
        // with the same filter.
        QCOMPARE(m_picker.filters(), QStringList(2, s("圖片 (*.bmp *.gif *.jpeg *.jpg *.png)")));

        // Later previews carry the photo; a cancelled pick keeps it.
        m_picker.cancel();
        QTest::mouseClick(form->photoButton(), Qt::LeftButton);
        QCOMPARE(form->chosenPhoto(), m_photo);
        type(form->nameField(), s("王小明"));
        pressOutside(form);
        QCOMPARE(m_previews.size(), 2);
        QCOMPARE(m_previews.at(1).member.name, s("王小明"));
        QCOMPARE(m_previews.at(1).photo, m_photo);
    }

    // emptied can only be true where sent is: a form that is refused, by its own checks or by the
    // server, keeps its texts and its photo. Where sent is false, the answer column is never used.
    void submitting_data()
    {
        QTest::addColumn<QStringList>("typed"); // name, id card, birth date, sex
        QTest::addColumn<Photo>("photo");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("emptied");

        const QStringList filled{s("王小明"), s("A123456789"), s("1990/01/02"), s("M")};
        const Answer ok = Answer::json(R"({"message":"ok"})");
        QTest::newRow("registered") << filled << Photo::Readable << ok << s("註冊成功！") << true << true;
        QTest::newRow("refused") << filled << Photo::Readable << Answer::json(R"({"detail":"id exists"})", 409)
                                 << s("註冊失敗，請稍後再試") << true << false;
        // The request does reach the server here, but an answer that breaks off counts as a
        // failure, even though its text would have reported success.
        QTest::newRow("answer cut short") << filled << Photo::Readable << Answer::truncated(R"({"message":"ok"})")
                                          << s("註冊失敗，請稍後再試") << true << false;
        QTest::newRow("no photo") << filled << Photo::None << ok << s("請選擇照片") << false << false;
        // The file is read when the form is sent, not when it is picked, so a photo that has
        // vanished in between is noticed only at the press and nothing is sent.
        QTest::newRow("photo gone since it was picked")
            << filled << Photo::Deleted << ok << s("無法讀取照片") << false << false;
        QTest::newRow("nothing typed") << QStringList(4, QString()) << Photo::Readable << ok << s("請填寫所有必填欄位")
                                       << false << false;
        // Fixes the order of the checks: with a field and the photo both missing, the message is
        // the one about the fields.
        QTest::newRow("sex missing, and no photo either")
            << QStringList({filled.at(0), filled.at(1), filled.at(2), QString()}) << Photo::None << ok
            << s("請填寫所有必填欄位") << false << false;
        // The spaces are trimmed away when the field loses the focus, so the name is empty by the
        // time the button is pressed.
        QTest::newRow("name of spaces is missing")
            << QStringList({s("   "), filled.at(1), filled.at(2), filled.at(3)}) << Photo::Readable << ok
            << s("請填寫所有必填欄位") << false << false;
    }
    void submitting()
    {
        QFETCH(QStringList, typed);
        QFETCH(Photo, photo);
        QFETCH(Answer, answer);
        QFETCH(QString, message);
        QFETCH(bool, sent);
        QFETCH(bool, emptied);
        m_server->on("POST", "/manager/Member_Signup", answer);
        AddMemberCard *form = openPage();
        // The photo has to be picked while its file exists; the removal for Photo::Deleted comes
        // after that.
        if (photo != Photo::None)
            pick(form, m_photo);
        if (photo == Photo::Deleted)
            QVERIFY(QFile::remove(m_photo));
        fill(form, typed);
        // Taken after fill(), so it holds the texts as trimmed on leaving each field: "   " is
        // already empty here.
        const QStringList shownBefore = texts(form);
        const qsizetype previews = m_previews.size();
        const DiagnosticsCapture console;

        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        // Retried, because the message comes at once for a form that fails its own checks but only
        // after the server's answer for one that is sent.
        QTRY_COMPARE(snackbar()->currentText(), message);
        // Leaves time for an unwanted second request or message to turn up before they are
        // counted.
        QTest::qWait(50);
        QCOMPARE(m_server->requestsTo("/manager/Member_Signup").size(), sent ? 1 : 0);
        QCOMPARE(snackbar()->pendingCount(), 0);
        QCOMPARE(m_managerInfoCalls, emptied ? 1 : 0);
        QVERIFY2(!console.joined().contains(s("Unhandled")), qPrintable(console.joined()));
        if (emptied) {
            QCOMPARE(texts(form), QStringList(4, QString()));
            QCOMPARE(form->chosenPhoto(), std::nullopt);
            QCOMPARE(form->photoButton()->text(), s("點擊選擇照片"));
            QVERIFY(form->photoButton()->icon().isNull());
        } else {
            QCOMPARE(texts(form), shownBefore);
            // A failure keeps the chosen path, even in the row where the file behind it has been
            // deleted.
            QCOMPARE(form->chosenPhoto().has_value(), photo != Photo::None);
        }
        // The panel keeps the last preview: emptying the form previews nothing.
        QCOMPARE(m_previews.size(), previews);
    }

    // The typed texts are in the form's order and the sent ones in the request's, so the first
    // typed text, the name, is the third one sent.
    void registrationSendsWhatTheFieldsAccepted_data()
    {
        QTest::addColumn<QStringList>("typed");   // name, id card, birth date, sex (sex still being edited)
        QTest::addColumn<QByteArrayList>("sent"); // id, sex, name, birthdate

        QTest::newRow("as typed") << QStringList({s("王小明"), s("A123456789"), s("1990/01/02"), s("M")})
                                  << QByteArrayList({"A123456789", "M", "王小明", "19900102"});
        QTest::newRow("trailing spaces trimmed, also in the field being edited")
            << QStringList({s("  王 "), s("A1 "), s("1990/01/02"), s("F  ")})
            << QByteArrayList({"A1", "F", "  王", "19900102"});
        // The birth date is its three parts joined without padding: "1990", "1" and "2" give
        // "199012", six characters instead of eight.
        QTest::newRow("one-digit month and day joined as they are")
            << QStringList({s("王"), s("A1"), s("1990/1/2"), s("M")}) << QByteArrayList({"A1", "M", "王", "199012"});
        // The refused date leaves year, month and day at "--" each, and joined they make six
        // dashes. The form is sent all the same, as the field itself is not empty.
        QTest::newRow("a date never accepted goes as dashes")
            << QStringList({s("王"), s("A1"), s("1990-01-02"), s("M")}) << QByteArrayList({"A1", "M", "王", "------"});
    }
    void registrationSendsWhatTheFieldsAccepted()
    {
        QFETCH(QStringList, typed);
        QFETCH(QByteArrayList, sent);
        AddMemberCard *form = openPage();
        pick(form, m_photo);
        // Only the first three fields are typed and left. The sex field is left out, as it must
        // still be in use when the button is pressed.
        fill(form, typed.mid(0, 3));
        // The sex field still has the focus when "送出" is pressed: the press takes it, so its text is accepted
        // before the registration starts.
        type(form->sexField(), typed.at(3));
        // Starts after fill(), so that the first captured line belongs to the sex field.
        const DiagnosticsCapture console;
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QVERIFY(form->submitButton()->hasFocus());
        QCOMPARE(console.lines().value(0), s("性別失焦：") + typed.at(3));
        QCOMPARE(form->sexField()->text(), QString::fromUtf8(sent.at(1)));

        QVERIFY(m_server->waitForRequests(1));
        const RecordedRequest request = m_server->requestsTo("/manager/Member_Signup").value(0);
        QVERIFY(!request.hasHeader("token") && !request.hasHeader("Authorization"));
        QVERIFY(request.header("Content-Type").startsWith("multipart/form-data; boundary="));
        const QList<MultipartPart> parts = request.parts();
        QCOMPARE(parts.size(), 6);
        QByteArrayList names;
        for (const MultipartPart &part : parts)
            names << part.name;
        QCOMPARE(names, QByteArrayList({"id", "sex", "name", "birthdate", "managerToken", "profile_image_file"}));
        QCOMPARE(QByteArrayList({parts.at(0).body, parts.at(1).body, parts.at(2).body, parts.at(3).body}), sent);
        QCOMPARE(parts.at(4).body, QByteArray("manager-token"));
        const MultipartPart &file = parts.at(5);
        // Only the file's name is sent, without the directory it was picked from.
        QCOMPARE(file.fileName, QByteArray("photo.png"));
        QCOMPARE(file.header("Content-Type"), QByteArray("application/octet-stream"));
        QFile photo(m_photo);
        QVERIFY(photo.open(QIODevice::ReadOnly));
        // The bytes go out as they are on disk; the picture is not scaled or encoded again for the
        // upload.
        QCOMPARE(file.body, photo.readAll());
        QTRY_COMPARE(snackbar()->currentText(), s("註冊成功！"));
    }

    // After a registration the form keeps nothing of that member: a refused date for the next one goes as dashes,
    // not as the previous member's date.
    void nextMemberKeepsNothingOfTheLast()
    {
        AddMemberCard *form = openPage();
        pick(form, m_photo);
        fill(form, {s("王小明"), s("A123456789"), s("1990/01/02"), s("M")});
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(snackbar()->currentText(), s("註冊成功！"));
        // The accepted values are cleared along with the visible texts. Without that, the refused
        // date below would be sent as 19900102.
        QCOMPARE(fields(form->buildCurrentMember()), dashes());

        pick(form, m_photo);
        // The date is written with dashes on purpose, so that it is refused and whatever the form
        // still holds is sent in its place.
        fill(form, {s("陳美麗"), s("B223456789"), s("1962-07-21"), s("F")});
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QVERIFY(m_server->waitForRequests(2));
        const QList<MultipartPart> parts = m_server->requestsTo("/manager/Member_Signup").value(1).parts();
        QCOMPARE(parts.value(3).name, QByteArray("birthdate"));
        QCOMPARE(parts.value(3).body, QByteArray("------"));
    }

    void twoQuickPressesSendTwo()
    {
        // The delay keeps the first request open while the button is pressed again.
        m_server->on("POST", "/manager/Member_Signup", Answer::json(R"({"message":"ok"})").withDelay(300));
        AddMemberCard *form = openPage();
        pick(form, m_photo);
        fill(form, {s("王小明"), s("A1"), s("1990/01/02"), s("M")});

        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QVERIFY(form->submitButton()->isEnabled()); // the form stays usable while the request runs
        QVERIFY(form->nameField()->isEnabled() && !form->nameField()->isReadOnly());
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QVERIFY(m_server->waitForRequests(2));
        const QList<RecordedRequest> sent = m_server->requestsTo("/manager/Member_Signup");
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(0).parts().value(2).body, QByteArray("王小明"));
        QCOMPARE(sent.at(1).parts().value(2).body, QByteArray("王小明"));

        // Each successful answer asks for the manager's details on its own; the two are not
        // merged. Their messages queue in the same way, so one is still waiting below.
        QTRY_COMPARE(m_managerInfoCalls, 2);
        QCOMPARE(snackbar()->currentText(), s("註冊成功！"));
        QCOMPARE(snackbar()->pendingCount(), 1);
    }

    void answerAfterThePageWasLeftIsDropped_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("registered") << Answer::json(R"({"message":"ok"})").withDelay(300);
        QTest::newRow("refused") << Answer::json(R"({"detail":"no"})", 500).withDelay(300);
    }
    // The page is deleted while its request is under way. The answer must then do nothing: no
    // message, no refresh and no unhandled error on the console.
    void answerAfterThePageWasLeftIsDropped()
    {
        QFETCH(Answer, answer);
        m_server->on("POST", "/manager/Member_Signup", answer);
        AddMemberCard *form = openPage();
        pick(form, m_photo);
        fill(form, {s("王小明"), s("A1"), s("1990/01/02"), s("M")});
        const DiagnosticsCapture console;
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        // Makes sure that the request has arrived before the page goes, so that there really is an
        // answer on its way.
        QVERIFY(m_server->waitForRequests(1));

        QPointer<AddMemberCard> gone(form);
        // Only the page is deleted. The window stays, so its snackbar can still be asked whether a
        // message came.
        delete m_host->findChild<AddMemberWidget *>();
        QVERIFY(gone.isNull());
        // Longer than the answer's delay of 300 ms, so that it has been delivered by the time of
        // the checks.
        QTest::qWait(500); // the answer arrives for a form that no longer exists
        QVERIFY(snackbar()->currentText().isEmpty());
        QCOMPARE(snackbar()->pendingCount(), 0);
        QCOMPARE(m_managerInfoCalls, 0);
        QVERIFY2(!console.joined().contains(s("Unhandled")), qPrintable(console.joined()));
    }

    // Checks the wiring that openPage() replaces with callbacks: previews reach the side panel, a
    // registration fetches the manager's details again, and leaving the page accepts the field
    // being edited.
    void pageOfTheManagerWorkspace()
    {
        m_server->on("POST", "/manager/Info", Answer::json(kManager));
        auto screen = std::make_unique<ManagerScreen>(m_picker.dialogs());
        screen->resize(1600, 900);
        screen->show();
        QVERIFY(QTest::qWaitForWindowActive(screen.get()));
        // The first fetch comes from opening the screen. Waiting for it here gives the count of 2
        // after the registration its meaning.
        QTRY_COMPARE(m_server->requestsTo("/manager/Info").size(), 1);
        QWidget *entry = qobject_cast<SideMenuWidget *>(screen->frame()->menu())->entry(2);
        QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());

        auto *page = qobject_cast<AddMemberWidget *>(screen->frame()->page());
        QVERIFY(page);
        QCOMPARE(page->objectName(), s("addMemberPage"));
        AddMemberCard *form = page->card();
        // Asks the frame for its panel at each call instead of keeping a pointer, so that the
        // checks look at the panel on show at that moment.
        const auto panel = [&screen] { return qobject_cast<ProfileWidget *>(screen->frame()->panel()); };

        type(form->nameField(), s("新成員 "));
        pressOutside(form);
        QCOMPARE(panel()->inputs().member.name, s("新成員"));
        QCOMPARE(panel()->inputs().useLocalImage, true);
        // Before a photo is picked, the panel is already told to use a local image but has no file
        // for it.
        QCOMPARE(panel()->inputs().localImageFile, std::nullopt);

        pick(form, m_photo);
        QCOMPARE(panel()->inputs().localImageFile, m_photo);
        QCOMPARE(panel()->inputs().member.name, s("新成員"));
        QVERIFY(!panel()->picture()->image().isNull());

        // A registration fetches the manager's details again.
        fill(form, {QString(), s("A1"), s("1990/01/02"), s("M")});
        // The name was left out of fill() and still stands in its field from the first preview, so
        // the form is complete.
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(m_server->requestsTo("/manager/Info").size(), 2);
        QCOMPARE(m_server->requestsTo("/manager/Member_Signup").size(), 1);
        QCOMPARE(SnackbarQueue::of(screen.get())->currentText(), s("註冊成功！"));
        QCOMPARE(panel()->inputs().member.name, s("新成員")); // the panel keeps the last preview

        // Leaving the page while a field is being edited is a press outside that field: its text is accepted.
        type(form->sexField(), s("F"));
        QPointer<AddMemberWidget> left(page);
        QTest::mouseClick(qobject_cast<SideMenuWidget *>(screen->frame()->menu())->entry(0), Qt::LeftButton);
        QCOMPARE(screen->selectedIndex(), 0);
        // Page 0 is on show now, but the inputs of page 2's panel can still be read and include
        // the sex accepted on the way out.
        QCOMPARE(screen->panelInputs(2).member.sex, s("F"));
        // Retried, because the page may be deleted only once control is back in the event loop.
        QTRY_VERIFY(left.isNull());
    }

private:
    // Opens the page in a window of its own, which owns it through the layout; the pointer
    // returned is valid until m_host is reset or the page is deleted. Set the server's answer
    // before submitting; picker answers can still be queued after this call, since the dialogs
    // share m_picker's script.
    AddMemberCard *openPage()
    {
        m_host = std::make_unique<QWidget>();
        m_host->resize(700, 600);
        auto *layout = new QVBoxLayout(m_host.get());
        // The first callback stands for the refresh of the manager's details and the second for
        // the side panel. Both capture this test object, so the window must not outlive it.
        auto *page = new AddMemberWidget([this] { ++m_managerInfoCalls; },
                                         [this](MemberModel member, std::optional<QString> photo) {
                                             m_previews.append({std::move(member), std::move(photo)});
                                         },
                                         m_picker.dialogs());
        layout->addWidget(page);
        m_host->show();
        // Fields only get the focus in an active window. A failure is just a warning here, as this
        // function returns a pointer and so cannot use QVERIFY; the focus check in type() then
        // reports it.
        if (!QTest::qWaitForWindowActive(m_host.get()))
            qWarning("the form's window did not become active");
        return page->card();
    }
    SnackbarQueue *snackbar() const { return SnackbarQueue::of(m_host.get()); }

    // The order is shared by three users: the values of Field, the typed columns of the data
    // tables, and fill().
    static QList<QLineEdit *> inputs(AddMemberCard *form)
    {
        return {form->nameField(), form->idCardField(), form->birthDateField(), form->sexField()};
    }
    static QLineEdit *input(AddMemberCard *form, Field field) { return inputs(form).at(static_cast<int>(field)); }
    static QStringList texts(AddMemberCard *form)
    {
        QStringList shown;
        for (const QLineEdit *field : inputs(form))
            shown << field->text();
        return shown;
    }

    // Clicks into the field and types text at the end, as an input method commits it (Chinese included).
    static void type(QLineEdit *field, const QString &text)
    {
        // The click is what moves the focus, so typing into one field also makes the field that
        // had it accept its text.
        QTest::mouseClick(field, Qt::LeftButton);
        // A failed check in a helper marks the test as failed but returns only from the helper;
        // the calling test goes on.
        QVERIFY(field->hasFocus());
        // The click puts the cursor where it lands in the text, so it is moved to the end, with
        // false to select nothing.
        field->end(false);
        QInputMethodEvent commit;
        // An empty text commits nothing, which makes type() a plain way to enter a field.
        commit.setCommitString(text);
        QApplication::sendEvent(field, &commit);
    }
    // A press on the card away from its fields and buttons takes the focus.
    static void pressOutside(AddMemberCard *form)
    {
        auto *title = form->findChild<QLabel *>(QStringLiteral("addMemberTitle"));
        QTest::mouseClick(title, Qt::LeftButton);
    }
    // Types each text into its field, leaving each field for the next; empty texts are skipped.
    static void fill(AddMemberCard *form, const QStringList &texts)
    {
        // Skipped fields are not even clicked, so they keep their text and cause no preview.
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (texts.at(i).isEmpty())
                continue;
            type(inputs(form).at(i), texts.at(i));
            pressOutside(form);
        }
    }
    void pick(AddMemberCard *form, const QString &path)
    {
        // The answer is queued before the click, because the picker is asked during it and an
        // empty queue would count as a cancel.
        m_picker.answer(path);
        QTest::mouseClick(form->photoButton(), Qt::LeftButton);
        QCOMPARE(form->chosenPhoto(), path);
    }

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::unique_ptr<QTemporaryDir> m_dir;
    // The page's window, which is also how snackbar() finds the message queue. It is null in the
    // workspace test, which uses the screen's own queue.
    std::unique_ptr<QWidget> m_host;
    QString m_photo;
    ScriptedFileDialogs m_picker;
    QList<Preview> m_previews;
    // Counts the calls of the page's first callback: one is expected for each successful
    // registration and none otherwise.
    int m_managerInfoCalls = 0;
};

QTEST_MAIN(TestAddMember)
#include "test_add_member.moc"
