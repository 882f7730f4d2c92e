// Opens the real window, walks it through the states worth looking at and saves a screenshot of each:
//   scripts/screenshots [output-folder]
// Runs against an in-process fake server, so no analysis server is needed.
#include "fake_server.h"
#include "test_support.h"

#include "api/auth_service.h"
#include "cards/add_member_card.h"
#include "cards/upload_form_card.h"
#include "my_app.h"
#include "navigator.h"
#include "screens/manager_screen.h"
#include "screens/signin_screen.h"
#include "ui/snackbar.h"
#include "widgets/base_url_dialog.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace testsupport;

namespace {

QString g_folder;

// A stand-in portrait: a coloured disc with a lighter head-and-shoulders shape.
QByteArray portrait(QColor colour)
{
    QImage image(160, 160, QImage::Format_ARGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour.lighter(160));
    painter.drawEllipse(QPointF(80, 62), 30, 30);
    painter.drawEllipse(QRectF(30, 100, 100, 90));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void shoot(QWidget *window, const QString &name)
{
    QTest::qWait(300); // let the window system draw
    // The whole screen, so that dialogs (their own top-level windows) are in the picture too.
    QPixmap picture = window->screen()->grabWindow(0);
    if (picture.isNull())
        picture = window->grab();
    const QString path = QDir(g_folder).filePath(name + QStringLiteral(".png"));
    picture.save(path);
    std::printf("%s\n", qPrintable(path));
}

// Types text into field and moves the focus on, as a user tabbing through the form does.
void typeInto(QLineEdit *field, const QString &text)
{
    // Without a window manager a closed dialog leaves no window active: take it back.
    QWidget *window = field->window();
    if (!window->isActiveWindow()) {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window))
            std::printf("the window did not become active: the field cannot take the focus\n");
    }
    field->setFocus(Qt::MouseFocusReason);
    field->insert(text); // QTest's key clicks know only ASCII
    QTest::keyClick(field, Qt::Key_Tab);
    QTest::qWait(50);
}

// The file dialogs of the tour: each question takes the next path.
FileDialogs scriptedDialogs(std::shared_ptr<QStringList> answers)
{
    FileDialogs dialogs;
    dialogs.openFile = [answers](QWidget *, const QString &) -> std::optional<QString> {
        if (answers->isEmpty())
            return std::nullopt;
        return answers->takeFirst();
    };
    dialogs.saveFile = [](QWidget *, const QString &, const QString &) -> std::optional<QString> {
        return std::nullopt;
    };
    return dialogs;
}

