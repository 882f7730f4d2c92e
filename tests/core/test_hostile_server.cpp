// The client's operations against a server that misbehaves on the wire: bodies that never end or end early,
// lengths that lie, connections that drop, a flood of interim answers, silence, and bodies that try to act on the
// terminal. Each case ends in the operation's failure (never in data read from a broken answer), with one clean
// console line, with the request sent once, and with memory that stays bounded.

#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "net/http.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHttpMultiPart>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

Q_DECLARE_METATYPE(testsupport::Answer)

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

enum class Operation { Signin, MemberInfo, MemberList, Signup, Upload, Slices, AiPrediction, PlainMultipart };

struct Target {
    QByteArray method;
    QByteArray path;
};

Target targetOf(Operation operation)
{
    switch (operation) {
    case Operation::Signin:
        return {"POST", "/manager/Signin"};
    case Operation::MemberInfo:
        return {"POST", "/member/Info"};
    case Operation::MemberList:
        return {"POST", "/manager/MemberList"};
    case Operation::Signup:
        return {"POST", "/manager/Member_Signup"};
    case Operation::Upload:
        return {"POST", "/ai/upload/Record"};
    case Operation::Slices:
        return {"GET", "/ai/slice/all/M01/1"};
    case Operation::AiPrediction:
        return {"POST", "/ai/M01"};
    case Operation::PlainMultipart:
        return {"POST", "/form"};
    }
    return {};
}

// What a well-formed 200 answer of the operation would carry, so that a cut or padded copy of it could pass for
// data if the client were careless.
QByteArray goodBody(Operation operation)
{
    switch (operation) {
    case Operation::Signin:
        return R"({"manager_token": "a-new-token-from-a-cut-answer"})";
    case Operation::MemberInfo:
        return R"({"id": "M01", "name": "王小明", "sex": "male", "birth": "19500101", "record_count": 2})";
    case Operation::MemberList:
        return R"([{"id": "M01", "name": "王小明"}, {"id": "M02", "name": "李大華"}])";
    case Operation::Signup:
    case Operation::Upload:
        return R"({"message": "ok"})";
    case Operation::Slices:
        return R"({"axial": []})";
    case Operation::AiPrediction:
        return R"({"brain_age": 71.5})";
    case Operation::PlainMultipart:
        return R"({"message": "ok"})";
    }
    return {};
}

// Whether the operation succeeded, by its own way of telling.
struct Outcome_ {
    bool succeeded = false;
    QString error;
};

} // namespace

Q_DECLARE_METATYPE(Operation)

