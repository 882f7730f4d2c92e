// Opens the real window, walks it through the states worth looking at and saves a screenshot of each:
//   scripts/screenshots [output-folder]
// Runs against an in-process fake server, so no analysis server is needed.
#include "fake_server.h"
#include "test_support.h"

#include "api/auth_service.h"
#include "my_app.h"
#include "navigator.h"
#include "screens/signin_screen.h"
#include "ui/snackbar.h"
#include "widgets/base_url_dialog.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTest>

#include <cstdio>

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

    const std::unique_ptr<QWidget> window(MyApp::createWindow());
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
    return 0;
}
