/*
 * Starts the program in two stages. The raw arguments are parsed first, and anything other than a
 * plain run is answered under a QCoreApplication, which needs no display. Otherwise a QApplication
 * is created, the remaining arguments are parsed in full, and the window is built and shown. Both
 * stages hand their result to answer, whose return value becomes the exit code unless it is -1.
 */
#include "command_line.h"
#include "my_app.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "api/desktop_facilities.h"
#include "dicom/dicom_series.h"
#include "runtime/diagnostics.h"

#include <QApplication>
#include <QStringList>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace {

// Prints what the command line asked for; returns the exit code, or -1 when the app is to run.
int answer(const CommandLine &line)
{
    switch (line.action) {
    case CommandLine::Action::ShowHelp:
    case CommandLine::Action::ShowVersion:
        std::fputs(diagnostics::consoleBytes(line.text).constData(), stdout);
        return 0;
    case CommandLine::Action::Convert:
        try {
            dicom::Progress progress;
            if (line.convertProgress)
                progress = [](int done, int total) {
                    std::printf("progress %d %d\n", done, total);
                    // Output to a pipe is normally buffered in blocks; without the flush a parent
                    // process would see the progress late.
                    std::fflush(stdout);
                };
            const dicom::Summary summary = dicom::convertToNifti(line.convertInput, line.convertOutput, progress);
            if (line.convertProgress)
                std::fputs(
                    diagnostics::consoleBytes(QStringLiteral("name ") + dicom::seriesName(summary) + u'\n').constData(),
                    stdout);
            std::fputs(diagnostics::consoleBytes(dicom::summaryLine(summary) + u'\n').constData(), stdout);
            return 0;
        } catch (const dicom::Refused &refused) {
            std::fputs(diagnostics::consoleBytes(refused.message() + u'\n').constData(), stderr);
            return 1;
        }
    case CommandLine::Action::Error:
        std::fputs(diagnostics::consoleBytes(line.text).constData(), stderr);
        return CommandLine::kUsageExitCode;
    case CommandLine::Action::Run:
        break;
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    diagnostics::setUpConsole();
    // --help, --version, --convert and a wrong --server answer without a display: in a terminal with no desktop too.
    QStringList raw;
    for (int i = 0; i < argc; ++i)
        raw.append(QString::fromLocal8Bit(argv[i]));
    // This parse only picks the stage. The one below runs once the application version is set,
    // which the version text needs.
    if (CommandLine::parse(raw, CommandLine::Mode::BeforeDisplay).action != CommandLine::Action::Run) {
        QCoreApplication core(argc, argv);
        MyApp::setIdentity(core); // the version printed
        return answer(CommandLine::parse(core.arguments(), CommandLine::Mode::BeforeDisplay));
    }
    QApplication app(argc, argv);
    MyApp::setIdentity(app);
    const CommandLine line = CommandLine::parse(app.arguments()); // Qt's own options are taken out by now
    if (const int code = answer(line); code >= 0)
        return code;
    // Each service keeps its own base address, so both are set, before any screen exists.
    if (!line.serverUrl.isEmpty()) {
        ApiService::setBaseUrl(line.serverUrl);
        AuthService::baseUrl = line.serverUrl;
    }
    platform::registerDesktopFacilities();
    MyApp::configure(app);
    // Declared after app, so the window is destroyed first; widgets must not outlive the
    // QApplication.
    const std::unique_ptr<QWidget> window(MyApp::createWindow());
    MyApp::placeOnScreen(window.get());
    window->show();
    return app.exec();
}
