/*
 * Runs ApiService's record list, upload, AI and slice operations against a scripted HTTP server
 * and checks what was sent, what came back and what was printed. Before each data row, init()
 * starts a new server, points the base URL at it and installs the token "tok-123". A test then
 * scripts answers by path, starts a DiagnosticsCapture and calls the service, so scripting has to
 * come before the call. Tests common to several operations pick one by Op and go through run(),
 * which reduces the different return types to one Run; tests that vary the arguments call
 * ApiService directly. The upload source files are written once and shared by the whole run.
 */
#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

using namespace testsupport;
using Failure = FakeTokenStoreState::Failure;

namespace {

// The four operations that share the token check, the refusal lines and the outer error handling.
enum class Op { RecordList, Upload, Ai, Slice };

// Also spelled out inside the paths of pathOf() and in many expected targets, so a new value has
// to be changed there too.
const QString kMemberId = QStringLiteral("A123456789");
constexpr int kRecordNumber = 3;

// Paths under which answers are scripted. They carry no query, although three of the four
// operations send one: the record list is scripted as /member/RecordsList and requested with
// ?member_id=A123456789 behind it.
QByteArray pathOf(Op op)
{
    switch (op) {
    case Op::RecordList:
        return "/member/RecordsList";
    case Op::Upload:
        return "/ai/upload/Record";
    case Op::Ai:
        return "/ai/A123456789";
    case Op::Slice:
        return "/ai/restore/A123456789";
    }
    // Not reached for the four enumerators, since each case returns.
    return {};
}

// A body each operation would take as success under status 200.
QByteArray successBodyOf(Op op)
{
    switch (op) {
    case Op::RecordList:
        // The list must have an element: run() counts an empty list as not answered, so "[]" here
        // could not be told from a failure.
        return "[{\"date\": \"20240501\", \"brain_age\": 70}]";
    case Op::Ai:
        return "{\"brainAge\": 70, \"riskScore\": null}";
    case Op::Upload:
    case Op::Slice:
        return "ok";
    }
    return {};
}

// How an operation ended: what it threw, or whether it answered something other than its neutral value
// (records, true, an object).
struct Run {
    // When set, error holds the text and answered stays false; otherwise error is empty.
    bool threw = false;
    QString error;
    bool answered = false;
};

// The value is looked at only once threw() has been ruled out, because an operation that threw
// returned nothing to hand to isAnswer.
template<typename T, typename IsAnswer>
Run summarise(const Outcome<T> &outcome, IsAnswer isAnswer)
{
    if (outcome.threw())
        return {true, outcome.error, false};
    return {false, QString(), isAnswer(*outcome.value)};
}

// Calls the operation with fixed arguments: kMemberId, record 3, and for the upload the date
// 20240501 without a score. uploadFile matters to the upload alone. Tests that need another id,
// score or record number have to call ApiService themselves.
Run run(Op op, const QString &uploadFile)
{
    switch (op) {
    case Op::RecordList:
        return summarise(outcomeOf(ApiService::getMemberRecordList(kMemberId)),
                         [](const QList<RecordModel> &records) { return !records.isEmpty(); });
    case Op::Upload:
        return summarise(
            outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, std::nullopt, uploadFile)),
            [](bool ok) { return ok; });
    case Op::Ai:
        // Any reply object counts, even an empty one, since only its presence is asked for.
        return summarise(outcomeOf(ApiService::runAiPrediction(kMemberId, kRecordNumber)),
                         [](const std::optional<nlohmann::ordered_json> &reply) { return reply.has_value(); });
    case Op::Slice:
        return summarise(outcomeOf(ApiService::sliceAndStoreMRI(kMemberId, kRecordNumber)), [](bool ok) { return ok; });
    }
    return {};
}

// The fields of an application/x-www-form-urlencoded body as (name, decoded value), in the order sent.
QList<QPair<QString, QString>> formFields(const QByteArray &body)
{
    // Plus signs become spaces before the percent sequences are decoded. The other way round, an
    // encoded plus would be lost: "b%2Bc+d" has to give "b+c d", not "b c d". The text is taken by
    // value because replace() changes it in place.
    const auto decode = [](QByteArray text) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text.replace('+', ' ')));
    };
    QList<QPair<QString, QString>> fields;
    // Splitting comes before decoding, so an encoded & (%26) inside a value does not start a new
    // field.
    for (const QByteArray &field : body.split('&')) {
        const qsizetype eq = field.indexOf('=');
        // Only the first = separates name and value; a later one stays part of the value.
        fields.append({decode(field.left(eq)), eq < 0 ? QString() : decode(field.mid(eq + 1))});
    }
    return fields;
}

bool isAscii(const QByteArray &bytes)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast. An empty array counts as ASCII.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

// Lets both types be columns of the data tables, which keep their cells as meta types. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(testsupport::Answer)

