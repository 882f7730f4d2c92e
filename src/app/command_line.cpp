/*
 * Turns an argument list into a CommandLine value, with no printing or exit. The parser collects
 * the options, which are then examined in a fixed order: help, version, conversion, server;
 * whichever of the first three is found first settles the result. An address is stored only after
 * serverUrlProblem accepts it, so a result that says Run holds either no address or a checked one.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QUrl>

QString serverUrlProblem(const QString &address)
{
    // Strict mode reports malformed characters instead of letting QUrl repair them.
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid())
        return QStringLiteral("not a valid URL");
    const QString scheme = url.scheme();
    // "localhost:8080" parses with the scheme "localhost": say what is missing rather than that it is unknown.
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
        return QStringLiteral("the address must start with http:// or https:// (e.g. http://%1)")
            .arg(url.scheme().isEmpty() || url.host().isEmpty() ? address : url.host());
    if (url.host().isEmpty())
        return QStringLiteral("the address has no host");
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return QStringLiteral("the address must not hold a user name, a query or a fragment");
    return {};
}

CommandLine CommandLine::parse(const QStringList &arguments, Mode mode)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Mirandolen: brain MRI records, predicted brain age and slice viewer of an analysis server."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on command line options."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays version information."));
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("The analysis server's address for this run (default http://127.0.0.1:8080). Nothing is "
                       "stored."),
        QStringLiteral("URL"));
    const QCommandLineOption convert(
        QStringLiteral("convert"),
        QStringLiteral("Converts a DICOM series (any file of it, its folder or a DICOMDIR) into the NIfTI volume "
                       "OUTPUT.nii.gz and exits, without a window or a server. Exit status 0 when converted, 1 "
                       "when the series is refused (the reason on standard error), 2 for a usage error."),
        QStringLiteral("DICOM"));
    QCommandLineOption progress(QStringLiteral("progress"), QStringLiteral("With --convert: progress lines."));
    progress.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({help, version, server, convert, progress});
    parser.addPositionalArgument(QStringLiteral("OUTPUT.nii.gz"),
                                 QStringLiteral("With --convert: the volume to write."),
                                 QStringLiteral("[OUTPUT.nii.gz]"));
    // "-reverse" and "-platformtheme" are Qt's own options: read as one word, not as the letters -v and -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    CommandLine result;
    // Fills the shared result and returns a copy, so every failure carries the same prefix and
    // help hint.
    const auto error = [&](const QString &message) {
        result.action = Action::Error;
        result.text = QStringLiteral("mirandolen: %1\nTry 'mirandolen --help'.\n").arg(message);
        return result;
    };
    // Searched before parsing, because it decides whether a parse error counts. Both spellings
    // matter, since single-dash words are read as long options.
    const bool converting =
        arguments.contains(QStringLiteral("--convert")) || arguments.contains(QStringLiteral("-convert"));
    const bool complete = mode == Mode::Complete || converting;
    // Before the display exists a failed parse is tolerated: the unknown option may be Qt's, and
    // the recognised ones can still be queried below.
    if (!parser.parse(arguments) && complete)
        return error(parser.errorText());
    if (parser.isSet(help)) {
        result.action = Action::ShowHelp;
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = Action::ShowVersion;
        result.text = QStringLiteral("mirandolen %1\n").arg(QCoreApplication::applicationVersion());
        return result;
    }
    if (parser.isSet(convert)) {
        const QStringList rest = parser.positionalArguments();
        // The input is the option's own value, so "--convert in out.nii.gz" leaves exactly one
        // positional argument, the output.
        if (rest.size() != 1)
            return error(QStringLiteral("--convert takes a DICOM file or folder and one output file"));
        if (!rest.constFirst().endsWith(QStringLiteral(".nii.gz"), Qt::CaseInsensitive))
            return error(QStringLiteral("the output \"%1\" must end with .nii.gz").arg(rest.constFirst()));
        result.action = Action::Convert;
        result.convertInput = parser.value(convert);
        result.convertOutput = rest.constFirst();
        result.convertProgress = parser.isSet(progress);
        return result;
    }
    // In BeforeDisplay mode a stray word may be the value of a Qt option this parser does not
    // know, such as "offscreen" after "-platform".
    if (complete && !parser.positionalArguments().isEmpty())
        return error(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(server)) {
        // A value of only spaces becomes empty and is refused, not taken as no address given.
        const QString address = parser.value(server).trimmed();
        // One arg call fills in both texts, so a "%2" inside the address is not replaced by the
        // reason.
        if (const QString problem = serverUrlProblem(address); !problem.isEmpty())
            return error(QStringLiteral("--server \"%1\": %2").arg(address, problem));
        result.serverUrl = address;
    }
    return result;
}