class TestHostileServer final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::shared_ptr<FakeTokenStoreState> m_store;
    QString m_upload;

    Outcome_ run(Operation operation)
    {
        Outcome_ result;
        switch (operation) {
        case Operation::Signin: {
            const auto outcome = outcomeOf(
                AuthService::signin(QStringLiteral("doctor"), QStringLiteral("pw"), QStringLiteral("manager")));
            result.succeeded = outcome.value.value_or(false);
            result.error = outcome.error;
            break;
        }
        case Operation::MemberInfo: {
            const auto outcome = outcomeOf(ApiService::getMemberInfo(QStringLiteral("M01")));
            result.succeeded = outcome.value && outcome.value->id != QStringLiteral("--");
            result.error = outcome.error;
            break;
        }
        case Operation::MemberList: {
            const auto outcome = outcomeOf(ApiService::getMemberList());
            result.succeeded = outcome.value && !outcome.value->isEmpty();
            result.error = outcome.error;
            break;
        }
        case Operation::Signup: {
            MemberModel member;
            member.id = QStringLiteral("M09");
            const auto outcome = outcomeOf(ApiService::memberSignup(member, m_upload));
            result.succeeded = outcome.value.value_or(false);
            result.error = outcome.error;
            break;
        }
        case Operation::Upload: {
            const auto outcome =
                outcomeOf(ApiService::uploadRecord(QStringLiteral("2024-03-15"), QStringLiteral("M01"), 27, m_upload));
            result.succeeded = outcome.value.value_or(false);
            result.error = outcome.error;
            break;
        }
        case Operation::Slices: {
            const auto outcome = outcomeOf(ApiService::fetchAndUnzipSlices(QStringLiteral("M01"), 1));
            result.succeeded = !outcome.threw();
            result.error = outcome.error;
            break;
        }
        case Operation::AiPrediction: {
            const auto outcome = outcomeOf(ApiService::runAiPrediction(QStringLiteral("M01"), 1));
            result.succeeded = outcome.value && outcome.value->has_value();
            result.error = outcome.error;
            break;
        }
        case Operation::PlainMultipart: {
            // A form as Qt builds it, every part of which Qt could rewind: a byte-array part and a file.
            auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
            QHttpPart text;
            text.setRawHeader("Content-Disposition", "form-data; name=\"member_id\"");
            text.setBody("M01");
            multipart->append(text);
            auto *file = new QFile(m_upload, multipart);
            if (!file->open(QIODevice::ReadOnly))
                qFatal("cannot open the upload");
            QHttpPart filePart;
            filePart.setRawHeader("Content-Disposition", "form-data; name=\"image_file\"; filename=\"scan.nii.gz\"");
            filePart.setBodyDevice(file);
            multipart->append(filePart);
            const auto outcome =
                outcomeOf(http::postMultipart(http::joinUrl(m_server->baseUrl(), QStringLiteral("/form")), multipart));
            result.succeeded = outcome.value && outcome.value->status == 200;
            result.error = outcome.error;
            break;
        }
        }
        return result;
    }

