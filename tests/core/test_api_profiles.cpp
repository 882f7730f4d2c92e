/*
 * Drives the profile, roster, picture and signup calls of ApiService against a local fake HTTP
 * server and a fake token store, and checks both what goes out and what comes back. A test sets
 * the stored token and the server's answer, starts capturing the console, awaits the task and then
 * compares the result, the console lines and the recorded request. Refusals and unusable answers
 * must end in a neutral value plus one console line, while a failure before the request must come
 * out of the task as an exception. The three operations that send a JSON token share their rows
 * and helpers through Op, run() and Result; the picture probes and the signup have tests of their
 * own.
 */
#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// The operations under test.
enum class Op { MemberInfo, ManagerInfo, MemberList, MemberImage, ManagerImage, Signup };

// Test rows store their cells in QVariant, so each of these column types has to be declared to
// Qt's meta-type system.
Q_DECLARE_METATYPE(testsupport::Answer)
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(MemberModel)
Q_DECLARE_METATYPE(std::optional<QString>)

using namespace testsupport;
using Failure = FakeTokenStoreState::Failure;

namespace {

// Headers Qt's HTTP layer adds by itself; anything else would be ours.
const QList<QByteArray> kTransportHeaders = {
    "host", "content-type", "content-length", "connection", "accept-encoding", "accept-language", "user-agent"};

// An id that would split the query if it went out unencoded.
const QString kTrickyId = QStringLiteral("A 1&b=2");

// Names are compared in lower case because HTTP header names are case-insensitive. The parameter
// alsoAllowed admits extras that one kind of request brings along, such as MIME-Version with a
// multipart body. A failed check returns from this helper alone; the test is marked as failed, but
// its caller goes on.
void verifyNoHeaderOfOurs(const RecordedRequest &request, const QList<QByteArray> &alsoAllowed = {})
{
    for (const auto &[name, value] : request.headers) {
        const QByteArray lower = name.toLower();
        QVERIFY2(kTransportHeaders.contains(lower) || alsoAllowed.contains(lower), name.constData());
    }
}

// Exactly one console line, opened by prefix and followed by some error text.
void verifyOneLineStartingWith(const DiagnosticsCapture &console, const QString &prefix)
{
    QCOMPARE(console.lines().size(), 1);
    const QString line = console.lines().first();
    // The size comparison demands some text after the prefix. Its wording is left open, since it
    // is the message of whatever error occurred.
    QVERIFY2(line.startsWith(prefix) && line.size() > prefix.size(), qPrintable(line));
}

// Seven texts in a fixed order, which the expected records and the placeholder of neutralOf() must
// match in order and length.
QStringList fieldsOf(const MemberModel &m)
{
    return {m.id, m.sex, m.name, m.birthYear, m.birthMonth, m.birthDay, m.recordCount};
}

QStringList fieldsOf(const ManagerModel &m)
{
    return {m.id, m.department, m.name, m.numMembers};
}

// What a JSON-token operation answered, as lists of field texts (one per record), or that it threw.
struct Result {
    // When threw is true, records stays empty, which is also the neutral value of the member list.
    // Tests therefore check threw before they compare records.
    bool threw = false;
    QString error;
    QList<QStringList> records;
};

// Awaits the task through outcomeOf() and turns its value into lists of texts, so that operations
// with different result types can be compared by the same code. The value is dereferenced after
// the threw() test, because a task that threw has none to convert.
template<typename T, typename Convert>
Result resultOf(QCoro::Task<T> task, Convert convert)
{
    Outcome<T> outcome = outcomeOf(std::move(task));
    if (outcome.threw())
        return {true, outcome.error, {}};
    return {false, {}, convert(*outcome.value)};
}

// Starts one of the three JSON-token operations and waits for its end. The member query goes out
// with kTrickyId, so a test that answers it meets the encoded id in the request. Another Op is a
// mistake in the test itself and aborts the run.
Result run(Op op)
{
    switch (op) {
    case Op::MemberInfo:
        return resultOf(ApiService::getMemberInfo(kTrickyId),
                        [](const MemberModel &m) { return QList<QStringList>{fieldsOf(m)}; });
    case Op::ManagerInfo:
        return resultOf(ApiService::getManagerInfo(),
                        [](const ManagerModel &m) { return QList<QStringList>{fieldsOf(m)}; });
    case Op::MemberList:
        return resultOf(ApiService::getMemberList(), [](const QList<MemberModel> &list) {
            // The server's order is kept, so a test can also notice a reordered list.
            QList<QStringList> records;
            for (const MemberModel &m : list)
                records.append(fieldsOf(m));
            return records;
        });
    default:
        qFatal("not a JSON-token operation");
    }
}

// The failure answer: the placeholder record (every field "--") or the empty list.
QList<QStringList> neutralOf(Op op)
{
    // The counts equal the lengths of the two fieldsOf() lists, seven for a member and four for a
    // manager. A failed info call thus gives one record of dashes, and a failed list call gives no
    // record at all.
    const QString none = QStringLiteral("--");
    switch (op) {
    case Op::MemberInfo:
        return {QStringList(7, none)};
    case Op::ManagerInfo:
        return {QStringList(4, none)};
    default:
        return {};
    }
}

// The default branch stands for the member list. The tests call this for the three JSON-token
// operations; the probes and the signup spell out their own paths.
QByteArray pathOf(Op op)
{
    switch (op) {
    case Op::MemberInfo:
        return "/member/Info";
    case Op::ManagerInfo:
        return "/manager/Info";
    default:
        return "/manager/MemberList";
    }
}

QString exceptionPrefixOf(Op op)
{
    // The two info operations share one prefix, while the list has its own. Probes and signup use
    // other texts, written out in their tests.
    return op == Op::MemberList ? QStringLiteral("Exception during fetch member list: ")
                                : QStringLiteral("Exception: ");
}

// One row per JSON-token operation, named "<operation>: <case>".
template<typename AddRow>
void forEachTokenOp(AddRow addRow)
{
    addRow(Op::MemberInfo, "getMemberInfo");
    addRow(Op::ManagerInfo, "getManagerInfo");
    addRow(Op::MemberList, "getMemberList");
}

// For example, "getMemberInfo" and "204" give "getMemberInfo: 204". The temporary lives until the
// end of the full expression, long enough for newRow() to take the text from constData().
QByteArray rowName(const char *op, const char *what)
{
    return QByteArray(op) + ": " + what;
}

// The last two values differ in when the error appears: on awaiting the task, or already in the
// call that should have returned one.
enum class Ending { Completed, ThrewThroughTask, ThrewAtCall };

// Calls an operation and awaits its task, telling a throw through the task from a throw of the call itself.
template<typename Make>
Ending endingOf(Make make)
{
    // The call is made inside the try block, so an exception that leaves it before a task exists
    // lands in the catch. An exception carried by the task is picked up by outcomeOf() instead and
    // seen through threw().
    try {
        auto task = make();
        return outcomeOf(std::move(task)).threw() ? Ending::ThrewThroughTask : Ending::Completed;
    } catch (const std::exception &) {
        return Ending::ThrewAtCall;
    }
}

MemberModel makeMember(const QString &id, const QString &sex, const QString &name, const QString &year,
                       const QString &month, const QString &day)
{
    MemberModel member;
    member.id = id;
    member.sex = sex;
    member.name = name;
    member.birthYear = year;
    member.birthMonth = month;
    member.birthDay = day;
    member.recordCount = QStringLiteral("7"); // never sent
    return member;
}

// Photo bytes that would trip a text-mode or line-based encoder: NULs, high bytes, CRLF and a fake delimiter.
QByteArray photoBytes()
{
    // The first piece is given as hex because it holds zero bytes: a QByteArray built from a plain
    // C string would end at the first of them. The second piece is ordinary text and can be
    // appended as it is.
    return QByteArray::fromHex("89504e470d0a1a0a0000ff00fe") + QByteArray("\r\n--boundary\r\n\r\nend");
}

} // namespace

