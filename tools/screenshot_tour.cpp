// Opens the real window, walks it through the states worth looking at and saves a screenshot of each:
//   scripts/screenshots [output-folder]
// Runs against an in-process fake server, so no analysis server is needed.
#include "fake_server.h"
#include "test_support.h"

#include "my_app.h"
#include "navigator.h"
#include "screens/signin_screen.h"
#include "services/auth_service.h"
#include "ui/snackbar.h"
#include "widgets/base_url_dialog.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdio>

using namespace testsupport;

namespace {

QString g_folder;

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
    return 0;
}
