#pragma once

#include <QString>
#include <QStringList>

// What the client's command line asks for. Parsing never prints or exits, so tests can read the outcome;
// main() does the printing and picks the exit code.
struct CommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, Convert, Error };
    Action action = Action::Run;
    // The server address for this run, empty when none was given (the built-in default stays).
    QString serverUrl;
    // Convert: the DICOM file or folder and the .nii.gz to write.
    QString convertInput;
    QString convertOutput;
    // With --progress (for the upload form, which runs the conversion as a child process): lines "progress D T"
    // while it reads and "name SERIES NAME" before the summary.
    bool convertProgress = false;
    // Standard output for ShowHelp and ShowVersion, the message for standard error for Error.
    QString text;
    static constexpr int kUsageExitCode = 2;

    // Complete: arguments as QApplication::arguments() gives them (the program first, Qt's own options taken
    // out). BeforeDisplay: the raw arguments, before there is a QApplication (which needs a display); only
    // --help, --version, --convert and --server are read, since anything else may be one of Qt's own options
    // (except beside --convert, which runs without Qt's options and reads the whole line).
    enum class Mode { Complete, BeforeDisplay };
    static CommandLine parse(const QStringList &arguments, Mode mode = Mode::Complete);
};

// Why address cannot be the server's base address, or an empty string when it can: an absolute http or https
// URL with a host, without user information, query or fragment.
QString serverUrlProblem(const QString &address);
