#include "my_app.h"

#include "navigator.h"
#include "screens/manager_screen.h"
#include "screens/member_screen.h"
#include "screens/signin_screen.h"
#include "ui/accessibility.h"
#include "ui/colors.h"
#include "ui/file_dialog.h"
#include "ui/focus_outline.h"
#include "ui/icons.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QScreen>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The error pages: only the text, centred on the theme's black background.
QWidget *messagePage(const QString &text)
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("errorPage"));
    auto *layout = new QVBoxLayout(page);
    auto *label = new QLabel(text, page);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return page;
}

QPalette darkPalette()
{
    QPalette palette;
    const QColor black(Qt::black);
    const QColor surface(0x2A, 0x2B, 0x36);
    palette.setColor(QPalette::Window, black);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, colors::cardFill);
    palette.setColor(QPalette::AlternateBase, surface);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::PlaceholderText, colors::hintGrey);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, colors::accent);
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Link, colors::accent);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, colors::hintGrey);
    return palette;
}

// Qt's own texts (the file dialogs' "Open" and "File name:", the text fields' context menus) in the language of
// the rest of the UI. Without the translations package they stay in English. The "qt" catalogue is the one that
// exists both in Debian's package (it includes qtbase's) and beside the Windows program, where Qt's deploy tool
// merges the catalogues of the deployed modules into qt_zh_TW.qm and leaves qtbase_zh_TW.qm out.
void loadQtTranslations(QApplication &app)
{
    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan),
                         QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(translator);
    else
        delete translator;
}

} // namespace

QString MyApp::applicationId()
{
    return QStringLiteral(MIRANDOLEN_APP_ID);
}

QString MyApp::version()
{
    return QStringLiteral(MIRANDOLEN_VERSION);
}

void MyApp::setIdentity(QCoreApplication &app)
{
    app.setApplicationName(title());
    app.setApplicationVersion(version());
}

void MyApp::configure(QApplication &app)
{
    setIdentity(app);
    app.setApplicationDisplayName(title());
    // Ties the windows to the installed desktop entry, so task bars show its name and icon.
    app.setDesktopFileName(applicationId());
    QIcon icon;
    for (const int size : {16, 32, 48, 128, 256})
        icon.addFile(QStringLiteral(":/icons/mirandolen-%1.png").arg(size), QSize(size, size));
    app.setWindowIcon(icon);
    loadQtTranslations(app);
    app.setStyle(new AppStyle);
    app.setPalette(darkPalette());
    // Noto Sans CJK TC where it is installed (the Debian package depends on it); Microsoft JhengHei, which every
    // Windows has for Traditional Chinese, where it is not.
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans CJK TC"), QStringLiteral("Microsoft JhengHei")});
    font.setPointSize(11);
    app.setFont(font);
    icons::loadFont();
    FocusOutline::install(app);
    accessibility::install();
}

QWidget *MyApp::createWindow(FileDialogs fileDialogs)
{
    auto *window = new QWidget;
    window->setObjectName(QStringLiteral("mainWindow"));
    window->setWindowTitle(title());
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    const Navigator::RouteGenerator generator =
        [fileDialogs = std::move(fileDialogs)](const QString &name, const std::optional<QString> &argument) {
            return generateRoute(name, argument, fileDialogs);
        };
    layout->addWidget(new Navigator(new SigninScreen, generator, window));
    window->setMinimumSize(minimumWindowSize());
    window->resize(1600, 900);
    return window;
}

QRect MyApp::initialWindowGeometry(const QRect &available)
{
    const QSize size = preferredWindowSize().boundedTo(available.size()).expandedTo(minimumWindowSize());
    QRect geometry(QPoint(), size);
    geometry.moveCenter(available.center());
    // A screen smaller than the minimum: keep the title bar and the left edge on it.
    geometry.moveLeft(std::max(geometry.left(), available.left()));
    geometry.moveTop(std::max(geometry.top(), available.top()));
    return geometry;
}

void MyApp::placeOnScreen(QWidget *window)
{
    const QScreen *screen = window->screen();
    if (!screen)
        return;
    window->setGeometry(initialWindowGeometry(screen->availableGeometry()));
}

QWidget *MyApp::generateRoute(const QString &name, const std::optional<QString> &argument,
                              const FileDialogs &fileDialogs)
{
    if (name == QStringLiteral("/managerScreen"))
        return new ManagerScreen(fileDialogs);
    if (name == QStringLiteral("/memberScreen")) {
        if (!argument)
            return messagePage(QStringLiteral("缺少 memberId"));
        return new MemberScreen(*argument, fileDialogs);
    }
    return messagePage(QStringLiteral("路由不存在"));
}
