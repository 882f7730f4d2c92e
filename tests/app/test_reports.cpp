/*
 * Exercises the reports page, its two cards, the PDF export and the rewriting of PDF text maps
 * against a fake server, and compares what they expose, paint and write with fixed expectations.
 * Before a test, init() starts the server, takes the base URL from it and installs a fake token
 * store; cleanup() drops the URL scope and then the server. A typical page test registers its
 * answers, builds a ReportsWidget, which starts loading without being shown, and waits until
 * isLoading() is false before it looks at the cards or exports. Export tests hand the page
 * scripted file dialogs whose reply is settled beforehand. Three of them read the written PDF back
 * with pdftotext or pdftoppm, and skip their remaining checks when that tool is not installed.
 */
#include "fake_server.h"
#include "scripted_file_dialogs.h"
#include "test_support.h"

#include "cards/card_painting.h"
#include "cards/line_chart_card.h"
#include "cards/risk_score_card.h"
#include "logic/pdf_text_map.h"
#include "my_app.h"
#include "screens/member_screen.h"
#include "ui/colors.h"
#include "ui/spinner.h"
#include "ui/workspace_frame.h"
#include "widgets/reports_widget.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace testsupport;

// Lets an Answer travel through a test data table: addColumn and QFETCH keep their values by meta
// type. The macro has to stand at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(testsupport::Answer)

namespace {

// Expected texts are written as UTF-8 literals, Chinese and emoji included, and must be decoded as
// such to compare equal with the page's strings.
QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The worked example of the chart: 65 and 70 years, brain ages 67.2 and 73.9, the latest risk on the older record.
const QByteArray kRecords = R"json([
  {"date":"20190510","brain_age":67.2,"actual_age":65,"MMSE_score":"27","risk_score":"MCI(輕度認知障礙)"
},
  {"date":"20240302","brain_age":73.9,"actual_age":70,"MMSE_score":"26","risk_score":null}
])json";
// The birthdate is sent as eight digits without separators; the export test expects it in the PDF
// as 1958/03/12.
const QByteArray kMember = R"({"id":"A123456789","sex":"男","name":"王小明","birthdate":"19580312","record_count":2})";

// Searches the whole tree under root, at any depth. isVisible() is also false for a spinner whose
// parent is hidden, so a spinner that merely exists does not count.
bool anySpinnerVisible(const QWidget *root)
{
    for (const Spinner *spinner : root->findChildren<Spinner *>())
        if (spinner->isVisible())
            return true;
    return false;
}

// A chart point lies at the start of its day in local time. The page's points are compared with
// these for equality, so a different time of day would already make them differ.
ChartPointModel point(int year, int month, int day, double value)
{
    return {QDate(year, month, day).startOfDay(), value};
}

// The points expected from kRecords, in the same order: one list per line of the chart, both on
// the same two dates.
const QList<ChartPointModel> kBrain{point(2019, 5, 10, 67.2), point(2024, 3, 2, 73.9)};
const QList<ChartPointModel> kActual{point(2019, 5, 10, 65), point(2024, 3, 2, 70)};

// The colour a faded (20 %) segment shows over the card's fill.
QColor fadedOverCard(const QColor &full)
{
    // 0x33 is 51, and 51 / 255 is 20 %. Adding 127 before the integer division rounds to the
    // nearest value instead of down: 200 over 50 gives (10200 + 10200 + 127) / 255 = 80.
    const auto mix = [](int front, int back) { return (front * 0x33 + back * (255 - 0x33) + 127) / 255; };
    return QColor(mix(full.red(), colors::cardFill.red()), mix(full.green(), colors::cardFill.green()),
                  mix(full.blue(), colors::cardFill.blue()));
}

// Compares channel by channel, alpha left out. The tolerance absorbs the rounding differences
// between the painter's blending and the integer arithmetic of fadedOverCard().
bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// How much of colour a pixel shows over the card's fill (0 to 1); 0 when the pixel is no blend of the two.
double coverage(const QColor &pixel, const QColor &colour)
{
    // The share t is read off the green channel alone, so colour must differ from the card's fill
    // in green or the division has no meaningful result.
    const QColor &back = colors::cardFill;
    const double t = double(pixel.green() - back.green()) / (colour.green() - back.green());
    const auto blend = [t](int front, int behind) { return behind + t * (front - behind); };
    // Red and blue must then lie where the same share t puts them, give or take 6. This rejects a
    // pixel of some other colour whose green happens to fit, such as a grid line or text.
    const bool blended = std::abs(pixel.red() - blend(colour.red(), back.red())) <= 6 &&
                         std::abs(pixel.blue() - blend(colour.blue(), back.blue())) <= 6;
    return blended ? t : 0;
}