// QTest calls init() and cleanup() around each data row, so a row starts with a new server with no
// recorded requests, a newly installed token store and an empty folder.
class TestApiProfiles final : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // The server has to exist first, as the base URL for the calls under test is taken from
        // it.
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        // The returned state is shared with the installed store, so a test can still change the
        // token or the failure mode after this line.
        m_store = installFakeTokenStore();
        m_dir = std::make_unique<QTemporaryDir>();
        // A failed check in init() keeps QTest from running the test function, so no test works
        // with a folder that was not created.
        QVERIFY(m_dir->isValid());
    }
    void cleanup()
    {
        // The base URL scope ends before the server it points to is destroyed, the reverse of the
        // order in init().
        m_baseUrl.reset();
        m_server.reset();
        m_dir.reset();
    }

    // The shared JSON request: POST, {"token": ...} and nothing of ours in the headers. The success body is
    // UTF-8 even though the answer declares ISO-8859-1.
    void tokenRequestAndSuccess_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<QByteArray>("body");

        forEachTokenOp([](Op op, const char *name) {
            // The token holds a non-ASCII letter, a quote and a backslash. In the body the letter
            // stands as its two UTF-8 bytes, while the quote and the backslash are each escaped
            // with a backslash.
            QTest::newRow(rowName(name, "stored token").constData())
                << op << std::optional<QString>(QStringLiteral("eyJ.tok-\u00e9\"q\\"))
                << QByteArray("{\"token\":\"eyJ.tok-\xc3\xa9\\\"q\\\\\"}");
            // A missing token is still sent: the key stays in the object with the value null,
            // neither left out nor turned into an empty string.
            QTest::newRow(rowName(name, "no token is JSON null").constData())
                << op << std::optional<QString>() << QByteArray("{\"token\":null}");
        });
    }
    void tokenRequestAndSuccess()
    {
        QFETCH(Op, op);
        QFETCH(std::optional<QString>, token);
        QFETCH(QByteArray, body);
        m_store->persisted = token;

        QByteArray answer;
        QList<QStringList> expected;
        // Each case pairs a server answer with the texts it must become. The eight-digit birthdate
        // is cut into year, month and day, so "19800102" gives "1980", "01" and "02", and the
        // numeric record count 3 becomes "3".
        switch (op) {
        case Op::MemberInfo:
            answer = "{\"id\":\"A 1&b=2\",\"sex\":\"女\",\"name\":\"王小明\",\"birthdate\":\"19800102\","
                     "\"record_count\":3}";
            expected = {{kTrickyId, QStringLiteral("女"), QStringLiteral("王小明"), QStringLiteral("1980"),
                         QStringLiteral("01"), QStringLiteral("02"), QStringLiteral("3")}};
            break;
        case Op::ManagerInfo:
            answer = "{\"id\":\"doc-7\",\"department\":\"神經內科\",\"name\":\"李醫師\",\"numMembers\":12}";
            expected = {
                {QStringLiteral("doc-7"), QStringLiteral("神經內科"), QStringLiteral("李醫師"), QStringLiteral("12")}};
            break;
        default: // in the server's order, each element read on its own
            // The second element has nothing but an id, so its other six fields turn into "--".
            // The first has a record count of 0, which must stay "0" and not be taken for a
            // missing value.
            answer = "[{\"id\":\"B2\",\"sex\":\"女\",\"name\":\"陳美\",\"birthdate\":\"19991231\",\"record_count\":0},"
                     "{\"id\":\"A1\"}]";
            expected = {{QStringLiteral("B2"), QStringLiteral("女"), QStringLiteral("陳美"), QStringLiteral("1999"),
                         QStringLiteral("12"), QStringLiteral("31"), QStringLiteral("0")},
                        {QStringLiteral("A1"), QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--"),
                         QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--")}};
            break;
        }
        // The declared charset is deliberately at odds with the bytes: if it were obeyed, the
        // Chinese texts would come out garbled and the comparison below would fail.
        m_server->on("POST", pathOf(op), Answer::json(answer).withContentType("application/json; charset=iso-8859-1"));
        DiagnosticsCapture console;

        const Result result = run(op);

        QVERIFY2(!result.threw, qPrintable(result.error));
        QCOMPARE(result.records, expected);
        // Reading operations are silent on success; a console line is the sign of a refusal or an
        // exception.
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
        QCOMPARE(m_server->requestCount(), 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, pathOf(op));
        if (op == Op::MemberInfo) {
            // One query parameter: the space, "&" and "=" of the id are percent-encoded.
            QCOMPARE(request.rawQuery, QByteArray("member_id=A%201%26b%3D2"));
        } else {
            // The other two operations send no query at all, not even an empty one.
            QVERIFY(!request.hasQuery);
        }
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        // Compared byte for byte, so added whitespace or a second key in the JSON would fail here.
        QCOMPARE(request.body, body);
        verifyNoHeaderOfOurs(request);
    }

    void memberIdIsOneQueryValue_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("query");

        // Each of these characters has a meaning in a URL. The plus sign must be encoded because
        // many servers read it as a space in a query, and the percent sign because "%f" would
        // otherwise look like the start of an escape.
        QTest::newRow("delimiters") << QStringLiteral("a/b?c#d+e%f") << QByteArray("member_id=a%2Fb%3Fc%23d%2Be%25f");
        QTest::newRow("unreserved marks stay") << QStringLiteral("A-1._~z") << QByteArray("member_id=A-1._~z");
        // The character 王 is three bytes in UTF-8, E7 8E 8B, and each is percent-encoded; the
        // digit after it stays as it is.
        QTest::newRow("non-ASCII as UTF-8") << QStringLiteral("王1") << QByteArray("member_id=%E7%8E%8B1");
        // An empty id does not drop the parameter: the name and the equals sign are still sent.
        QTest::newRow("empty id") << QString() << QByteArray("member_id=");
    }
    void memberIdIsOneQueryValue()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, query);
        // An empty object will do as the answer, because this test looks at the request and not at
        // the record.
        m_server->on("POST", "/member/Info", Answer::json("{}"));
        QVERIFY(!outcomeOf(ApiService::getMemberInfo(id)).threw());
        QCOMPARE(m_server->requestCount(), 1);
        QCOMPARE(m_server->lastRequest().path, QByteArray("/member/Info"));
        QCOMPARE(m_server->lastRequest().rawQuery, query);
    }

    // Any status but 200 is a refusal: one line, the neutral value. The info operations read the refusal body in
    // its declared charset (ISO-8859-1 when none); the member list reads it as UTF-8.
    void refusalAnswersTheNeutralValue_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("line");

        // Both byte strings spell the same text, one in ISO-8859-1 and one in UTF-8. Reading
        // either in the other charset gives a different text, so a wrong choice shows up in the
        // console line.
        const QByteArray latin1 = "caf\xe9 refus\xe9";
        const QByteArray utf8 = "caf\xc3\xa9 refus\xc3\xa9";
        const QString text = QStringLiteral("café refusé");
        for (const Op op : {Op::MemberInfo, Op::ManagerInfo}) {
            const char *name = op == Op::MemberInfo ? "getMemberInfo" : "getManagerInfo";
            // The body would make a valid record, but the status is judged first: with 201 it
            // merely ends up in the console line.
            QTest::newRow(rowName(name, "201 with a record").constData())
                << op << Answer::json("{\"id\":\"x\"}", 201) << QStringLiteral("Error: 201 - {\"id\":\"x\"}");
            // There is no body, so the line stops after the dash and its space.
            QTest::newRow(rowName(name, "204").constData())
                << op << Answer::status_(204) << QStringLiteral("Error: 204 - ");
            QTest::newRow(rowName(name, "Latin-1 declared").constData())
                << op << Answer::text(latin1, 403, "text/plain; charset=iso-8859-1")
                << QStringLiteral("Error: 403 - ") + text;
            QTest::newRow(rowName(name, "Latin-1, no content type").constData())
                << op << Answer::text(latin1, 500, QByteArray()) << QStringLiteral("Error: 500 - ") + text;
            QTest::newRow(rowName(name, "UTF-8 declared").constData())
                << op << Answer::text(utf8, 401, "text/plain; charset=utf-8") << QStringLiteral("Error: 401 - ") + text;
        }
        QTest::newRow("getMemberList: 201 with a list")
            << Op::MemberList << Answer::json("[]", 201) << QStringLiteral("Fetch member list failed: 201 - []");
        QTest::newRow("getMemberList: 204")
            << Op::MemberList << Answer::status_(204) << QStringLiteral("Fetch member list failed: 204 - ");
        // The counterpart of the Latin-1 rows above: the list operation must ignore the declared
        // charset that the info operations follow.
        QTest::newRow("getMemberList: UTF-8 whatever is declared")
            << Op::MemberList << Answer::text(utf8, 401, "text/plain; charset=iso-8859-1")
            << QStringLiteral("Fetch member list failed: 401 - ") + text;
    }
    void refusalAnswersTheNeutralValue()
    {
        QFETCH(Op, op);
        QFETCH(Answer, answer);
        QFETCH(QString, line);
        m_store->persisted = QStringLiteral("tok");
        m_server->on("POST", pathOf(op), answer);
        DiagnosticsCapture console;

        const Result result = run(op);

        QVERIFY2(!result.threw, qPrintable(result.error));
        QCOMPARE(result.records, neutralOf(op));
        // Comparing the whole list fixes the number of lines as well as the wording.
        QCOMPARE(console.lines(), QStringList{line});
        QCOMPARE(m_server->requestCount(), 1);
    }

    // A lost connection or an answer of the wrong shape: one exception line, the neutral value, nothing thrown.
    void unusableAnswerAnswersTheNeutralValue_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<Answer>("answer");

        forEachTokenOp([](Op op, const char *name) {
            QTest::newRow(rowName(name, "connection reset").constData()) << op << Answer::reset();
            // The complete body has the shape the operation expects, a list or an object, so the
            // cut is the one thing wrong with it.
            QTest::newRow(rowName(name, "truncated body").constData())
                << op
                << Answer::truncated(op == Op::MemberList ? "[{\"id\":\"a\"},{\"id\":\"b\"}]"
                                                          : "{\"id\":\"abcdefghijklmnop\"}");
            QTest::newRow(rowName(name, "not JSON").constData()) << op << Answer::text("<html>ok</html>");
            // An empty body is a failure, unlike the empty list "[]" or the empty object "{}",
            // which are valid answers.
            QTest::newRow(rowName(name, "empty body").constData()) << op << Answer::json("");
            // The byte C3 opens a two-byte UTF-8 sequence, but a closing quote follows. The answer
            // must be rejected, not repaired with a replacement character.
            QTest::newRow(rowName(name, "malformed UTF-8 in a text").constData())
                << op << Answer::json(op == Op::MemberList ? "[{\"id\":\"a\xc3\"}]" : "{\"id\":\"a\xc3\"}");
        });
        for (const Op op : {Op::MemberInfo, Op::ManagerInfo}) {
            const char *name = op == Op::MemberInfo ? "getMemberInfo" : "getManagerInfo";
            QTest::newRow(rowName(name, "a list instead of an object").constData())
                << op << Answer::json("[{\"id\":\"a\"}]");
            // A number is not turned into text for the id, although record_count and numMembers do
            // arrive as numbers in the success test.
            QTest::newRow(rowName(name, "id as a number").constData())
                << op << Answer::json("{\"id\":5,\"name\":\"n\"}");
            QTest::newRow(rowName(name, "JSON null").constData()) << op << Answer::json("null");
        }
        // The same digits are accepted when they come as a string; as a bare number they spoil the
        // whole record.
        QTest::newRow("getMemberInfo: birthdate as a number")
            << Op::MemberInfo << Answer::json("{\"id\":\"a\",\"birthdate\":19800102}");
        QTest::newRow("getManagerInfo: department as an object")
            << Op::ManagerInfo << Answer::json("{\"id\":\"d\",\"department\":{}}");
        QTest::newRow("getMemberList: an object instead of the list")
            << Op::MemberList << Answer::json("{\"id\":\"a\"}");
        QTest::newRow("getMemberList: one element not an object")
            << Op::MemberList << Answer::json("[{\"id\":\"a\"},\"b\"]");
        // One bad element discards the whole list: the valid neighbours "a" and "c" must not be
        // returned as a partial roster.
        QTest::newRow("getMemberList: one element with a numeric id")
            << Op::MemberList << Answer::json("[{\"id\":\"a\"},{\"id\":7},{\"id\":\"c\"}]");
    }
    void unusableAnswerAnswersTheNeutralValue()
    {
        QFETCH(Op, op);
        QFETCH(Answer, answer);
        m_store->persisted = QStringLiteral("tok");
        m_server->on("POST", pathOf(op), answer);
        DiagnosticsCapture console;

        const Result result = run(op);

        QVERIFY2(!result.threw, qPrintable(result.error));
        QCOMPARE(result.records, neutralOf(op));
        // Just the prefix is fixed, because the rest depends on whether the connection, the JSON
        // parser or the shape check gave up.
        verifyOneLineStartingWith(console, exceptionPrefixOf(op));
        QVERIFY(m_server->requestCount() >= 1); // Qt may resend a first request whose connection was reset
        QCOMPARE(m_server->lastRequest().path, pathOf(op));
    }

    // An empty roster and a failed fetch return the same empty list. The silent console is what
    // tells them apart, so it is checked here along with the result.
    void emptyRosterIsNoFailure()
    {
        m_server->on("POST", "/manager/MemberList", Answer::json("[]"));
        DiagnosticsCapture console;
        const Result result = run(Op::MemberList);
        QVERIFY(!result.threw);
        QVERIFY(result.records.isEmpty());
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
    }

    // The probes: GET, no body, no token, answer the probed address on 200 only. They never read the token, so a
    // broken credential store does not stop them.
    void profileProbe_data()
    {
        QTest::addColumn<bool>("manager");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("line"); // exact, or the prefix of an exception line

        const Answer picture = Answer::text(photoBytes(), 200, "image/png");
        for (const bool manager : {false, true}) {
            const QByteArray base = manager ? "/manager/Profile/" : "/member/Profile/";
            const QString failed = manager ? QStringLiteral("Manager image fetch failed: ")
                                           : QStringLiteral("Member image fetch failed: ");
            const QString exception = manager ? QStringLiteral("Exception fetching manager image: ")
                                              : QStringLiteral("Exception fetching member image: ");
            const QByteArray who = manager ? "manager" : "member";
            QTest::newRow((who + ": picture exists").constData())
                << manager << QStringLiteral("A123") << base + "A123" << picture << true << QString();
            // The slash, question mark and hash in the id are percent-encoded. Left as they are,
            // they would add a path segment, open a query or cut the address off at a fragment.
            QTest::newRow((who + ": id is one path segment").constData())
                << manager << QStringLiteral("A 1/b?c#d&e") << base + "A%201%2Fb%3Fc%23d%26e" << picture << true
                << QString();
            // The placeholder id is not filtered out beforehand: "--" is sent like another id, and
            // the 404 comes from the server.
            QTest::newRow((who + ": placeholder id refused").constData())
                << manager << QStringLiteral("--") << base + "--" << Answer::status_(404) << false
                << failed + QStringLiteral("404");
            // The body is a complete picture, yet with status 201 it does not count as found.
            QTest::newRow((who + ": 201 is no picture").constData())
                << manager << QStringLiteral("A123") << base + "A123" << Answer::text(photoBytes(), 201, "image/png")
                << false << failed + QStringLiteral("201");
            QTest::newRow((who + ": 204 is no picture").constData())
                << manager << QStringLiteral("A123") << base + "A123" << Answer::status_(204) << false
                << failed + QStringLiteral("204");
            // For a reset, the last column holds the start of the line alone; profileProbe() picks
            // the matching comparison by the answer's fault.
            QTest::newRow((who + ": connection reset").constData())
                << manager << QStringLiteral("A123") << base + "A123" << Answer::reset() << false << exception;
        }
    }
    void profileProbe()
    {
        QFETCH(bool, manager);
        QFETCH(QString, id);
        QFETCH(QByteArray, path);
        QFETCH(Answer, answer);
        QFETCH(bool, found);
        QFETCH(QString, line);
        m_store->persisted = QStringLiteral("secret-token");
        // With a token stored and loading set to fail, a probe that did read the store would run
        // into the error instead of returning its address.
        m_store->loadFailure = Failure::Error;
        m_server->on("GET", path, answer);
        DiagnosticsCapture console;

        const Outcome<std::optional<QString>> outcome =
            outcomeOf(manager ? ApiService::getManagerImage(id) : ApiService::getMemberImage(id));

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        // The address returned is the base URL plus the encoded path that was requested, so it can
        // be fetched as it stands. A missing picture is nullopt, not an empty string.
        if (found)
            QCOMPARE(*outcome.value, std::optional<QString>(m_server->baseUrl() + QString::fromLatin1(path)));
        else
            QCOMPARE(*outcome.value, std::nullopt);
        // An empty line means that nothing may be printed. A reset is compared by prefix because
        // its error text varies, and the refusals are compared in full.
        if (line.isEmpty())
            QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
        else if (answer.fault == Answer::Fault::Reset)
            verifyOneLineStartingWith(console, line);
        else
            QCOMPARE(console.lines(), QStringList{line});

        QVERIFY(m_server->requestCount() >= 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        // The target is the raw path as sent, so this covers the encoding of the id and also rules
        // out an appended query.
        QCOMPARE(request.target, path);
        QCOMPARE(request.bodySize, qint64(0));
        QVERIFY(!request.hasHeader("Content-Type"));
        verifyNoHeaderOfOurs(request);
    }

    // "." and ".." would be resolved away by Qt, even percent-encoded ("/member/Profile/.." is "/member/"):
    // refused before any request, with the probe's exception line.
    void probeRefusesDotIds_data()
    {
        QTest::addColumn<bool>("manager");
        QTest::addColumn<QString>("id");
        for (const bool manager : {false, true}) {
            const char *who = manager ? "manager" : "member";
            QTest::addRow("%s: .", who) << manager << QStringLiteral(".");
            QTest::addRow("%s: ..", who) << manager << QStringLiteral("..");
        }
    }
    // No answer is registered with the server, because the probe must give up before it sends
    // something. The result is the same as for a missing picture: nullopt and one line, with no
    // exception for the caller.
    void probeRefusesDotIds()
    {
        QFETCH(bool, manager);
        QFETCH(QString, id);
        DiagnosticsCapture console;

        const Outcome<std::optional<QString>> outcome =
            outcomeOf(manager ? ApiService::getManagerImage(id) : ApiService::getMemberImage(id));

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(*outcome.value, std::nullopt);
        verifyOneLineStartingWith(console, manager ? QStringLiteral("Exception fetching manager image: ")
                                                   : QStringLiteral("Exception fetching member image: "));
        QTest::qWait(50); // a request sent regardless would arrive by now
        QCOMPARE(m_server->requestCount(), 0);
    }

    // A base URL typed without "http://" parses but names no server: every operation fails as a request would,
    // with its exception line and its neutral value, and nothing is sent.
    void baseUrlWithoutSchemeFailsAsARequest_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QString>("base");

        // Here all six operations take part, since each of them builds its address from the base
        // URL.
        const QList<QPair<Op, const char *>> ops = {
            {Op::MemberInfo, "getMemberInfo"},     {Op::ManagerInfo, "getManagerInfo"},
            {Op::MemberList, "getMemberList"},     {Op::MemberImage, "getMemberImage"},
            {Op::ManagerImage, "getManagerImage"}, {Op::Signup, "memberSignup"}};
        for (const auto &[op, name] : ops) {
            QTest::newRow(rowName(name, "host:port").constData()) << op << QStringLiteral("10.0.0.5:8080");
            // The text before the colon can be taken for a scheme, so a check for an empty scheme
            // alone would let this one through.
            QTest::newRow(rowName(name, "host name read as a scheme").constData())
                << op << QStringLiteral("localhost:8080");
        }
    }
    void baseUrlWithoutSchemeFailsAsARequest()
    {
        QFETCH(Op, op);
        QFETCH(QString, base);
        m_store->persisted = QStringLiteral("tok");
        // This scope sits on top of the one from init(). As a local it ends with the test
        // function, before cleanup() drops the outer one.
        const BaseUrlScope schemeless(base);
        DiagnosticsCapture console;

        QString prefix;
        // The operations report failure in three forms: nullopt from the probes, false from the
        // signup, and the neutral records from the rest. Each branch checks its form and leaves
        // the expected prefix for the common check below.
        switch (op) {
        case Op::MemberImage:
        case Op::ManagerImage: {
            const bool manager = op == Op::ManagerImage;
            const Outcome<std::optional<QString>> outcome = outcomeOf(
                manager ? ApiService::getManagerImage(QStringLiteral("D1")) : ApiService::getMemberImage(kTrickyId));
            QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
            QCOMPARE(*outcome.value, std::nullopt);
            prefix = manager ? QStringLiteral("Exception fetching manager image: ")
                             : QStringLiteral("Exception fetching member image: ");
            break;
        }
        case Op::Signup: {
            // The photo does exist, so the base URL is the one thing that can make this signup
            // fail.
            const Outcome<bool> outcome =
                outcomeOf(ApiService::memberSignup(MemberModel(), writePhoto(QStringLiteral("p.png"))));
            QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
            QCOMPARE(*outcome.value, false);
            prefix = QStringLiteral("Exception during signup: ");
            break;
        }
        default: {
            const Result result = run(op);
            QVERIFY2(!result.threw, qPrintable(result.error));
            QCOMPARE(result.records, neutralOf(op));
            prefix = exceptionPrefixOf(op);
            break;
        }
        }
        verifyOneLineStartingWith(console, prefix);
        // The message has to name the scheme, which shows that the address itself was rejected and
        // that the failure was not some other network error.
        QVERIFY2(console.lines().first().contains(QStringLiteral("scheme")), qPrintable(console.joined()));
        // qWait() keeps the event loop running, so a request that was wrongly queued would get its
        // chance to go out before the count is read.
        QTest::qWait(50);
        QCOMPARE(m_server->requestCount(), 0);
    }

    // The multipart registration: five text parts in order, then the photo; the token in "managerToken".
    void signupSendsTheForm_data()
    {
        QTest::addColumn<MemberModel>("member");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<QByteArray>("birthdate");
        QTest::addColumn<QList<QByteArray>>("utf8Parts"); // the text parts marked as UTF-8 plain text

        // Year, month and day are joined without padding: "2024", "5" and "1" give "202451", not
        // "20240501".
        QTest::newRow("ASCII, one-digit month and day joined as they stand")
            << makeMember(QStringLiteral("A123456789"), QStringLiteral("M"), QStringLiteral("Tom Lee"),
                          QStringLiteral("2024"), QStringLiteral("5"), QStringLiteral("1"))
            << std::optional<QString>(QStringLiteral("tok-1")) << QByteArray("202451") << QList<QByteArray>{};
        // The parts with non-ASCII text, sex and name, are expected to carry a UTF-8 content type.
        // The id, the date and the token are plain ASCII here and go without one.
        QTest::newRow("Chinese name and sex")
            << makeMember(QStringLiteral("B223456789"), QStringLiteral("女"), QStringLiteral("王小明"),
                          QStringLiteral("1980"), QStringLiteral("01"), QStringLiteral("02"))
            << std::optional<QString>(QStringLiteral("tok-2")) << QByteArray("19800102")
            << QList<QByteArray>{"sex", "name"};
        // Placeholders are sent like other values, so three times "--" makes a birthdate of six
        // dashes. A missing token becomes an empty managerToken part, whereas the JSON operations
        // send null.
        QTest::newRow("placeholder date, no token")
            << makeMember(QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--"),
                          QStringLiteral("--"), QStringLiteral("--"))
            << std::optional<QString>() << QByteArray("------") << QList<QByteArray>{};
    }
    void signupSendsTheForm()
    {
        QFETCH(MemberModel, member);
        QFETCH(std::optional<QString>, token);
        QFETCH(QByteArray, birthdate);
        QFETCH(QList<QByteArray>, utf8Parts);
        m_store->persisted = token;
        // The file sits in a subfolder and has a space in its name; further down just "head
        // shot.png" is expected as the file name sent.
        const QString photo = writePhoto(QStringLiteral("pictures/head shot.png"));
        // The server's body is UTF-8 text whatever it declares.
        m_server->on("POST", "/manager/Member_Signup",
                     Answer::text("註冊成功 ok", 200, "text/plain; charset=iso-8859-1"));
        DiagnosticsCapture console;

        const Outcome<bool> outcome = outcomeOf(ApiService::memberSignup(member, photo));

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(*outcome.value, true);
        // Unlike the reading operations, a successful signup prints a line, and that line contains
        // the server's answer.
        QCOMPARE(console.lines(), QStringList{QStringLiteral("Member signup successful: 註冊成功 ok")});
        QCOMPARE(m_server->requestCount(), 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/manager/Member_Signup"));
        // Just the beginning is compared, as the boundary after it is generated by Qt.
        QVERIFY2(request.header("Content-Type").startsWith("multipart/form-data; boundary="),
                 request.header("Content-Type").constData());
        verifyNoHeaderOfOurs(request, {"mime-version"}); // Qt's multipart adds MIME-Version by itself

        const QList<MultipartPart> parts = request.parts();
        QList<QByteArray> names;
        for (const MultipartPart &part : parts)
            names.append(part.name);
        // Comparing the names as one list catches a missing, an extra or a reordered part, so a
        // record count sent by mistake would show up here.
        QCOMPARE(names, (QList<QByteArray>{"id", "sex", "name", "birthdate", "managerToken", "profile_image_file"}));
        // Five values stand against six parts: the loop covers the text parts by position, and the
        // photo, which comes last, is checked after it.
        const QList<QByteArray> values = {member.id.toUtf8(), member.sex.toUtf8(), member.name.toUtf8(), birthdate,
                                          token.value_or(QString()).toUtf8()};
        for (qsizetype i = 0; i < values.size(); ++i) {
            const MultipartPart &part = parts.at(i);
            QCOMPARE(part.body, values.at(i));
            // A file name would make the server treat a text part as an uploaded file.
            QVERIFY2(!part.hasFileName, part.name.constData());
            const QByteArray expectedType = utf8Parts.contains(part.name) ? "text/plain; charset=utf-8" : "";
            QCOMPARE(part.header("Content-Type"), expectedType);
        }
        const MultipartPart &file = parts.last();
        QVERIFY(file.hasFileName);
        QCOMPARE(file.fileName, QByteArray("head shot.png"));
        QCOMPARE(file.header("Content-Type"), QByteArray("application/octet-stream"));
        // The bytes must arrive unchanged, including the zeros, the line breaks and the text that
        // looks like a delimiter.
        QCOMPARE(file.body, photoBytes());
    }

    void signupFailureAnswersFalse_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("line"); // exact, or the prefix of an exception line

        // The answer names no charset, and still the body is read as UTF-8. The info operations
        // would read it as ISO-8859-1.
        QTest::newRow("refused, body read as UTF-8")
            << Answer::text("身分證已存在", 409, "text/plain") << QStringLiteral("Signup failed: 409 - 身分證已存在");
        // A positive body does not help: the signup counts as done with status 200 and with no
        // other 2xx status.
        QTest::newRow("201 is not success")
            << Answer::json("{\"ok\":true}", 201) << QStringLiteral("Signup failed: 201 - {\"ok\":true}");
        QTest::newRow("204 is not success") << Answer::status_(204) << QStringLiteral("Signup failed: 204 - ");
        QTest::newRow("connection reset") << Answer::reset() << QStringLiteral("Exception during signup: ");
    }
    void signupFailureAnswersFalse()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, line);
        m_store->persisted = QStringLiteral("tok");
        m_server->on("POST", "/manager/Member_Signup", answer);
        DiagnosticsCapture console;

        // Member, token and photo are all in order, so the false below comes from the server's
        // answer or the lost connection.
        const Outcome<bool> outcome = outcomeOf(
            ApiService::memberSignup(makeMember(QStringLiteral("A1"), QStringLiteral("F"), QStringLiteral("n"),
                                                QStringLiteral("2000"), QStringLiteral("01"), QStringLiteral("01")),
                                     writePhoto(QStringLiteral("p.jpg"))));

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(*outcome.value, false);
        if (answer.fault == Answer::Fault::Reset)
            verifyOneLineStartingWith(console, line);
        else
            QCOMPARE(console.lines(), QStringList{line});
        QVERIFY(m_server->requestCount() >= 1);
    }

    // What goes wrong before the request reaches the caller as an error, and nothing is sent.
    void failureBeforeTheRequestThrows_data()
    {
        // The three flags choose what goes wrong, and each row sets exactly one, so the exception
        // can be traced to a single cause.
        QTest::addColumn<Op>("op");
        QTest::addColumn<bool>("storeFails");
        QTest::addColumn<bool>("badUrl");
        QTest::addColumn<bool>("photoMissing");

        // The picture probes are missing here because they do not read the token store; for them a
        // failing store is no error, as profileProbe() shows. They get their rows for the base URL
        // below.
        const QList<QPair<Op, const char *>> tokenOps = {{Op::MemberInfo, "getMemberInfo"},
                                                         {Op::ManagerInfo, "getManagerInfo"},
                                                         {Op::MemberList, "getMemberList"},
                                                         {Op::Signup, "memberSignup"}};
        for (const auto &[op, name] : tokenOps) {
            QTest::newRow(rowName(name, "token store fails").constData()) << op << true << false << false;
            QTest::newRow(rowName(name, "base URL unparsable").constData()) << op << false << true << false;
        }
        QTest::newRow("getMemberImage: base URL unparsable") << Op::MemberImage << false << true << false;
        QTest::newRow("getManagerImage: base URL unparsable") << Op::ManagerImage << false << true << false;
        QTest::newRow("memberSignup: photo gone") << Op::Signup << false << false << true;
    }
    void failureBeforeTheRequestThrows()
    {
        QFETCH(Op, op);
        QFETCH(bool, storeFails);
        QFETCH(bool, badUrl);
        QFETCH(bool, photoMissing);
        m_store->persisted = QStringLiteral("tok");
        if (storeFails)
            m_store->loadFailure = Failure::Error;
        // Stays empty unless the row asks for a bad URL, so the other rows keep the working
        // address from init(). A text that is no URL at all must throw, while one that merely
        // lacks its scheme ends in a console line and a neutral value.
        std::optional<BaseUrlScope> broken;
        if (badUrl)
            broken.emplace(QStringLiteral("http://[::1:8080")); // an unclosed bracket: no URL at all
        // The first path lies in the temporary folder, but no file is ever written there; opening
        // it must fail.
        const QString photo =
            photoMissing ? m_dir->filePath(QStringLiteral("moved away.png")) : writePhoto(QStringLiteral("p.png"));

        Ending ending = Ending::Completed;
        // Each call is wrapped in a lambda so that it happens inside the try block of endingOf().
        // Called here directly, an early exception would leave the test before it could be
        // classified.
        switch (op) {
        case Op::MemberInfo:
            ending = endingOf([] { return ApiService::getMemberInfo(kTrickyId); });
            break;
        case Op::ManagerInfo:
            ending = endingOf([] { return ApiService::getManagerInfo(); });
            break;
        case Op::MemberList:
            ending = endingOf([] { return ApiService::getMemberList(); });
            break;
        case Op::MemberImage:
            ending = endingOf([] { return ApiService::getMemberImage(QStringLiteral("A1")); });
            break;
        case Op::ManagerImage:
            ending = endingOf([] { return ApiService::getManagerImage(QStringLiteral("D1")); });
            break;
        case Op::Signup:
            // Capturing the path by reference is enough: endingOf() awaits the task before it
            // returns, and photo lives until the end of the test.
            ending = endingOf([&photo] { return ApiService::memberSignup(MemberModel(), photo); });
            break;
        }

        // Callers hand the task to async::startDetached, which reports what the task throws; a throw from the
        // call itself escapes into the event loop instead.
        QVERIFY2(ending != Ending::ThrewAtCall, "threw when called, before a task existed, not through its task");
        // After the check above, this one catches the remaining case, Completed: the error was
        // swallowed and the caller would never hear of it.
        QVERIFY(ending == Ending::ThrewThroughTask);
        QTest::qWait(50); // a request sent regardless would arrive by now
        QCOMPARE(m_server->requestCount(), 0);
    }

private:
    // A photo in a folder of its own, so that the file name sent is visibly not the whole path.
    QString writePhoto(const QString &relativePath)
    {
        const QString path = m_dir->filePath(relativePath);
        // QFile does not create folders when it opens a file, so "pictures/head shot.png" needs
        // its parent made first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // A short write counts as a failure too, because signupSendsTheForm() compares the
        // received photo with the full bytes. The file is flushed and closed by its destructor on
        // return, before a caller uses the path.
        if (!file.open(QIODevice::WriteOnly) || file.write(photoBytes()) != photoBytes().size())
            qFatal("cannot write the photo");
        return path;
    }

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    // Not reset in cleanup(): the next init() replaces it with the state of a newly installed
    // store.
    std::shared_ptr<FakeTokenStoreState> m_store;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The tests need an event loop for network and timers but no window, so a main function without a
// GUI application is enough. The include after it brings in the meta-object code that a Q_OBJECT
// class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(TestApiProfiles)
#include "test_api_profiles.moc"