private slots:
    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore(QStringLiteral("old-token"));
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        platform::setTemporaryDirectoryLookup([path = m_temp->path()] { return path; });
        // A 4 MiB file to upload: large enough that a server refusing it early closes while it is still going out.
        m_upload = m_temp->filePath(QStringLiteral("scan.nii.gz"));
        QFile file(m_upload);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4 << 20, 'x'));
    }
    void cleanup()
    {
        http::setStallTimeout(30s);
        platform::setTemporaryDirectoryLookup({});
        m_temp.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    // Broken answers to every kind of request: a failure each time, one clean console line, one send, and a token
    // stored earlier left as it was.
    void brokenAnswersFailEveryOperation_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<int>("fault");

        const QList<QPair<const char *, Operation>> operations = {
            {"sign-in", Operation::Signin},         {"member info", Operation::MemberInfo},
            {"member list", Operation::MemberList}, {"sign-up", Operation::Signup},
            {"upload", Operation::Upload},          {"slices", Operation::Slices}};
        const QList<QPair<const char *, Answer::Fault>> faults = {
            {"body cut short of its length", Answer::Fault::Truncate},
            {"reset after the headers", Answer::Fault::ResetAfterHead},
            {"closed in the middle of a chunk", Answer::Fault::ChunkedCut},
            {"reset before any answer", Answer::Fault::Reset},
        };
        for (const auto &[faultName, fault] : faults) {
            for (const auto &[operationName, operation] : operations)
                QTest::addRow("%s: %s", faultName, operationName) << operation << int(fault);
        }
    }
    void brokenAnswersFailEveryOperation()
    {
        QFETCH(Operation, operation);
        QFETCH(int, fault);
        const Target target = targetOf(operation);
        m_server->on(target.method, target.path, Answer::withFault(Answer::Fault(fault), goodBody(operation)));
        DiagnosticsCapture console;

        const Outcome_ outcome = run(operation);

        QVERIFY2(!outcome.succeeded, "data read from a broken answer");
        QTest::qWait(100); // time for a resend, were there one
        QCOMPARE(m_server->requestsTo(target.path).size(), 1);
        QCOMPARE(m_store->persisted, std::optional<QString>(QStringLiteral("old-token")));
        QVERIFY2(console.lines().size() <= 1, qPrintable(console.joined()));
    }

    // An answer past its cap is abandoned while it arrives, whether it says so in advance or not.
    void answersPastTheirCapAreAbandoned_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("refusal");
        // The cap of a JSON answer is 16 MiB.
        const QString tooLarge = QStringLiteral("the answer is larger than 16777216 bytes");
        QTest::newRow("endless body, member list")
            << Operation::MemberList << Answer::withFault(Answer::Fault::Endless, QByteArray(64 * 1024, '['))
            << tooLarge;
        QTest::newRow("endless body, sign-in")
            << Operation::Signin << Answer::withFault(Answer::Fault::Endless, QByteArray(64 * 1024, ' ')) << tooLarge;
        QTest::newRow("declared length past the cap")
            << Operation::MemberInfo
            << Answer::json(goodBody(Operation::MemberInfo))
                   .withHeader("Content-Length", QByteArray::number(qint64(17) << 20))
            << QStringLiteral("the answer declares 17825792 bytes, more than the 16777216 it may have");
    }
    void answersPastTheirCapAreAbandoned()
    {
        QFETCH(Operation, operation);
        QFETCH(Answer, answer);
        QFETCH(QString, refusal);
        const Target target = targetOf(operation);
        m_server->on(target.method, target.path, answer);
        DiagnosticsCapture console;

        const Outcome_ outcome = run(operation);

        QVERIFY(!outcome.succeeded);
        // Refused for its size (the sign-in throws the reason, the others print it), not for anything read.
        QVERIFY2((outcome.error + console.joined()).contains(refusal),
                 qPrintable(outcome.error + QLatin1Char('|') + console.joined().left(400)));
        // The client read little more than the cap before it went, so its memory did not follow the endless
        // body. What the server got to send past the cap is what Qt holds between the socket and the reply (a few
        // read-ahead windows of 256 KiB; 4 MiB leaves room) and what the kernel holds for a reader that stopped,
        // however late the client's event loop came round to leaving.
        const qint64 readAhead = qint64(4) << 20;
        const qint64 bound = http::kAnswerCap + readAhead + m_server->endlessBytesInTransitLimit();
        QVERIFY2(
            m_server->endlessBytesSent() <= bound,
            qPrintable(
                QStringLiteral("%1 bytes sent, at most %2 expected").arg(m_server->endlessBytesSent()).arg(bound)));
        QVERIFY2(console.lines().size() <= 1, qPrintable(console.joined().left(400))); // the sign-in prints none
        for (const QString &line : console.lines())
            QVERIFY2(line.size() < 400, qPrintable(line.left(400)));
    }

    // A server that accepts and then says nothing: the operation fails once the stall time-out has passed.
    void silentServerTimesOut_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("sign-in") << Operation::Signin;
        QTest::newRow("upload") << Operation::Upload;
        QTest::newRow("slices") << Operation::Slices;
    }
    void silentServerTimesOut()
    {
        QFETCH(Operation, operation);
        http::setStallTimeout(300ms);
        const Target target = targetOf(operation);
        m_server->on(target.method, target.path, Answer::json(goodBody(operation)).withDelay(60000));
        DiagnosticsCapture console;
        QElapsedTimer clock;
        clock.start();

        const Outcome_ outcome = run(operation);

        QVERIFY(!outcome.succeeded);
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_server->requestsTo(target.path).size(), 1);
    }

    // A server that refuses an upload early and closes: the upload fails and is not sent again.
    void uploadRefusedEarlyIsSentOnce()
    {
        m_server->answerEarly("POST", "/ai/upload/Record", 1 << 20, Answer::json(R"({"error": "too large"})", 413));
        DiagnosticsCapture console;

        const Outcome_ outcome = run(Operation::Upload);

        QVERIFY(!outcome.succeeded);
        QTest::qWait(200);
        QCOMPARE(m_server->requestsTo("/ai/upload/Record").size(), 1);
    }

    // A connection reset while a multipart body is still going out fails the request; Qt could rewind the body
    // and send the whole form again on a new connection.
    void uploadResetMidBodyIsSentOnce_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("record upload") << Operation::Upload;
        QTest::newRow("registration with a photo") << Operation::Signup;
        QTest::newRow("any multipart form") << Operation::PlainMultipart;
    }
    void uploadResetMidBodyIsSentOnce()
    {
        QFETCH(Operation, operation);
        // 16 MiB: far more than the socket buffers hold, so most of it is still to send when the reset comes.
        m_upload = m_temp->filePath(QStringLiteral("large.nii.gz"));
        QFile file(m_upload);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(16) << 20));
        file.close();
        const Target target = targetOf(operation);
        m_server->setDiscardBodies(true);
        m_server->answerEarly(target.method, target.path, 1 << 20, Answer::reset());
        DiagnosticsCapture console;

        const Outcome_ outcome = run(operation);

        QVERIFY(!outcome.succeeded);
        QTest::qWait(200); // time for a resend, were there one
        const QList<RecordedRequest> received = m_server->requestsTo(target.path);
        QCOMPARE(received.size(), 1);
        QVERIFY(received.first().bodySize < (qint64(16) << 20));
        QVERIFY2(console.lines().size() <= 1, qPrintable(console.joined()));
    }

    // A redirect is never followed: it is the server's answer, read with its status and body like any refusal,
    // for every kind of request (JSON, form, multipart, GET) and whether or not it asks to keep the body.
    void redirectsAreAnswers_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<int>("status");
        const QList<QPair<const char *, Operation>> operations = {
            {"sign-in (JSON)", Operation::Signin},     {"AI prediction (form)", Operation::AiPrediction},
            {"upload (multipart)", Operation::Upload}, {"sign-up (multipart)", Operation::Signup},
            {"slices (GET)", Operation::Slices},
        };
        for (const int status : {301, 302, 303, 307, 308}) {
            for (const auto &[operationName, operation] : operations)
                QTest::addRow("%d, %s", status, operationName) << operation << status;
        }
    }
    void redirectsAreAnswers()
    {
        QFETCH(Operation, operation);
        QFETCH(int, status);
        const Target target = targetOf(operation);
        const QByteArray refusal = R"({"error": "moved"})";
        m_server->on(target.method, target.path,
                     Answer::json(refusal, status).withHeader("Location", m_server->baseUrl().toUtf8() + "/moved"));
        // Followed, the request would reach an address that accepts anything.
        m_server->on("GET", "/moved", Answer::json(goodBody(operation)));
        m_server->on("POST", "/moved", Answer::json(goodBody(operation)));
        DiagnosticsCapture console;

        const Outcome_ outcome = run(operation);

        QVERIFY(!outcome.succeeded);
        QTest::qWait(100); // time for a request to the new address, were there one
        QCOMPARE(m_server->requestsTo(target.path).size(), 1);
        QCOMPARE(m_server->requestsTo("/moved").size(), 0);
        const QString statusText = QString::number(status);
        switch (operation) {
        case Operation::Signin: // refused, like any other status but 200
            QCOMPARE(outcome.error, QString());
            QCOMPARE(m_store->persisted, std::optional<QString>(QStringLiteral("old-token")));
            break;
        case Operation::Slices:
            QCOMPARE(outcome.error, QStringLiteral("下載失敗: ") + statusText);
            break;
        default: // one refusal line with the status and the body
            QCOMPARE(outcome.error, QString());
            QCOMPARE(console.lines().size(), 1);
            QVERIFY2(console.lines().first().endsWith(statusText + QStringLiteral(" - ") + QString::fromUtf8(refusal)),
                     qPrintable(console.joined()));
            break;
        }
    }

    // Interim answers before the real one are read past, however many.
    void floodOfInterimAnswers()
    {
        Answer answer = Answer::json(goodBody(Operation::MemberList));
        answer.continues = 2000;
        m_server->on("POST", "/manager/MemberList", answer);
        const Outcome_ outcome = run(Operation::MemberList);
        QVERIFY2(outcome.succeeded, qPrintable(outcome.error));
        QCOMPARE(m_server->requestsTo("/manager/MemberList").size(), 1);
    }

    // What a body carries never acts on the terminal: controls of both ranges, separators and bidirectional
    // controls become spaces, in UTF-8 and in ISO-8859-1 bodies alike, and a long body is cut with "…".
    void consoleLinesAreClean_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("shown"); // what the line must end with
        QTest::newRow("C1 in UTF-8") << Answer::text("a\xc2\x9b"
                                                     "31mb\xc2\x85"
                                                     "c",
                                                     500, "text/plain; charset=utf-8")
                                     << QStringLiteral("a 31mb c");
        QTest::newRow("C1 in ISO-8859-1") << Answer::text("a\x9b"
                                                          "31mb",
                                                          500, "text/plain")
                                          << QStringLiteral("a 31mb");
        QTest::newRow("separators and bidi controls")
            << Answer::text("x\xe2\x80\xa8y\xe2\x80\xa9z\xe2\x80\xaeq\xe2\x81\xa6r\xe2\x81\xa9s", 500,
                            "text/plain; charset=utf-8")
            << QStringLiteral("x y z q r s");
        QTest::newRow("C0 and DEL") << Answer::text("a\x1b[2Jb\rc\x7f", 500) << QStringLiteral("a [2Jb c ");
        QTest::newRow("long body") << Answer::text(QByteArray(5000, 'w'), 500) << QStringLiteral("ww…");
    }
    void consoleLinesAreClean()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, shown);
        m_server->on("POST", "/member/Info", answer);
        DiagnosticsCapture console;

        run(Operation::MemberInfo);

        QCOMPARE(console.lines().size(), 1);
        const QString line = console.lines().first();
        QVERIFY2(line.endsWith(shown), qPrintable(line.right(60)));
        QVERIFY(line.size() <= 2001);
    }

    // Cutting keeps whole characters: a character outside the BMP at the cut is dropped, never halved.
    void cleanLineCutsWholeCharacters()
    {
        const QString emoji = QStringLiteral("😀");
        const QString line = QString(1999, QLatin1Char('a')) + emoji + QStringLiteral("tail");
        const QString cleaned = diagnostics::cleanLine(line);
        QCOMPARE(cleaned, QString(1999, QLatin1Char('a')) + QChar(0x2026));
        QCOMPARE(diagnostics::cleanLine(QString(2000, QLatin1Char('b'))), QString(2000, QLatin1Char('b')));
    }

    // A NUL byte ends the input for the general JSON reader; an answer holding one is refused, not read up to it.
    void answerWithANulByteIsRefused()
    {
        m_server->on("POST", "/member/Info",
                     Answer::json(goodBody(Operation::MemberInfo) + QByteArray(1, '\0') + "]]"));
        DiagnosticsCapture console;
        QVERIFY(!run(Operation::MemberInfo).succeeded);
        QCOMPARE(console.lines().size(), 1);
    }

    // The sign-in reads its answer with the same nesting limit as every other answer.
    void deeplyNestedSigninAnswerIsRefused()
    {
        m_server->on(
            "POST", "/manager/Signin",
            Answer::json("{\"manager_token\": \"t\", \"x\": " + QByteArray(300, '[') + QByteArray(300, ']') + "}"));
        DiagnosticsCapture console;
        QVERIFY(!run(Operation::Signin).succeeded);
        QCOMPARE(m_store->persisted, std::optional<QString>(QStringLiteral("old-token")));
    }
};

QTEST_GUILESS_MAIN(TestHostileServer)
#include "test_hostile_server.moc"