// Sends the move straight to the widget, without touching the real cursor. sendEvent() returns
// after the widget has handled it, so a test can read the tooltip on the next line. The position
// is in the widget's own coordinates.
void moveMouse(QWidget *widget, const QPointF &position)
{
    QMouseEvent event(QEvent::MouseMove, position, widget->mapToGlobal(position), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// The text of a PDF as pdftotext reads it, laid out as on the page; nothing when pdftotext is not installed.
std::optional<QString> pdfText(const QString &path)
{
    const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    // No value means that the tool is absent and the caller should skip. A run that fails or takes
    // longer than 20 seconds gives an empty string instead, so the caller's checks on the text
    // fail rather than being skipped.
    if (pdftotext.isEmpty())
        return std::nullopt;
    QProcess process;
    // -layout keeps the cells of a table row on one line, which tableRows() relies on, and the
    // closing - sends the text to standard output instead of a file.
    process.start(pdftotext, {QStringLiteral("-layout"), path, QStringLiteral("-")});
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The lines of the records table, their cells joined by one space: the lines that start with a scan date.
QStringList tableRows(const QString &text)
{
    // A row is a date followed by exactly four further cells, none containing a space. The page
    // heading does not match, and neither does the export date, which has a label before it. The
    // pattern is compiled once and kept.
    static const QRegularExpression row(QStringLiteral(R"(^\s*(\d{4}/\d{2}/\d{2}(?:\s+\S+){4})\s*$)"),
                                        QRegularExpression::MultilineOption);
    QStringList rows;
    for (const QRegularExpressionMatch &match : row.globalMatch(text))
        rows << match.captured(1).split(QRegularExpression(QStringLiteral("\\s+"))).join(QLatin1Char(' '));
    return rows;
}

// Joins text and colour into one string, as in "text #69f0ae", so that a single comparison covers
// the wording, the colour and the order of the tooltip's lines.
QStringList texts(const QList<LineChartCard::TooltipLine> &lines)
{
    QStringList list;
    for (const LineChartCard::TooltipLine &line : lines)
        list << line.text + QLatin1Char(' ') + line.color.name();
    return list;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// test of the same name, which then runs once per row, with init() and cleanup() around every row.
class TestReports final : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first test, so that the widgets are tested under the application's own
    // configuration.
    void initTestCase() { MyApp::configure(*qApp); }

    // A new server for every test and data row keeps the registered answers and the recorded
    // requests of one from showing up in the next. The server must exist before its base URL can
    // be asked for.
    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore(QStringLiteral("member-token"));
    }
    // Reverse order of init(): the URL scope was made from the server's address, so it ends while
    // the server still exists. m_store stays until the next init() replaces it.
    void cleanup()
    {
        m_baseUrl.reset();
        m_server.reset();
    }

    void spinnerThenBothCards()
    {
        // The delay holds the answer back so that the loading state can be observed. The checks
        // before QTRY_VERIFY depend on the answer not having arrived yet.
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords).withDelay(150));
        ReportsWidget page(QStringLiteral("A123456789"));
        page.resize(1000, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(page.isLoading());
        QVERIFY(anySpinnerVisible(&page));
        // Neither card exists while loading, so code that uses riskCard() or chartCard() has to
        // wait for the end of loading first.
        QVERIFY(!page.riskCard() && !page.chartCard());
        QVERIFY(!page.exportAction()->isEnabled());

        QTRY_VERIFY(!page.isLoading());
        QTRY_VERIFY(!anySpinnerVisible(&page));
        // value(0) yields an empty request if none was recorded, so a missing request fails the
        // comparison instead of reading beyond the list.
        QCOMPARE(m_server->requestsTo("/member/RecordsList").value(0).rawQuery, QByteArray("member_id=A123456789"));
        QCOMPARE(page.brainPoints(), kBrain);
        QCOMPARE(page.actualPoints(), kActual);
        QCOMPARE(page.latestRisk(), std::optional<QString>(s("MCI(輕度認知障礙)")));
        QVERIFY(page.riskCard()->isVisible() && page.chartCard()->isVisible());
        // Segments count from 0 in the order CN, MCI, AD, which makes MCI number 1.
        QCOMPARE(page.riskCard()->activeSegment(), 1);
        QVERIFY(page.chartCard()->chart().has_value());
        // The risk card above, a gap of 18, the chart below; both as wide as the page's column.
        QCOMPARE(page.chartCard()->y() - page.riskCard()->geometry().bottom() - 1, 18);
        // Equal widths show that both cards fill the same column; more than 900 of the page's 1000
        // leaves less than 100 for the margins.
        QCOMPARE(page.chartCard()->width(), page.riskCard()->width());
        QVERIFY(page.chartCard()->width() > 900);
        // The chart keeps its 8 : 3 proportion inside the card.
        const QRectF area = page.chartCard()->geometry()->area;
        // Both sides are rounded, since the area is computed in fractions: a width of 800 asks for
        // a height of 300.
        QCOMPARE(qRound(area.height()), qRound(area.width() * 3 / 8));
        QVERIFY(page.chartCard()->chartView()->height() >= area.bottom());
        QVERIFY(page.actions().contains(page.exportAction()));
        QCOMPARE(page.exportAction()->text(), s("匯出報告 (PDF)…"));
        QVERIFY(page.exportAction()->isEnabled());
    }

    // Four ways to end up without a risk text and with fewer than two chart points. The console
    // column holds the exact diagnostics expected; the first two cases are ordinary results and
    // must log nothing.
    void nothingToShowGivesBothMessages_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<bool>("storeFails");
        QTest::addColumn<QStringList>("console");
        QTest::newRow("no records") << Answer::json("[]") << false << QStringList{};
        QTest::newRow("one record: too few for a trend")
            << Answer::json(R"([{"date":"20240110","brain_age":72.5,"actual_age":70,"risk_score":null}])") << false
            << QStringList{};
        QTest::newRow("refused") << Answer::json(R"({"detail":"no"})", 500) << false
                                 << QStringList{s(R"(❌ 成員紀錄列表取得失敗：500 - {"detail":"no"})")};
        QTest::newRow("loading fails") << Answer::json("[]") << true
                                       << QStringList{s("❌ 載入報告資料失敗：fake credential store failed")};
    }
    void nothingToShowGivesBothMessages()
    {
        QFETCH(Answer, answer);
        QFETCH(bool, storeFails);
        QFETCH(QStringList, console);
        // The failure has to be set before the page is built, because loading starts with its
        // construction. In this row the registered answer is not what decides the outcome.
        if (storeFails)
            m_store->loadFailure = FakeTokenStoreState::Failure::Error;
        m_server->on("POST", "/member/RecordsList", answer);
        // Starts capturing before the page exists, so lines logged early in loading are included.
        // The whole list is compared below, so an additional line fails the test too.
        const DiagnosticsCapture capture;

        ReportsWidget page(QStringLiteral("A1"));
        page.resize(1000, 800);
        page.show();
        QTRY_VERIFY(!page.isLoading());
        QCOMPARE(capture.lines(), console);
        QCOMPARE(page.riskCard()->message(), s("未參與過認知測驗，無法提供 AI 評估結果。"));
        // -1 stands for no segment. Here it comes with a message, whereas a risk text that is
        // present but unknown gives -1 and no message, as riskSegmentInFullColour() checks.
        QCOMPARE(page.riskCard()->activeSegment(), -1);
        QCOMPARE(page.chartCard()->message(), s("影像紀錄小於 2 次，無法繪製趨勢圖。"));
        // Without a trend there is no geometry either, so callers must test the optional before
        // using it.
        QVERIFY(!page.chartCard()->geometry());
    }

    // The card matches the complete risk text: leaving out the abbreviation or adding one trailing
    // space already gives -1. Such a text is not trimmed or matched in part.
    void riskSegmentInFullColour_data()
    {
        QTest::addColumn<QString>("risk");
        QTest::addColumn<int>("active");
        QTest::newRow("normal") << s("CN(正常認知)") << 0;
        QTest::newRow("mild impairment") << s("MCI(輕度認知障礙)") << 1;
        QTest::newRow("Alzheimer's") << s("AD(阿茲海默症)") << 2;
        QTest::newRow("without the abbreviation") << s("正常認知") << -1;
        QTest::newRow("with an extra space") << s("CN(正常認知) ") << -1;
        QTest::newRow("empty text") << QString() << -1;
    }
    void riskSegmentInFullColour()
    {
        QFETCH(QString, risk);
        QFETCH(int, active);
        // Green, yellow and red at full strength, indexed by segment.
        const QList<QColor> full{QColor(0x4C, 0xAF, 0x50), QColor(0xFF, 0xEB, 0x3B), QColor(0xF4, 0x43, 0x36)};

        RiskScoreCard card(risk);
        card.resize(900, card.sizeHint().height());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QCOMPARE(card.activeSegment(), active);
        // An unknown risk text still shows the scale, with all its bars faded, and not the message
        // for a missing assessment.
        QVERIFY(card.message().isEmpty());
        const QImage picture = card.grab().toImage();
        for (int segment = 0; segment < RiskScoreCard::kSegmentCount; ++segment) {
            const QRectF bar = card.barRect(segment);
            QCOMPARE(bar.height(), 16.0);
            const QColor sampled = picture.pixelColor(bar.center().toPoint());
            // When active is -1 it equals no segment, so all three bars are expected faded. For
            // MCI the middle bar is full yellow and the outer two are 20 % blends.
            const QColor expected = segment == active ? full.at(segment) : fadedOverCard(full.at(segment));
            QVERIFY2(
                near(sampled, expected),
                qPrintable(
                    QStringLiteral("segment %1: %2, expected %3").arg(segment).arg(sampled.name(), expected.name())));
        }
        // Three equal thirds with 30 on either side of the row.
        QCOMPARE(card.barRect(1).left(), card.barRect(0).right());
        QCOMPARE(card.barRect(0).width(), card.barRect(2).width());
    }

    void chartLinesAndDots()
    {
        LineChartCard card(kBrain, kActual);
        card.resize(900, card.heightForWidth(900));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // The geometry is in the chart view's coordinates, not the card's, so the picture is taken
        // of the view and dots can be looked up in it directly.
        QWidget *view = card.chartView();
        const logic::ChartGeometry &geometry = card.geometry().value();
        const QImage picture = view->grab().toImage();

        // The earlier dots, where the scales put them: x at day 129 of 2192, y at the bottom (65) for the actual
        // age and at 67.2 for the brain age.
        const QPointF actualDot = geometry.actualDots.at(0);
        // The time axis runs from 1 January 2019 to 1 January 2025: six years of 365 days plus two
        // leap days are 2192, and 10 May is 120 + 9 = 129 days in.
        QCOMPARE(actualDot,
                 QPointF(geometry.plot.left() + 129.0 / 2192 * geometry.plot.width(), geometry.plot.bottom()));
        // The bottom stands for 65 and the plot spans 10 years of age, so 67.2 lies (67.2 - 65) /
        // 10 = 0.22 of the height above it.
        QCOMPARE(geometry.brainDots.at(0).y(), geometry.plot.bottom() - 0.22 * geometry.plot.height());
        // This dot is centred on the plot's bottom edge; the sample is taken two pixels further
        // up, still inside the dot.
        QCOMPARE(picture.pixelColor((actualDot + QPointF(0, -2)).toPoint()), LineChartCard::kActualColor);
        QCOMPARE(picture.pixelColor(geometry.brainDots.at(0).toPoint()), LineChartCard::kBrainColor);
        // Halfway along each line, in its column: the line's colour, antialiased over the card's fill by at least
        // half where the 1.5-wide line covers a pixel best.
        for (const logic::ChartSeries series : {logic::ChartSeries::Actual, logic::ChartSeries::Brain}) {
            const QList<QPointF> &dots = geometry.dots(series);
            const QPoint middle = ((dots.at(0) + dots.at(1)) / 2).toPoint();
            const QColor colour =
                series == logic::ChartSeries::Actual ? LineChartCard::kActualColor : LineChartCard::kBrainColor;
            // Rounding the midpoint to whole pixels can miss a thin slanted line by a little. Five
            // pixels of the column are tried, from 2 above to 2 below, and the best coverage
            // counts.
            double best = 0;
            for (int dy = -2; dy <= 2; ++dy)
                best = std::max(best, coverage(picture.pixelColor(middle + QPoint(0, dy)), colour));
            QVERIFY2(best >= 0.5, qPrintable(QString::number(best)));
        }
    }

    // At a device pixel ratio of 2 the one-pixel border stays two device pixels wide, with nothing smeared beside.
    void crispAtPixelRatioTwo()
    {
        LineChartCard card(kBrain, kActual);
        card.resize(900, card.heightForWidth(900));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // Twice the pixels with a device pixel ratio of 2: the painter keeps working in the card's
        // logical coordinates, while pixelColor() below takes device pixels.
        QImage image(card.size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        // Black is neither the card's fill nor the border colour, so an area that paintCard() left
        // unpainted cannot pass for either.
        image.fill(Qt::black);
        QPainter painter(&image);
        card.paintCard(painter, QRectF(QPointF(0, 0), card.size()));
        painter.end();

        // paintCard() draws the whole card, so the view's offset within it is added to positions
        // taken from the geometry.
        const QPoint inView = card.chartView()->mapTo(&card, QPoint(0, 0));
        const logic::ChartGeometry &geometry = card.geometry().value();
        // Logical positions are doubled to get device pixels. The row lies 3 below the plot's
        // middle, which is where 70 falls on a scale from 65 to 75.
        const int row = static_cast<int>((inView.y() + geometry.plot.center().y() + 3) * 2);
        const int column = static_cast<int>((inView.x() + geometry.plot.left()) * 2);
        const QColor border(0x9E, 0x9E, 0x9E);
        // The border fills exactly two device columns, and the columns just outside are pure fill.
        // A line placed half a device pixel off would blend into its neighbours and fail here.
        QCOMPARE(image.pixelColor(column, row), border);
        QCOMPARE(image.pixelColor(column + 1, row), border);
        QCOMPARE(image.pixelColor(column - 1, row), colors::cardFill);
        QCOMPARE(image.pixelColor(column + 2, row), colors::cardFill);
    }

    void hoverShowsTooltipLines()
    {
        LineChartCard card(kBrain, kActual);
        card.resize(900, card.heightForWidth(900));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QWidget *view = card.chartView();
        const QPointF later = card.geometry()->actualDots.at(1);

        // 10 to the side and 40 above the dot still counts as hovering, while 11 to the side at
        // the dot's own height does not: the horizontal distance decides here, with a reach of 10.
        moveMouse(view, later + QPointF(10, -40));
        QCOMPARE(texts(card.tooltipLines()),
                 (QStringList{s("實際年齡 : 70 歲 #69f0ae"), s("腦部年齡 : 74 歲 #ff9800")}));
        // The picture must be taken now, because the next move takes the tooltip away again.
        const QImage picture = view->grab().toImage();
        // The tooltip box is painted above the higher point.
        QCOMPARE(picture.pixelColor((card.geometry()->brainDots.at(1) + QPointF(0, -20)).toPoint()),
                 QColor(0x37, 0x47, 0x4F));

        moveMouse(view, later + QPointF(11, 0));
        QVERIFY(card.tooltipLines().isEmpty());
        // Ages are shown in whole years, so 67.2 reads 67 here and 73.9 read 74 above. The actual
        // age comes first, although its dot is the lower one.
        moveMouse(view, card.geometry()->actualDots.at(0));
        QCOMPARE(texts(card.tooltipLines()),
                 (QStringList{s("實際年齡 : 65 歲 #69f0ae"), s("腦部年齡 : 67 歲 #ff9800")}));
    }

    void leavingThePageAndComingBackReloads()
    {
        m_server->on("POST", "/member/Info", Answer::json(kMember));
        // The delay leaves time to see the page load. The same path is registered again further
        // down, and the new answer then takes the place of this one.
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords).withDelay(100));
        MemberScreen screen(QStringLiteral("A123456789"));
        screen.resize(1600, 900);
        screen.show();
        auto *first = qobject_cast<ReportsWidget *>(screen.frame()->page());
        QVERIFY(first);
        QTRY_VERIFY(!first->isLoading());
        QCOMPARE(first->riskCard()->activeSegment(), 1);

        // The server has a newer assessment by the time the page is shown again.
        m_server->on("POST", "/member/RecordsList",
                     Answer::json(R"json([{"date":"20240302","brain_age":73.9,"risk_score":"AD(阿茲海默症)"}])json")
                         .withDelay(100));
        // Menu entry 0 is the reports page and 1 is another one. After leaving, first is compared
        // by address and no longer dereferenced, since the old page need not exist any more.
        screen.onMenuTap(1);
        QVERIFY(screen.frame()->page() != first);
        screen.onMenuTap(0);
        auto *second = qobject_cast<ReportsWidget *>(screen.frame()->page());
        // A page that is loading again, with its spinner, shows that the records were not kept
        // from the first visit. The changed risk text then moves the active segment from 1 to 2.
        QVERIFY(second && second->isLoading());
        QVERIFY(anySpinnerVisible(second));
        QTRY_VERIFY(!second->isLoading());
        QCOMPARE(second->riskCard()->activeSegment(), 2);
    }

    void lateAnswerAfterLeavingChangesNothing()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords).withDelay(200));
        const DiagnosticsCapture capture;
        auto *page = new ReportsWidget(QStringLiteral("A1"));
        const QPointer<ReportsWidget> guard(page);
        // Waits until the request has reached the server, so that the page is deleted with its
        // answer pending and not before it asked.
        QVERIFY(m_server->waitForRequests(1));
        delete page; // the page is left while its records are on the way
        // Runs the event loop for 500 ms, longer than the answer is held back, so a late answer
        // has its chance to do harm. Nothing may be logged.
        QTest::qWait(500);
        QVERIFY(guard.isNull());
        QCOMPARE(capture.lines(), QStringList{});
    }

    void exportWritesOnePagePdf()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        // The export needs the member's details as well, for the name and birth date in the
        // report's heading, so both paths are registered.
        m_server->on("POST", "/member/Info", Answer::json(kMember));
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("report.pdf"));
        ScriptedFileDialogs dialogs;
        // The reply is queued before the export runs. The page gets these dialogs through its
        // constructor, so no real dialog opens and waits for a user.
        dialogs.answer(path);
        ReportsWidget page(QStringLiteral("A123456789"), dialogs.dialogs());
        page.resize(1000, 800);
        page.show();
        QTRY_VERIFY(!page.isLoading());

        QVERIFY(!outcomeOf(page.exportReport()).threw());
        QCOMPARE(dialogs.questions().size(), 1);
        QVERIFY(dialogs.questions().first().save);
        QVERIFY(dialogs.questions().first().suggestedName.endsWith(QStringLiteral(".pdf")));
        QCOMPARE(dialogs.questions().first().filter, s("PDF (*.pdf)"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The signature at the start and the end marker show a completely written file. These
        // checks come before the text is read, so they also hold on machines without pdftotext.
        QVERIFY(bytes.startsWith("%PDF-"));
        QVERIFY(bytes.trimmed().endsWith("%%EOF"));

        const std::optional<QString> text = pdfText(path);
        if (!text)
            QSKIP("pdftotext (poppler-utils) is not installed: the PDF's text was not read");
        // The characters drawn, as drawn: no radical stands in for an ideograph of the same look.
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
        for (const QString &expected :
             {s("腦部分析報告"), s("腦齡變化趨勢"), s("王小明"), s("身分證字號：A123456789"), s("出生日期：1958/03/12"),
              s("阿茲海默症評估"), s("輕度認知障礙"), s("匯出日期：") + today, s("影像紀錄")})
            QVERIFY2(text->contains(expected), qPrintable(expected + QStringLiteral(" not in:\n") + *text));
        // The table: its headings and one row per record, in the server's order, with every value.
        QVERIFY(text->contains(QRegularExpression(s("拍攝日期\\s+MMSE\\s+實際年齡\\s+腦部年齡\\s+阿茲海默症評估"))));
        // The cells follow the headings: date, MMSE, actual age, brain age, risk. The second
        // record's risk is null and is printed as two dashes, which also keeps the row at the five
        // cells tableRows() looks for.
        const QStringList rows = tableRows(*text);
        QCOMPARE(rows, (QStringList{s("2019/05/10 27 65 67.2 MCI(輕度認知障礙)"), s("2024/03/02 26 70 73.9 --")}));
        // pdftotext ends each page with a form feed, so their count is the number of pages.
        QCOMPARE(text->count(QLatin1Char('\f')), 1); // one page
    }

    // A table longer than the first page goes on over the next, with its headings again; no row is lost.
    void longTableContinuesOnNextPage()
    {
        QStringList objects;
        for (int i = 0; i < 45; ++i) {
            // One scan a month from January 2010: i = 44 gives 2010 + 3 and month 9, so 15
            // September 2013, with ages 82 and 80 and a score of 15. All dates differ, so a lost
            // or repeated row shows up.
            const QDate scan(2010 + i / 12, i % 12 + 1, 15);
            objects << QStringLiteral(R"json({"date":"%1","brain_age":%2,"actual_age":%3,"MMSE_score":"%4",)json"
                                      R"json("risk_score":"CN(正常認知)"})json")
                           .arg(scan.toString(QStringLiteral("yyyyMMdd")))
                           .arg(60 + i * 0.5)
                           .arg(58 + i / 2)
                           .arg(i % 30 + 1);
        }
        const QByteArray records = (QLatin1Char('[') + objects.join(QLatin1Char(',')) + QLatin1Char(']')).toUtf8();
        m_server->on("POST", "/member/RecordsList", Answer::json(records));
        // 民 shares its glyph with the radical ⺠ (U+2EA0), which has no decomposition to tell them apart.
        m_server->on(
            "POST", "/member/Info",
            Answer::json(R"({"id":"A123456789","sex":"女","name":"陳民","birthdate":"19600101","record_count":45})"));
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("long.pdf"));
        ScriptedFileDialogs dialogs;
        dialogs.answer(path);
        ReportsWidget page(QStringLiteral("A123456789"), dialogs.dialogs());
        QTRY_VERIFY(!page.isLoading());
        // Makes sure that all 45 records arrived, since the expected rows are built from
        // page.records() and would otherwise shrink along with them.
        QCOMPARE(page.records().size(), 45);
        QVERIFY(!outcomeOf(page.exportReport()).threw());

        const std::optional<QString> text = pdfText(path);
        if (!text)
            QSKIP("pdftotext (poppler-utils) is not installed: the PDF's text was not read");
        QVERIFY2(text->contains(s("姓名：陳民")), qPrintable(*text));
        // The form feed after the last page would leave an empty part at the end, which is dropped
        // so that the parts are the pages.
        const QStringList pages = text->split(QLatin1Char('\f'), Qt::SkipEmptyParts);
        QVERIFY2(pages.size() >= 2, qPrintable(QString::number(pages.size())));
        QStringList expected;
        for (const RecordModel &record : page.records())
            expected << QStringList{record.year + QLatin1Char('/') + record.month + QLatin1Char('/') + record.day,
                                    record.mmseScore, record.actualAge, record.brainAge, record.riskScore}
                            .join(QLatin1Char(' '));
        // Compares the whole list, so a row that is missing, doubled at the page break or out of
        // order fails.
        QCOMPARE(tableRows(*text), expected);
        for (const QString &continued : pages.mid(1))
            QVERIFY(continued.contains(s("拍攝日期")));
    }

    // Paper gets the light look: a white page with dark text and lines, where the screen has dark cards. The
    // risk scale still tells the category apart in grey: the chosen bar dark, the others pale.
    void pdfIsLightAndScaleReadsInGrey()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        m_server->on("POST", "/member/Info", Answer::json(kMember));
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("report.pdf"));
        ScriptedFileDialogs dialogs;
        dialogs.answer(path);
        ReportsWidget page(QStringLiteral("A123456789"), dialogs.dialogs());
        QTRY_VERIFY(!page.isLoading());
        QVERIFY(!outcomeOf(page.exportReport()).threw());

        const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
        if (pdftoppm.isEmpty())
            QSKIP("pdftoppm (poppler-utils) is not installed: the page was not rendered");
        QProcess process;
        // -singlefile writes the first page to exactly page.png, without a page number in the
        // name. At 40 dots per inch the image is small, which is enough for counting light and
        // dark pixels.
        process.start(pdftoppm, {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("40"),
                                 QStringLiteral("-singlefile"), path, folder.filePath(QStringLiteral("page"))});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
        const QImage rendered(folder.filePath(QStringLiteral("page.png")));
        QVERIFY(!rendered.isNull());
        qint64 light = 0;
        qint64 dark = 0;
        for (int y = 0; y < rendered.height(); ++y)
            for (int x = 0; x < rendered.width(); ++x) {
                const int grey = qGray(rendered.pixel(x, y));
                light += grey >= 235;
                dark += grey < 80;
            }
        // Widened before multiplying, so the pixel count is computed in 64 bits. Of 100000 pixels,
        // more than 90000 must be light and fewer than 2000 dark, but not zero.
        const qint64 all = qint64(rendered.width()) * rendered.height();
        QVERIFY2(light > all * 9 / 10, qPrintable(QStringLiteral("%1 of %2 light").arg(light).arg(all)));
        QVERIFY(dark > 0);        // there is dark text
        QVERIFY(dark < all / 50); // but no dark card

        for (int active = 0; active < RiskScoreCard::kSegmentCount; ++active) {
            RiskScoreCard card(std::optional<QString>(
                QStringList{s("CN(正常認知)"), s("MCI(輕度認知障礙)"), s("AD(阿茲海默症)")}.at(active)));
            // The height is asked for at the same width of 700 that is painted below, so barRect()
            // of the shown widget also fits the separate image.
            const int height = card.cardHeight(700);
            card.resize(700, height); // the same layout on screen tells where the bars are
            card.show();
            QVERIFY(QTest::qWaitForWindowExposed(&card));
            QImage image(700, height, QImage::Format_RGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            // The print palette is passed explicitly; calls without that argument, as in
            // crispAtPixelRatioTwo(), paint the card with its dark fill.
            card.paintCard(painter, QRectF(0, 0, 700, height), cardpaint::printPalette());
            painter.end();
            for (int segment = 0; segment < RiskScoreCard::kSegmentCount; ++segment) {
                // Below 190 for the chosen bar and above 210 for the others leaves a clear gap
                // between them. The screen's full yellow would not do: qGray() makes (11 * 255 +
                // 16 * 235 + 5 * 59) / 32 = 214 of it.
                const int grey = qGray(image.pixel(card.barRect(segment).center().toPoint()));
                if (segment == active)
                    QVERIFY2(grey < 190, qPrintable(QStringLiteral("%1: %2").arg(segment).arg(grey)));
                else
                    QVERIFY2(grey > 210, qPrintable(QStringLiteral("%1: %2").arg(segment).arg(grey)));
            }
        }
    }

    // Besides the context menu, the export is one key press or one click away.
    void shortcutAndButtonExport_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("shortcut") << s("shortcut");
        QTest::newRow("button clicked") << s("click");
        QTest::newRow("button by keyboard") << s("space");
    }
    void shortcutAndButtonExport()
    {
        QFETCH(QString, how);
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        m_server->on("POST", "/member/Info", Answer::json(kMember));
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("report.pdf"));
        ScriptedFileDialogs dialogs;
        dialogs.answer(path);
        ReportsWidget page(QStringLiteral("A123456789"), dialogs.dialogs());
        page.resize(1000, 800);
        page.show();
        // Key presses reach the shortcut and the focused button only in an active window, so the
        // test waits for activation before it goes on.
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        QTRY_VERIFY(!page.isLoading());
        QCOMPARE(page.exportAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_P));
        QVERIFY(page.exportAction()->isShortcutVisibleInContextMenu());
        QToolButton *button = page.exportButton();
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->accessibleName(), s("匯出報告 (PDF)"));
        // Above the cards, at the right edge of the column.
        const QPoint buttonAt = button->mapTo(&page, QPoint(0, 0));
        // Button and card may have different parents, so both are mapped to the page before their
        // positions are compared.
        QVERIFY(buttonAt.y() + button->height() <= page.riskCard()->mapTo(&page, QPoint(0, 0)).y());
        QVERIFY(buttonAt.x() + button->width() >=
                page.riskCard()->mapTo(&page, QPoint(page.riskCard()->width(), 0)).x() - 1);

        if (how == QLatin1String("shortcut")) {
            QTest::keyClick(&page, Qt::Key_P, Qt::ControlModifier);
        } else if (how == QLatin1String("click")) {
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            // Space presses a button only while it has the keyboard focus, so the focus is set
            // first.
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, Qt::Key_Space);
        }
        // A click or key press merely starts the export, so the results are polled for. One
        // question and one request for the member's details mean that one trigger started one
        // export.
        QTRY_COMPARE(dialogs.questions().size(), 1);
        QTRY_VERIFY(QFile::exists(path));
        QTRY_COMPARE(m_server->requestsTo("/member/Info").size(), 1);
    }

    // The code points a reader gets for glyphs the font shares between a radical and an ideograph: the
    // ideograph, wherever the map can be rewritten in place.
    void toUnicodeMapNamesIdeographs_data()
    {
        QTest::addColumn<QByteArray>("map");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("changed");
        QTest::newRow("one glyph") << QByteArray("1 beginbfrange\n<0003> <0003> <2F9D>\nendbfrange")
                                   << QByteArray("1 beginbfrange\n<0003> <0003> <8EAB>\nendbfrange") << 1;
        QTest::newRow("list of glyphs")
            << QByteArray("1 beginbfrange\n<0004> <0006> [<2F47> <0041> <2F29> ]\nendbfrange")
            << QByteArray("1 beginbfrange\n<0004> <0006> [<65E5> <0041> <5C0F> ]\nendbfrange") << 2;
        QTest::newRow("single characters") << QByteArray("2 beginbfchar\n<0007> <2F94>\n<0008> <8A00>\nendbfchar")
                                           << QByteArray("2 beginbfchar\n<0007> <8A00>\n<0008> <8A00>\nendbfchar") << 1;
        // 0010 to 0019 are ten glyphs mapped to consecutive code points from 2F00. The matching
        // ideographs are not consecutive (4E00 is followed by 4E28), so a single start value
        // cannot name them and the run is left alone.
        QTest::newRow("a run of radicals stays") << QByteArray("1 beginbfrange\n<0010> <0019> <2F00>\nendbfrange")
                                                 << QByteArray("1 beginbfrange\n<0010> <0019> <2F00>\nendbfrange") << 0;
        QTest::newRow("outside a map") << QByteArray("stream <2F9D> endstream") << QByteArray("stream <2F9D> endstream")
                                       << 0;
    }
    void toUnicodeMapNamesIdeographs()
    {
        QFETCH(QByteArray, map);
        QFETCH(QByteArray, expected);
        QFETCH(int, changed);
        // Rows with a map are wrapped in begincmap and endcmap, which mark where replacing is
        // allowed. The last row has no map and is passed on bare, so its 2F9D must survive.
        const bool inMap = map.contains("begin");
        QByteArray pdf = inMap ? "stream\nbegincmap\n" + map + "\nendcmap\nendstream" : map;
        // restoreCodePoints() edits pdf in place and returns the number of replacements, so the
        // bytes are compared after the call.
        QCOMPARE(logic::restoreCodePoints(pdf, logic::radicalAliases()), changed);
        QCOMPARE(pdf, inMap ? "stream\nbegincmap\n" + expected + "\nendcmap\nendstream" : expected);
    }

    void cancelledExportWritesNothing()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        QTemporaryDir folder;
        ScriptedFileDialogs dialogs;
        dialogs.cancel();
        ReportsWidget page(QStringLiteral("A123456789"), dialogs.dialogs());
        QTRY_VERIFY(!page.isLoading());
        // Cancelling is an ordinary outcome and not an error, so the export must not throw.
        QVERIFY(!outcomeOf(page.exportReport()).threw());
        QCOMPARE(dialogs.questions().size(), 1);
        QVERIFY(QDir(folder.path()).isEmpty());
        // The member's details are requested only once a path has been chosen, so a cancelled
        // export causes no request.
        QVERIFY(m_server->requestsTo("/member/Info").isEmpty());
    }

private:
    // Declared in the order they are set up: members are destroyed in reverse, so here too the URL
    // scope would go before the server it was made from.
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    // Shared state of the installed fake store. A test changes it through this pointer to make
    // loading fail.
    std::shared_ptr<FakeTokenStoreState> m_store;
};

// Supplies main() with the application object and runs the tests. The class with Q_OBJECT is
// defined in this source file, so the generated moc code has to be included after it.
QTEST_MAIN(TestReports)
#include "test_reports.moc"
