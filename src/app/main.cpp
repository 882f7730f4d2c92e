#include "command_line.h"
#include "my_app.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "api/desktop_facilities.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// --help and --version answer without a display: they must work in a terminal with no desktop.
bool asksForInformation(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        for (const char *option : {"-h", "--help", "-v", "--version"}) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

// Prints what the command line asked for; returns the exit code, or -1 when the app is to run.
int answer(const CommandLine &line)
{
    switch (line.action) {
    case CommandLine::Action::ShowHelp:
    case CommandLine::Action::ShowVersion:
        std::fputs(line.text.toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Action::Error:
        std::fputs(line.text.toLocal8Bit().constData(), stderr);
        return CommandLine::kUsageExitCode;
    case CommandLine::Action::Run:
        break;
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (asksForInformation(argc, argv)) {
        QCoreApplication core(argc, argv);
        MyApp::setIdentity(core);
        const int code = answer(CommandLine::parse(core.arguments()));
        return code < 0 ? 0 : code;
    }
    QApplication app(argc, argv);
    MyApp::setIdentity(app);
    const CommandLine line = CommandLine::parse(app.arguments()); // Qt's own options are taken out by now
    if (const int code = answer(line); code >= 0)
        return code;
    if (!line.serverUrl.isEmpty()) {
        ApiService::setBaseUrl(line.serverUrl);
        AuthService::baseUrl = line.serverUrl;
    }
    platform::registerDesktopFacilities();
    MyApp::configure(app);
    const std::unique_ptr<QWidget> window(MyApp::createWindow());
    MyApp::placeOnScreen(window.get());
    window->show();
    return app.exec();
}