class TestApiRecords final : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests; if a check fails here, Qt Test runs none of them. The repeated
    // block is built with its length of 16 because a plain C string would end at the zero byte.
    // The number appended after each block makes the repetitions differ, so a lost or swapped
    // chunk changes the content. The loop stops at the first size of at least 716800 bytes.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Bytes that would confuse a multipart body if they were not sent verbatim, and more than one read chunk.
        for (int i = 0; m_fileBytes.size() < 700 * 1024; ++i)
            m_fileBytes += QByteArray("\r\n--boundary\r\n\0\xff", 16) + QByteArray::number(i);
        // The space in the folder name and the non-ASCII second file name are deliberate input for
        // the upload tests.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("sub dir")));
        m_file = m_dir.filePath(QStringLiteral("sub dir/scan.nii"));
        // Both files get the same bytes, so a test can compare with m_fileBytes whichever name it
        // uploads.
        for (const QString &path : {m_file, m_dir.filePath(QStringLiteral("腦部 掃描.nii.gz"))}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // A short write would otherwise go unnoticed until an upload comparison fails.
            QCOMPARE(file.write(m_fileBytes), m_fileBytes.size());
        }
    }
    // Runs before every row of every test, so scripted answers and request counts start afresh.
    // The server comes first because the base URL is taken from it. A test that needs another
    // token installs a second store over this one.
    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore(QStringLiteral("tok-123"));
    }
    // Undoes init() in reverse: the base URL scope refers to the server's address, so it ends
    // before the server does. The store is simply replaced by the next init().
    void cleanup()
    {
        m_baseUrl.reset();
        m_server.reset();
    }

    // ---- shared by the four operations ------------------------------------------------------------------------

    void withoutTokenNothingIsSent_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<bool>("emptyToken");
        QTest::addColumn<QString>("line");

        // The record list names a different token in its message than the three other operations
        // do.
        const QString member = QStringLiteral("❌ Token 不存在，請重新登入");
        const QString manager = QStringLiteral("❌ Manager Token 不存在，請重新登入");
        const QList<std::tuple<const char *, Op, QString>> ops = {{"record list", Op::RecordList, member},
                                                                  {"upload", Op::Upload, manager},
                                                                  {"AI", Op::Ai, manager},
                                                                  {"slice", Op::Slice, manager}};
        // Two rows for each operation, eight in total; a missing token and an empty one must lead
        // to the same line.
        for (const auto &[name, op, line] : ops) {
            QTest::addRow("%s, none stored", name) << op << false << line;
            QTest::addRow("%s, empty", name) << op << true << line;
        }
    }
    void withoutTokenNothingIsSent()
    {
        QFETCH(Op, op);
        QFETCH(bool, emptyToken);
        QFETCH(QString, line);
        // Replaces the store from init() before the operation reads it.
        m_store = installFakeTokenStore(emptyToken ? std::optional<QString>(QStringLiteral("")) : std::nullopt);
        // Every path gets a success answer, so an operation that skipped the token check would
        // count as answered and fail the test, even if it went to another operation's path.
        for (const Op each : {Op::RecordList, Op::Upload, Op::Ai, Op::Slice})
            m_server->on("POST", pathOf(each), Answer::json(successBodyOf(each)));
        DiagnosticsCapture console;

        const Run result = run(op, m_file);

        QVERIFY2(!result.threw, qPrintable(result.error));
        QVERIFY(!result.answered);
        // The whole output is compared, so an extra line fails as well as a wrong one.
        QCOMPARE(console.lines(), QStringList{line});
        QTest::qWait(50); // a request sent anyway would arrive meanwhile
        QCOMPARE(m_server->requestCount(), 0);
    }

    // The token is checked before the file is touched: a vanished file without a token is just "sign in again".
    void uploadWithoutTokenDoesNotOpenTheFile()
    {
        // Installed without a token, in place of the one from init().
        m_store = installFakeTokenStore();
        DiagnosticsCapture console;
        // No file of this name is ever created. With a token the same name makes the upload throw,
        // as uploadOfAnUnopenableFileThrowsBeforeSending() shows, so a quiet return here proves
        // the order of the two checks.
        const Run result = run(Op::Upload, m_dir.filePath(QStringLiteral("gone.nii.gz")));
        QVERIFY2(!result.threw, qPrintable(result.error));
        QVERIFY(!result.answered);
        QCOMPARE(console.lines(), QStringList{QStringLiteral("❌ Manager Token 不存在，請重新登入")});
    }

    void refusalIsReportedWithStatusAndBody_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("line");

        // The body is read as UTF-8 whatever the answer declares.
        const Answer refused = Answer::text("權杖無效", 401, "text/plain; charset=iso-8859-1");
        const QList<std::tuple<const char *, Op, QString>> ops = {
            {"record list", Op::RecordList, QStringLiteral("❌ 成員紀錄列表取得失敗：")},
            {"upload", Op::Upload, QStringLiteral("❌ 上傳失敗：")},
            {"AI", Op::Ai, QStringLiteral("❌ AI 預測失敗：")},
            {"slice", Op::Slice, QStringLiteral("❌ 切片失敗：")}};
        // Four rows for each operation. The expected line is the operation's prefix, the status, "
        // - " and the body.
        for (const auto &[name, op, prefix] : ops) {
            QTest::addRow("%s, 401", name) << op << refused << prefix + QStringLiteral("401 - 權杖無效");
            // Without a body the line still ends in the separator: "500 - ".
            QTest::addRow("%s, 500 without body", name)
                << op << Answer::status_(500) << prefix + QStringLiteral("500 - ");
            // Only 200 is success, even with a body that would do.
            QTest::addRow("%s, 201", name) << op << Answer::json(successBodyOf(op), 201)
                                           << prefix + QStringLiteral("201 - ") + QString::fromUtf8(successBodyOf(op));
            QTest::addRow("%s, 204", name) << op << Answer::status_(204) << prefix + QStringLiteral("204 - ");
        }
    }
    void refusalIsReportedWithStatusAndBody()
    {
        QFETCH(Op, op);
        QFETCH(Answer, answer);
        QFETCH(QString, line);
        m_server->on("POST", pathOf(op), answer);
        DiagnosticsCapture console;

        const Run result = run(op, m_file);

        QVERIFY2(!result.threw, qPrintable(result.error));
        QVERIFY(!result.answered);
        QCOMPARE(console.lines(), QStringList{line});
        // Exactly one request: a refusal must not be sent again.
        QCOMPARE(m_server->requestCount(), 1);
    }

    void transportFailureIsReported_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<int>("fault"); // 0 reset, 1 truncated answer, 2 nothing listening, 3 no scheme
        QTest::addColumn<QString>("prefix");

        const QList<std::tuple<const char *, Op, QString>> ops = {
            {"record list", Op::RecordList, QStringLiteral("❌ 發生例外：")},
            {"upload", Op::Upload, QStringLiteral("❌ 上傳時發生例外：")},
            {"AI", Op::Ai, QStringLiteral("❌ 發生例外：")},
            {"slice", Op::Slice, QStringLiteral("❌ 切片時發生例外：")}};
        // Each operation meets each of the four faults, sixteen rows in all. The texts after the
        // prefix come from Qt, so the table fixes only the prefix.
        for (const auto &[name, op, prefix] : ops) {
            QTest::addRow("%s, reset", name) << op << 0 << prefix;
            QTest::addRow("%s, truncated", name) << op << 1 << prefix;
            QTest::addRow("%s, refused connection", name) << op << 2 << prefix;
            QTest::addRow("%s, base URL without a scheme", name) << op << 3 << prefix;
        }
    }
    void transportFailureIsReported()
    {
        QFETCH(Op, op);
        QFETCH(int, fault);
        QFETCH(QString, prefix);
        // For faults 2 and 3 this script is not used, because the base URL set below leads away
        // from the server.
        m_server->on("POST", pathOf(op), fault == 0 ? Answer::reset() : Answer::truncated(successBodyOf(op)));
        // Overrides the base URL from init() for this test only. As a local it ends before
        // cleanup() drops the outer scope, which keeps the two properly nested.
        std::optional<BaseUrlScope> elsewhere;
        if (fault == 2)
            elsewhere.emplace(unreachableBaseUrl());
        else if (fault == 3) // parses as a URL, so it is a failed request, not an error of the caller
            elsewhere.emplace(QStringLiteral("10.0.0.5:8080"));
        DiagnosticsCapture console;

        const Run result = run(op, m_file);

        // A failed transfer is reported on the console and answered with the neutral value; it
        // must not reach the caller as an exception.
        QVERIFY2(!result.threw, qPrintable(result.error));
        QVERIFY(!result.answered);
        QCOMPARE(console.lines().size(), 1);
        const QString line = console.lines().first();
        // The size check makes sure that some explanation follows the prefix, without tying the
        // test to its wording.
        QVERIFY2(line.startsWith(prefix) && line.size() > prefix.size(), qPrintable(line)); // followed by Qt's text
        if (fault < 2)
            QVERIFY(m_server->requestCount() >= 1); // Qt may resend a request whose connection was reset
        if (fault == 3)
            QVERIFY2(line.contains(QStringLiteral("no scheme")), qPrintable(line));
    }

    // Reading the token and building the URL happen before the guarded part: their failures reach the caller.
    void failuresBeforeTheRequestAreThrown_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<bool>("storeFails"); // else: a base URL that is no URL

        const QList<std::pair<const char *, Op>> ops = {
            {"record list", Op::RecordList}, {"upload", Op::Upload}, {"AI", Op::Ai}, {"slice", Op::Slice}};
        // Two rows for each operation, one for each step that comes before the request.
        for (const auto &[name, op] : ops) {
            QTest::addRow("%s, token store fails", name) << op << true;
            QTest::addRow("%s, unparsable base URL", name) << op << false;
        }
    }
    void failuresBeforeTheRequestAreThrown()
    {
        QFETCH(Op, op);
        QFETCH(bool, storeFails);
        // A success is scripted, so a request sent in spite of the failure would be served and
        // counted.
        m_server->on("POST", pathOf(op), Answer::json(successBodyOf(op)));
        std::optional<BaseUrlScope> broken;
        // The failure is set on the store that init() already installed, so the token is there but
        // loading it fails.
        if (storeFails)
            m_store->loadFailure = Failure::Error;
        else
            broken.emplace(QStringLiteral("http://exa mple:8080")); // a space in the host: no URL at all

        const Run result = run(op, m_file);

        // The counterpart of transportFailureIsReported(): a base URL without a scheme still
        // parses and ends as a console line, while one that does not parse has to throw.
        QVERIFY(result.threw);
        QTest::qWait(50);
        QCOMPARE(m_server->requestCount(), 0);
    }

    // Ids go into paths and queries as one percent-encoded component; nothing in them can change the URL's shape.
    void memberIdIsPercentEncoded_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QByteArray>("target");

        // The encoded form of the id used in the test below. The slash becomes %2F, the space %20
        // rather than a plus, and é its two UTF-8 bytes, %C3%A9. The characters - . _ ~ are
        // unreserved in URLs and stay as they are.
        const QByteArray encoded = "A1%2F2%203%3F%26%23%2B%25%3D%C3%A9-._~";
        // The record list carries the id in its query, the other two as a path segment, so both
        // places are covered.
        QTest::newRow("record list") << Op::RecordList << "/member/RecordsList?member_id=" + encoded;
        QTest::newRow("AI") << Op::Ai << "/ai/" + encoded + "?record_count=3";
        QTest::newRow("slice") << Op::Slice << "/ai/restore/" + encoded + "?record_count=3";
    }
    // No answer is scripted, so each operation ends in a refusal. That is enough here, since only
    // the target that arrived is compared.
    void memberIdIsPercentEncoded()
    {
        QFETCH(Op, op);
        QFETCH(QByteArray, target);
        const QString id = QStringLiteral("A1/2 3?&#+%=é-._~");
        const DiagnosticsCapture console; // the unscripted 404 lines
        // run() would send kMemberId, so the calls are written out with the special id.
        switch (op) {
        case Op::RecordList:
            QVERIFY(!outcomeOf(ApiService::getMemberRecordList(id)).threw());
            break;
        case Op::Ai:
            QVERIFY(!outcomeOf(ApiService::runAiPrediction(id, 3)).threw());
            break;
        case Op::Slice:
            QVERIFY(!outcomeOf(ApiService::sliceAndStoreMRI(id, 3)).threw());
            break;
        // Guards against a row for the upload, which has no id in its URL to compare.
        case Op::Upload:
            QFAIL("the upload sends the id in its body");
        }
        QCOMPARE(m_server->requestCount(), 1);
        QCOMPARE(m_server->lastRequest().target, target);
    }

    // Qt resolves "." and ".." even percent-encoded: "/ai/.." would post the token to "/". Refused before any
    // request, with the operation's exception line.
    void dotIdsSendNothing_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("prefix");

        // Only operations with the id as a path segment are listed; dots in a query or a body are
        // not resolved as path steps.
        for (const QString &id : {QStringLiteral("."), QStringLiteral("..")}) {
            QTest::addRow("AI, %s", qPrintable(id)) << Op::Ai << id << QStringLiteral("❌ 發生例外：");
            QTest::addRow("slice, %s", qPrintable(id)) << Op::Slice << id << QStringLiteral("❌ 切片時發生例外：");
        }
    }
    void dotIdsSendNothing()
    {
        QFETCH(Op, op);
        QFETCH(QString, id);
        QFETCH(QString, prefix);
        // These include the places where the dots could lead: "/ai/.." resolves to "/", and
        // "/ai/restore/.." to "/ai/". "{}" is a success for both operations, so a request that
        // slipped through would show as an answer and in the request count.
        for (const QByteArray path : {"/", "/ai", "/ai/", "/ai/restore", "/ai/restore/"})
            m_server->on("POST", path, Answer::json("{}"));
        DiagnosticsCapture console;

        // Starts as true, so the check below passes only if the operation itself gave the neutral
        // answer.
        bool answered = true;
        if (op == Op::Ai) {
            const auto outcome = outcomeOf(ApiService::runAiPrediction(id, kRecordNumber));
            QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
            answered = outcome.value->has_value();
        } else {
            const auto outcome = outcomeOf(ApiService::sliceAndStoreMRI(id, kRecordNumber));
            QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
            answered = *outcome.value;
        }

        QVERIFY(!answered);
        QCOMPARE(console.lines().size(), 1);
        QVERIFY2(console.lines().first().startsWith(prefix) && console.lines().first().size() > prefix.size(),
                 qPrintable(console.joined()));
        QTest::qWait(50); // a request sent anyway would arrive meanwhile
        QCOMPARE(m_server->requestCount(), 0);
    }

    // A 200 whose body is not what the operation reads: nothing, and the exception line.
    void unreadableSuccessBodyAnswersNothing_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<Answer>("answer");

        // The upload and the slicing are left out because they do not parse the body of their
        // success as JSON.
        const QList<std::pair<const char *, Op>> ops = {{"record list", Op::RecordList}, {"AI", Op::Ai}};
        // Five rows for each operation. In the malformed row the label breaks off after two bytes
        // of a three-byte character, which a single-byte charset would read without complaint.
        for (const auto &[name, op] : ops) {
            QTest::addRow("%s, not JSON", name) << op << Answer::text("<html>ok</html>");
            QTest::addRow("%s, empty body", name) << op << Answer::json("");
            // Valid JSON, but neither the list nor the object that the operations expect.
            QTest::addRow("%s, a JSON text", name) << op << Answer::json("\"ok\"");
            // Malformed UTF-8 that the declared charset would have accepted.
            QTest::addRow("%s, malformed UTF-8", name)
                << op
                << Answer::json(op == Op::Ai ? "{\"brainAge\": 70, \"riskScore\": \"MCI\xe8\xbc\"}"
                                             : "[{\"date\": \"20240501\", \"risk_score\": \"MCI\xe8\xbc\"}]")
                       .withContentType("application/json; charset=iso-8859-1");
            // The two bytes are a needlessly long form of the slash, which UTF-8 forbids.
            QTest::addRow("%s, overlong UTF-8", name)
                << op << Answer::json(op == Op::Ai ? "{\"brainAge\": \"\xc0\xaf\"}" : "[{\"date\": \"\xc0\xaf\"}]");
        }
        QTest::newRow("record list, an object instead of a list")
            << Op::RecordList << Answer::json("{\"date\": \"20240501\"}");
        // One bad element spoils the whole list: never a partial answer.
        QTest::newRow("record list, second element a number")
            << Op::RecordList << Answer::json("[{\"date\": \"20240501\"}, 5]");
        QTest::newRow("record list, second element a list")
            << Op::RecordList << Answer::json("[{\"date\": \"20240501\"}, []]");
        // The digits would make a valid date, but a number is not converted to text.
        QTest::newRow("record list, a date that is a number")
            << Op::RecordList << Answer::json("[{\"date\": \"20240501\"}, {\"date\": 20240501}]");
        // A list holding a single object is not unwrapped.
        QTest::newRow("AI, a list of objects") << Op::Ai << Answer::json("[{\"brainAge\": 70}]");
    }
    void unreadableSuccessBodyAnswersNothing()
    {
        QFETCH(Op, op);
        QFETCH(Answer, answer);
        m_server->on("POST", pathOf(op), answer);
        DiagnosticsCapture console;

        const Run result = run(op, m_file);

        QVERIFY2(!result.threw, qPrintable(result.error));
        QVERIFY(!result.answered);
        QCOMPARE(console.lines().size(), 1);
        // One prefix serves both operations in the table. The upload and the slicing use other
        // ones, so adding them would need a prefix column.
        const QString prefix = QStringLiteral("❌ 發生例外：");
        QVERIFY2(console.lines().first().startsWith(prefix) && console.lines().first().size() > prefix.size(),
                 qPrintable(console.joined()));
    }

    // ---- record list ----------------------------------------------------------------------------------------

    void recordListRequestAndOrder()
    {
        // A quote, a non-ASCII letter and a backslash, to show how the token is escaped in the
        // JSON body checked below.
        m_store = installFakeTokenStore(QStringLiteral("tok\"é\\"));
        // The label is UTF-8 although the answer declares another charset.
        m_server->on(
            "POST", "/member/RecordsList",
            Answer::json("[{\"date\": \"20230102\", \"brain_age\": 61.5, \"risk_score\": \"Normal\"},"
                         " {\"date\": \"20240501\", \"brain_age\": 67, \"risk_score\": \"MCI(輕度認知障礙)\"}]")
                .withContentType("application/json; charset=iso-8859-1"));
        DiagnosticsCapture console;

        const auto outcome = outcomeOf(ApiService::getMemberRecordList(kMemberId));

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        const QList<RecordModel> &records = *outcome.value;
        QCOMPARE(records.size(), 2);
        // Record number = position + 1: the second record of the answer is record 2.
        QCOMPARE(records[0].year, QStringLiteral("2023"));
        // The age arrives as a JSON number and is kept as text.
        QCOMPARE(records[0].brainAge, QStringLiteral("61.5"));
        QCOMPARE(records[1].year, QStringLiteral("2024"));
        // The date is cut by position and leading zeros stay: "20240501" gives "2024", "05" and
        // "01".
        QCOMPARE(records[1].month, QStringLiteral("05"));
        QCOMPARE(records[1].day, QStringLiteral("01"));
        QCOMPARE(records[1].riskScore, QStringLiteral("MCI(輕度認知障礙)"));
        // Only failure lines are ruled out; other output is left open.
        QVERIFY2(!console.joined().contains(QStringLiteral("❌")), qPrintable(console.joined()));

        QCOMPARE(m_server->requestCount(), 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/member/RecordsList?member_id=A123456789"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(request.body, QByteArray("{\"token\":\"tok\\\"\xc3\xa9\\\\\"}"));
        // The token travels in the body alone, not in a header as well.
        QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(!request.hasHeader("Cookie"));
    }

    void emptyRecordListIsNoFailure()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json("[]"));
        DiagnosticsCapture console;
        const auto outcome = outcomeOf(ApiService::getMemberRecordList(kMemberId));
        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        // A failure also gives an empty list, so the missing failure line below is what tells the
        // two apart. That is why this test does not use run().
        QVERIFY(outcome.value->isEmpty());
        QVERIFY2(!console.joined().contains(QStringLiteral("❌")), qPrintable(console.joined()));
    }

    // ---- upload ---------------------------------------------------------------------------------------------

    void uploadSendsTheFieldsAndTheFile_data()
    {
        QTest::addColumn<QString>("memberId");
        QTest::addColumn<int>("mmse"); // -1: no score
        // Names and values are parallel lists: entry i of both describes the text part at position
        // i.
        QTest::addColumn<QByteArrayList>("names");
        QTest::addColumn<QByteArrayList>("values");
        QTest::addColumn<QString>("file");        // under the temporary folder
        QTest::addColumn<QByteArray>("fileName"); // as sent

        const QString scan = QStringLiteral("sub dir/scan.nii");
        // Without a score the field is left out altogether, not sent empty. The folder in the path
        // must not show in the name sent.
        QTest::newRow("no score: three text fields")
            << kMemberId << -1 << QByteArrayList{"managerToken", "member_id", "date"}
            << QByteArrayList{"tok-123", "A123456789", "20240501"} << scan << QByteArray("scan.nii");
        QTest::newRow("score 7") << kMemberId << 7 << QByteArrayList{"managerToken", "member_id", "date", "MMSE_score"}
                                 << QByteArrayList{"tok-123", "A123456789", "20240501", "7"} << scan
                                 << QByteArray("scan.nii");
        // Zero must not be taken for a missing score.
        QTest::newRow("score 0 is a score")
            << kMemberId << 0 << QByteArrayList{"managerToken", "member_id", "date", "MMSE_score"}
            << QByteArrayList{"tok-123", "A123456789", "20240501", "0"} << scan << QByteArray("scan.nii");
        QTest::newRow("non-ASCII id and file name, unchanged")
            << QStringLiteral("王 A/1") << 30 << QByteArrayList{"managerToken", "member_id", "date", "MMSE_score"}
            << QByteArrayList{"tok-123", "\xe7\x8e\x8b A/1", "20240501", "30"} << QStringLiteral("腦部 掃描.nii.gz")
            << QByteArray("腦部 掃描.nii.gz");
    }
    void uploadSendsTheFieldsAndTheFile()
    {
        QFETCH(QString, memberId);
        QFETCH(int, mmse);
        QFETCH(QByteArrayList, names);
        QFETCH(QByteArrayList, values);
        QFETCH(QString, file);
        QFETCH(QByteArray, fileName);
        m_server->on("POST", "/ai/upload/Record", Answer::text("已建立 #4"));
        DiagnosticsCapture console;

        // Called directly because run() always passes kMemberId and no score. The table's -1
        // becomes nullopt here; 0 and above are passed as scores.
        const auto outcome = outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), memberId,
                                                                mmse < 0 ? std::nullopt : std::optional<int>(mmse),
                                                                m_dir.filePath(file)));

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(*outcome.value, true);
        QCOMPARE(console.lines(), QStringList{QStringLiteral("✅ 上傳紀錄成功：已建立 #4")});

        QCOMPARE(m_server->requestCount(), 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/ai/upload/Record"));
        QVERIFY2(request.header("Content-Type").startsWith("multipart/form-data;"), request.header("Content-Type"));
        const QList<MultipartPart> parts = request.parts();
        // The text fields plus the one file part.
        QCOMPARE(parts.size(), names.size() + 1);
        for (qsizetype i = 0; i < names.size(); ++i) {
            QCOMPARE(parts[i].name, names[i]);
            QCOMPARE(parts[i].body, values[i]);
            QVERIFY(!parts[i].hasFileName);
            // The charset label is demanded only where it matters, as for the id that starts with
            // 王; for ASCII values the part's type is left open.
            if (!isAscii(parts[i].body))
                QCOMPARE(parts[i].header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
        }
        // The file goes last, under its own name only, labelled gzip whatever its extension, byte for byte.
        const MultipartPart &filePart = parts.last();
        QCOMPARE(filePart.name, QByteArray("image_file"));
        QVERIFY(filePart.hasFileName);
        QCOMPARE(filePart.fileName, fileName);
        QCOMPARE(filePart.header("Content-Type"), QByteArray("application/gzip"));
        // The size is compared first, so a shortened upload fails with two readable numbers; the
        // comparison of the bytes says only whether they match.
        QCOMPARE(filePart.body.size(), m_fileBytes.size());
        QVERIFY(filePart.body == m_fileBytes);
    }

    void uploadOfAnUnopenableFileThrowsBeforeSending_data()
    {
        // Both names fail to open: the first was not created, the second is the folder made in
        // initTestCase().
        QTest::addColumn<QString>("name");
        QTest::newRow("deleted since picked") << QStringLiteral("gone.nii.gz");
        QTest::newRow("a folder") << QStringLiteral("sub dir");
    }
    void uploadOfAnUnopenableFileThrowsBeforeSending()
    {
        QFETCH(QString, name);
        // A success is ready, so the throw cannot come from a refused request.
        m_server->on("POST", "/ai/upload/Record", Answer::text("ok"));
        const auto outcome =
            outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 7, m_dir.filePath(name)));
        QVERIFY(outcome.threw());
        QTest::qWait(50);
        QCOMPARE(m_server->requestCount(), 0);
    }

    // A listener hears the upload go out, up to its whole size, and changes nothing in what is sent.
    void uploadProgressReachesTheTotal()
    {
        m_server->on("POST", "/ai/upload/Record", Answer::text("ok"));
        // Filled by the listener during the first upload only; the second one has no listener and
        // serves as the reference.
        QList<QPair<qint64, qint64>> reports;
        const auto heard = outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 7, m_file,
                                                              [&reports](qint64 sent, qint64 total) {
                                                                  reports.append({sent, total});
                                                              }));
        const auto unheard = outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 7, m_file));
        QCOMPARE(heard.value, true);
        QCOMPARE(unheard.value, true);

        // In order of arrival: the first request was sent with the listener, the second without.
        const QList<RecordedRequest> requests = m_server->requestsTo("/ai/upload/Record");
        QCOMPARE(requests.size(), 2);
        const qint64 size = requests[0].bodySize;
        // The body also holds the text fields, part headers and boundaries, so the total reported
        // is larger than the file.
        QVERIFY(size > m_fileBytes.size());
        QVERIFY2(reports.size() > 1, "one report only: the file did not go out in steps");
        // The parentheses around the pair keep the comma in its type from splitting the macro's
        // arguments.
        QCOMPARE(reports.last(), (QPair<qint64, qint64>(size, size))); // Qt's closing (0, 0) is not passed on
        // Each report names the same total, and the amount sent may repeat but not fall.
        for (qsizetype i = 0; i < reports.size(); ++i) {
            QCOMPARE(reports[i].second, size);
            QVERIFY(i == 0 || reports[i].first >= reports[i - 1].first);
        }

        QCOMPARE(requests[1].bodySize, size);
        // Compared part by part and not as raw bodies, because the boundary text may differ
        // between two requests.
        const QList<MultipartPart> sent = requests[0].parts();
        const QList<MultipartPart> plain = requests[1].parts();
        QCOMPARE(sent.size(), plain.size());
        for (qsizetype i = 0; i < sent.size(); ++i) {
            QCOMPARE(sent[i].headers, plain[i].headers);
            QVERIFY(sent[i].body == plain[i].body);
        }
    }

    // ---- AI prediction and slicing: URL-encoded forms -----------------------------------------------------------

    void formRequests_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QStringList>("fields"); // name=value, decoded, in order
        QTest::addColumn<QString>("line");

        // The AI call has the record number in its query only; the slicing below repeats it in the
        // form, ahead of the token.
        QTest::newRow("AI") << Op::Ai << QByteArray("{\"brainAge\":70}") << QByteArray("/ai/A123456789?record_count=3")
                            << QStringList{QStringLiteral("manager_token=a&b+c=d e%é")}
                            << QStringLiteral("✅ AI 預測成功：{\"brainAge\":70}");
        // The slicing ignores the body of its success.
        QTest::newRow("slice") << Op::Slice << QByteArray("not JSON")
                               << QByteArray("/ai/restore/A123456789?record_count=3")
                               << QStringList{QStringLiteral("record_count=3"),
                                              QStringLiteral("manager_token=a&b+c=d e%é")}
                               << QStringLiteral("✅ MRI 切片與儲存完成");
    }
    void formRequests()
    {
        QFETCH(Op, op);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, target);
        QFETCH(QStringList, fields);
        QFETCH(QString, line);
        // The token is full of characters with a meaning in forms. Sent raw, its & would end the
        // field after "a" and its + would be read as a space.
        m_store = installFakeTokenStore(QStringLiteral("a&b+c=d e%é"));
        m_server->on("POST", pathOf(op), Answer::json(body));
        DiagnosticsCapture console;

        const Run result = run(op, m_file);

        QVERIFY2(!result.threw, qPrintable(result.error));
        QVERIFY(result.answered);
        QCOMPARE(console.lines(), QStringList{line});
        QCOMPARE(m_server->requestCount(), 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, target);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded; charset=utf-8"));
        // Shows that the body really is encoded. A space may appear as + or as %20, since
        // formFields() reads both.
        QVERIFY2(!request.body.contains(' ') && isAscii(request.body), request.body.constData());
        QStringList sent;
        for (const auto &[name, value] : formFields(request.body))
            sent.append(name + QLatin1Char('=') + value);
        QCOMPARE(sent, fields);
    }

    void aiPredictionAnswersTheObjectUnchanged_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("keys"); // of the answered object, in iteration order

        // Members stay in the server's order, in the line and in the answered object, nested ones too.
        QTest::newRow("with a risk label, UTF-8 whatever declared")
            << Answer::json("{\"brainAge\": 67.5, \"riskScore\": \"MCI(輕度認知障礙)\", \"detail\": {\"n\": [1, 2], "
                            "\"a\": 0}}")
                   .withContentType("application/json; charset=iso-8859-1")
            << QStringLiteral("✅ AI 預測成功：{\"brainAge\":67.5,\"riskScore\":\"MCI(輕度認知障礙)\",\"detail\":{\"n\":"
                              "[1,2],\"a\":0}}")
            << QStringList{QStringLiteral("brainAge"), QStringLiteral("riskScore"), QStringLiteral("detail")};
        // Sorted keys would put alpha first, and a plain number conversion would print 67 instead
        // of 67.0; both would change the line.
        QTest::newRow("server's order, not sorted, 67.0 kept")
            << Answer::json("{\"predicted_age\": 67.0, \"risk_score\": \"中度風險\", \"alpha\": 1}")
            << QStringLiteral("✅ AI 預測成功：{\"predicted_age\":67.0,\"risk_score\":\"中度風險\",\"alpha\":1}")
            << QStringList{QStringLiteral("predicted_age"), QStringLiteral("risk_score"), QStringLiteral("alpha")};
        // An age given as text is passed on as text.
        QTest::newRow("without riskScore")
            << Answer::json("{\"brainAge\": \"70\"}") << QStringLiteral("✅ AI 預測成功：{\"brainAge\":\"70\"}")
            << QStringList{QStringLiteral("brainAge")};
        QTest::newRow("riskScore null") << Answer::json("{\"brainAge\": 70.0, \"riskScore\": null}")
                                        << QStringLiteral("✅ AI 預測成功：{\"brainAge\":70.0,\"riskScore\":null}")
                                        << QStringList{QStringLiteral("brainAge"), QStringLiteral("riskScore")};
        // An object without members is still an answer, unlike an empty record list in run().
        QTest::newRow("an empty object") << Answer::json("{}") << QStringLiteral("✅ AI 預測成功：{}") << QStringList();
    }
    void aiPredictionAnswersTheObjectUnchanged()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, line);
        QFETCH(QStringList, keys);
        m_server->on("POST", "/ai/A123456789", answer);
        DiagnosticsCapture console;

        const auto outcome = outcomeOf(ApiService::runAiPrediction(kMemberId, kRecordNumber));

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QVERIFY(outcome.value->has_value());
        // The first star opens the Outcome, the second the optional reply. Both were checked just
        // above.
        const nlohmann::ordered_json &reply = **outcome.value;
        const auto expected = nlohmann::ordered_json::parse(answer.body.constBegin(), answer.body.constEnd());
        QVERIFY2(reply == expected, reply.dump().c_str());
        // Covers the order of the outer members. That of nested ones shows in the console line,
        // where "n" has to stay before "a".
        QStringList replyKeys;
        for (const auto &[key, value] : reply.items())
            replyKeys.append(QString::fromStdString(key));
        QCOMPARE(replyKeys, keys);
        QCOMPARE(console.lines(), QStringList{line});
    }

    // Uses 12 instead of the usual 3, so a number fixed somewhere in the requests would be
    // noticed.
    void recordNumberGoesIntoQueryAndBody()
    {
        // The slicing gets an empty body, which must not matter to it.
        m_server->on("POST", "/ai/restore/A123456789", Answer::text(""));
        m_server->on("POST", "/ai/A123456789", Answer::json("{}"));
        const DiagnosticsCapture console;
        QVERIFY(!outcomeOf(ApiService::sliceAndStoreMRI(kMemberId, 12)).threw());
        QVERIFY(!outcomeOf(ApiService::runAiPrediction(kMemberId, 12)).threw());
        QCOMPARE(m_server->requestCount(), 2);
        QCOMPARE(m_server->requests()[0].rawQuery, QByteArray("record_count=12"));
        // Here the slicing repeats the number ahead of the token, while the AI body below holds
        // the token alone.
        QCOMPARE(m_server->requests()[0].body, QByteArray("record_count=12&manager_token=tok-123"));
        QCOMPARE(m_server->requests()[1].rawQuery, QByteArray("record_count=12"));
        QCOMPARE(m_server->requests()[1].body, QByteArray("manager_token=tok-123"));
    }

private:
    // Removes the folder and the files in it when the test object is destroyed.
    QTemporaryDir m_dir;
    // The file under the plain ASCII name, used wherever a test only needs some valid upload.
    QString m_file;
    QByteArray m_fileBytes;
    // Declared before the base URL scope, so even without cleanup() the scope would be destroyed
    // first.
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    // Shared with the installed store, so a change made here, such as loadFailure, takes effect on
    // the next load.
    std::shared_ptr<FakeTokenStoreState> m_store;
};

// Creates an application without a GUI: the network code gets its event loop and no display is
// needed. The .moc include has to follow because the Q_OBJECT class is defined in a source file,
// not in a header.
QTEST_GUILESS_MAIN(TestApiRecords)
#include "test_api_records.moc"
