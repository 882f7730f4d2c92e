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
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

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

} // namespace

void MyApp::configure(QApplication &app)
{
    app.setApplicationName(title());
    app.setApplicationDisplayName(title());
    app.setStyle(new AppStyle);
    app.setPalette(darkPalette());
    QFont font(QStringLiteral("Noto Sans CJK TC"));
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