// The sample brain volume beside the project, or a small stand-in file of the same name.
QString sampleVolume(const QTemporaryDir &dir)
{
    const QString shared = QStringLiteral(MIRANDOLEN_SHARED_DATA "/mni152_t1_1mm_brain.nii.gz");
    if (QFileInfo::exists(shared))
        return QFileInfo(shared).canonicalFilePath();
    const QString standIn = dir.filePath(QStringLiteral("mni152_t1_1mm_brain.nii.gz"));
    QFile file(standIn);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(1 << 20, '\0'));
    return standIn;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MyApp::configure(app);
    g_folder = app.arguments().value(1, QStringLiteral("screenshots"));
    QDir().mkpath(g_folder);

    FakeServer server;
    server.on("POST", "/member/Signin", Answer::json("{}", 401).withDelay(1500));
    const BaseUrlScope baseUrl(server.baseUrl());
    installFakeTokenStore();

    QTemporaryDir files;
    const QString photo = files.filePath(QStringLiteral("portrait.png"));
    {
        QFile file(photo);
        if (file.open(QIODevice::WriteOnly))
            file.write(portrait(QColor(0x6A, 0x8E, 0x4E)));
    }
    const auto pickedFiles = std::make_shared<QStringList>(QStringList{photo, sampleVolume(files)});

    const std::unique_ptr<QWidget> window(MyApp::createWindow(scriptedDialogs(pickedFiles)));
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return 1;
    auto *signin = qobject_cast<SigninScreen *>(window->findChild<Navigator *>()->widget(0));
    SigninForm *form = signin->form(0);
    shoot(window.get(), QStringLiteral("01-signin"));

    auto *button = form->findChild<QPushButton *>(QStringLiteral("signinButton"));
    button->click();
    shoot(window.get(), QStringLiteral("02-signin-empty-fields"));

    form->findChild<QLineEdit *>(QStringLiteral("idField"))->setText(QStringLiteral("A123456789"));
    form->findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("secret"));
    button->click();
    shoot(window.get(), QStringLiteral("03-signin-loading"));
    QTest::qWait(1800);
    shoot(window.get(), QStringLiteral("04-signin-refused"));

    BaseUrlDialog::show(signin);
    shoot(window.get(), QStringLiteral("05-base-url-dialog"));
    window->findChild<QPushButton *>(QStringLiteral("confirmButton"))->click();
    shoot(window.get(), QStringLiteral("06-base-url-changed"));
    QTest::qWait(4200);

    // The manager's workspace with three members; one has no picture.
    server.on("POST", "/manager/Signin", Answer::json(R"({"manager_token":"demo"})"));
    server.on("POST", "/manager/Info",
              Answer::json(R"({"id":"D01","department":"神經內科","name":"林醫師","numMembers":3})"));
    server.on("GET", "/manager/Profile/D01", Answer::text(portrait(QColor(0x5B, 0x6E, 0x9A)), 200, "image/png"));
    server.on("POST", "/manager/MemberList", Answer::json(R"([
      {"id":"A123456789","sex":"男","name":"王小明","birthdate":"19580312","record_count":3},
      {"id":"B223456789","sex":"女","name":"陳美麗","birthdate":"19620721","record_count":1},
      {"id":"C123456789","sex":"男","name":"李大同","birthdate":null,"record_count":0}])"));
    server.on("GET", "/member/Profile/A123456789", Answer::text(portrait(QColor(0x3E, 0x7C, 0x74)), 200, "image/png"));
    server.on("GET", "/member/Profile/B223456789", Answer::text(portrait(QColor(0x8A, 0x5A, 0x7C)), 200, "image/png"));
    server.on(
        "POST", "/member/Info",
        Answer::json(R"({"id":"A123456789","sex":"男","name":"王小明","birthdate":"19580312","record_count":3})"));
    signin->tabBar()->setCurrentIndex(1);
    SigninForm *managerForm = signin->form(1);
    managerForm->findChild<QLineEdit *>(QStringLiteral("idField"))->setText(QStringLiteral("D01"));
    managerForm->findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("secret"));
    managerForm->findChild<QPushButton *>(QStringLiteral("signinButton"))->click();
    QTest::qWait(1200);
    shoot(window.get(), QStringLiteral("07-manager-workspace"));

    // "選擇" on the first member opens the member's workspace above the manager's.
    window->findChild<QPushButton *>(QStringLiteral("selectButton"))->click();
    QTest::qWait(1200);
    shoot(window.get(), QStringLiteral("08-member-workspace"));

    // Back in the manager's workspace: register a member with a photo, the panel following the form.
    auto *navigator = window->findChild<Navigator *>();
    navigator->pop();
    QTest::qWait(300);
    auto *manager = window->findChild<ManagerScreen *>();
    server.on("POST", "/manager/Member_Signup", Answer::json(R"({"message":"ok"})").withDelay(800));
    manager->onMenuTap(2);
    auto *addMember = window->findChild<AddMemberCard *>();
    shoot(window.get(), QStringLiteral("09-add-member-fresh"));
    addMember->photoButton()->click();
    typeInto(addMember->nameField(), QStringLiteral("張雅婷"));
    typeInto(addMember->idCardField(), QStringLiteral("F223456789"));
    typeInto(addMember->birthDateField(), QStringLiteral("1955/11/23"));
    typeInto(addMember->sexField(), QStringLiteral("F"));
    shoot(window.get(), QStringLiteral("10-add-member-filled"));
    addMember->submitButton()->click();
    QTest::qWait(1000);
    shoot(window.get(), QStringLiteral("11-add-member-registered"));
    QTest::qWait(4200);

    // The upload form: the three steps chained, with the upload's progress, then everything done.
    server.on("POST", "/ai/upload/Record", Answer::json(R"({"message":"ok"})").withDelay(1500));
    server.on("POST", "/member/RecordsList",
              Answer::json(R"([{"date":"20240501","brain_age":67.0,"actual_age":66,"MMSE_score":"27",)"
                           R"("risk_score":"Normal"}])"));
    server.on(
        "POST", "/member/Info",
        Answer::json(R"({"id":"A123456789","sex":"男","name":"王小明","birthdate":"19580312","record_count":1})"));
    server.on("POST", "/ai/A123456789", Answer::json(R"({"brainAge":68.4,"riskScore":"Normal"})").withDelay(1500));
    server.on("POST", "/ai/restore/A123456789", Answer::json(R"({"message":"ok"})").withDelay(1500));
    manager->onMenuTap(1);
    auto *upload = window->findChild<UploadFormCard *>();
    shoot(window.get(), QStringLiteral("12-upload-fresh"));
    typeInto(upload->findChild<QLineEdit *>(QStringLiteral("idField")), QStringLiteral("A123456789"));
    typeInto(upload->findChild<QLineEdit *>(QStringLiteral("dateField")), QStringLiteral("2024/05/01"));
    typeInto(upload->findChild<QLineEdit *>(QStringLiteral("mmseField")), QStringLiteral("27"));
    upload->findChild<QPushButton *>(QStringLiteral("fileButton"))->click();
    upload->findChild<QCheckBox *>(QStringLiteral("autoNextBox"))->setChecked(true);
    shoot(window.get(), QStringLiteral("13-upload-filled"));
    upload->findChild<QPushButton *>(QStringLiteral("createButton"))->click();
    QTest::qWait(700);
    shoot(window.get(), QStringLiteral("14-upload-creating"));
    QTest::qWait(1700);
    shoot(window.get(), QStringLiteral("15-upload-ai-running"));
    QTest::qWait(3500);
    shoot(window.get(), QStringLiteral("16-upload-done"));
    return 0;
}
