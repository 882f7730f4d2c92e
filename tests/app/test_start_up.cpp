// What happens before the first window: the command line, where the window opens, the application's identity
// and Qt's own texts in Chinese.
#include "command_line.h"
#include "my_app.h"

#include <QApplication>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Action = CommandLine::Action;
// Column types of a data-driven test are stored as QVariant, so Action is declared a metatype
// here, at global scope and before addColumn<Action>() and QFETCH use it.
Q_DECLARE_METATYPE(CommandLine::Action)

class TestStartUp final : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the other slots. identity() and qtTextsInChinese() read application-wide
    // state, so without this call they would compare against an unconfigured application.
    void initTestCase() { MyApp::configure(*qApp); }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("serverUrl");
        // A piece of the printed text (Qt's own messages are in Chinese here: the test loads Qt's translations
        // first, while the client parses its command line before it loads them).
        QTest::addColumn<QString>("textHolds");

        // A null textHolds leaves the printed text unchecked, because contains() is true for an
        // empty piece.
        QTest::newRow("no option") << QStringList{} << Action::Run << QString() << QString();
        QTest::newRow("--server http") << QStringList{u"--server"_s, u"http://10.0.0.5:8080"_s} << Action::Run
                                       << u"http://10.0.0.5:8080"_s << QString();
        QTest::newRow("--server=https with a path")
            << QStringList{u"--server=https://analysis.clinic.example/api"_s} << Action::Run
            << u"https://analysis.clinic.example/api"_s << QString();
        // Read as a URL, localhost:8080 has the scheme "localhost", so the refusal must come from
        // the scheme check and not from a parse failure.
        QTest::newRow("--server without scheme") << QStringList{u"--server"_s, u"localhost:8080"_s} << Action::Error
                                                 << QString() << u"must start with http:// or https://"_s;
        QTest::newRow("--server bare host")
            << QStringList{u"--server"_s, u"10.0.0.5"_s} << Action::Error << QString() << u"http://10.0.0.5"_s;
        QTest::newRow("--server other scheme") << QStringList{u"--server"_s, u"file:///etc/passwd"_s} << Action::Error
                                               << QString() << u"http:// or https://"_s;
        // 99999 lies above 65535, the highest port number, so the URL as a whole counts as invalid
        // although its scheme is accepted.
        QTest::newRow("--server bad port") << QStringList{u"--server"_s, u"http://127.0.0.1:99999"_s} << Action::Error
                                           << QString() << u"not a valid URL"_s;
        QTest::newRow("--server with a query")
            << QStringList{u"--server"_s, u"http://127.0.0.1:8080/?a=b"_s} << Action::Error << QString() << u"query"_s;
        QTest::newRow("--server without value")
            << QStringList{u"--server"_s} << Action::Error << QString() << u"--server"_s;
        // The expected piece includes the line break, so the version must end its line.
        QTest::newRow("--version") << QStringList{u"--version"_s} << Action::ShowVersion << QString()
                                   << u"mirandolen %1\n"_s.arg(MyApp::version());
        QTest::newRow("--help") << QStringList{u"--help"_s} << Action::ShowHelp << QString() << u"--server <URL>"_s;
        QTest::newRow("unknown option") << QStringList{u"--frobnicate"_s} << Action::Error << QString()
                                        << u"frobnicate"_s;
        QTest::newRow("stray argument") << QStringList{u"brain.nii.gz"_s} << Action::Error << QString()
                                        << u"brain.nii.gz"_s;
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(QString, serverUrl);
        QFETCH(QString, textHolds);
        // The rows list what the user types; parse() gets the program name in front, as in argv.
        // Without it the first option would take the program's place.
        arguments.prepend(u"mirandolen"_s);
        const CommandLine line = CommandLine::parse(arguments);
        QCOMPARE(line.action, action);
        QCOMPARE(line.serverUrl, serverUrl);
        QVERIFY2(line.text.contains(textHolds), qPrintable(line.text));
    }

    // Before there is a display, Qt's own options are still among the arguments: they must not be refused, and
    // what needs no display (--help, --version, a wrong --server) is answered then.
    void commandLineBeforeDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        // These are long options with a single dash, each followed by a value. Neither the option
        // nor its value may count as unknown or stray.
        QTest::newRow("Qt's options") << QStringList{u"-platform"_s, u"xcb"_s, u"-style"_s, u"fusion"_s} << Action::Run;
        QTest::newRow("Qt's options and a good server")
            << QStringList{u"-platform"_s, u"xcb"_s, u"--server"_s, u"http://10.0.0.5:8080"_s} << Action::Run;
        QTest::newRow("Qt's options and a wrong server")
            << QStringList{u"-platform"_s, u"xcb"_s, u"--server"_s, u"localhost:8080"_s} << Action::Error;
        QTest::newRow("Qt's options and --version")
            << QStringList{u"-platform"_s, u"xcb"_s, u"--version"_s} << Action::ShowVersion;
        QTest::newRow("--help") << QStringList{u"-h"_s} << Action::ShowHelp;
        // Read letter by letter, these would hold -v (version) and -h (help).
        QTest::newRow("-reverse") << QStringList{u"-reverse"_s} << Action::Run;
        // Two traps in one row: the letters of -platformtheme include an h, and its value gtk3
        // must not be taken for a stray argument.
        QTest::newRow("-platformtheme") << QStringList{u"-platformtheme"_s, u"gtk3"_s} << Action::Run;
        QTest::newRow("-reverse and a good server")
            << QStringList{u"-reverse"_s, u"--server"_s, u"http://10.0.0.5:8080"_s} << Action::Run;
    }
    void commandLineBeforeDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        arguments.prepend(u"mirandolen"_s);
        // The rows check the action alone; serverUrl and text are covered by commandLine(), which
        // parses in the default mode.
        QCOMPARE(CommandLine::parse(arguments, CommandLine::Mode::BeforeDisplay).action, action);
    }

    void windowGeometry_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("geometry");
        // Centring gives x = (2560 - 1600) / 2 = 480 and y = (1400 - 900) / 2 = 250.
        QTest::newRow("wide screen: preferred size, centred") << QRect(0, 0, 2560, 1400) << QRect(480, 250, 1600, 900);
        // The screen's own origin is added: x = 1920 + (1920 - 1600) / 2 = 2080 and y = (1040 -
        // 900) / 2 = 70. Leaving it out would open the window on the first screen.
        QTest::newRow("second screen to the right") << QRect(1920, 0, 1920, 1040) << QRect(2080, 70, 1600, 900);
        // 1366 is below 1600 and 736 below 900, so both sides shrink to the area; y stays 32,
        // below whatever takes the top of the screen.
        QTest::newRow("laptop: the available area") << QRect(0, 32, 1366, 736) << QRect(0, 32, 1366, 736);
        // Centring 1024 on 800 would give x = -112 and push the left edge off the screen, so the
        // window starts at the corner and runs over on the right and at the bottom.
        QTest::newRow("smaller than the minimum: the minimum from the corner")
            << QRect(0, 0, 800, 600) << QRect(0, 0, 1024, 640);
    }
    void windowGeometry()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, geometry);
        QCOMPARE(MyApp::initialWindowGeometry(available), geometry);
    }

    // Compares what Qt reports with MyApp's own values, so the test needs configure() to have run
    // but does not fix a version number that would change with each release.
    void identity()
    {
        QCOMPARE(QCoreApplication::applicationVersion(), MyApp::version());
        QVERIFY(!MyApp::version().isEmpty());
        QCOMPARE(QGuiApplication::desktopFileName(), MyApp::applicationId());
        const QIcon icon = QApplication::windowIcon();
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.availableSizes().size(), 5);
        QVERIFY(!icon.pixmap(16, 16).isNull());
    }

    // The file dialogs and the text fields' menus speak the UI's language.
    void qtTextsInChinese()
    {
        // translate() returns its source text when no translation is loaded, so a missing Qt
        // catalogue fails here with the English text. The letter after & is the keyboard mnemonic,
        // which the Chinese texts carry in parentheses.
        QCOMPARE(QCoreApplication::translate("QFileDialog", "File &name:"), u"檔名(&N)："_s);
        QCOMPARE(QCoreApplication::translate("QLineEdit", "&Copy"), u"複製(&C)"_s);
    }
};

// Creates the QApplication that initTestCase() reaches through qApp, then runs the slots.
QTEST_MAIN(TestStartUp)
#include "test_start_up.moc"
