/*
 * Runs a whole server inside the test program, listening on a loopback port in a second thread,
 * and checks its routes by talking to it over HTTP. The set-up puts two managers straight into the
 * store, signs one member up under each, and keeps the tokens and a small volume that later tests
 * send. Records uploaded for member A1 stay for the rest of the run, so tests work from the
 * current record count and not from fixed numbers. Counts of stored files are checked against that
 * same count, which holds while A1 alone has records. The last tests, on the command line and the
 * default data folder, call plain functions and send no requests.
 */
#include "command_line.h"
#include "passwords.h"
#include "platform.h"
#include "routes.h"
#include "synthetic.h"
#include "test_http_client.h"

#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

using namespace server;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Opened as binary so that CR LF and other bytes come through unchanged on Windows too; the bytes
// are compressed volumes. A file that can't be opened gives an empty string.
std::string readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // On an rvalue stream, str() can hand over its buffer and spare a copy of the whole file.
    return std::move(bytes).str();
}

// Counts regular files at any depth, leaving folders out. A folder that does not exist makes the
// iterator throw, so a wrong path can't pass for an empty folder.
std::size_t filesIn(const fs::path &folder)
{
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        count += it->is_regular_file();
    return count;
}

// The 8 bytes of the PNG signature and 17 of plain text, 25 in all: enough for the sign-up to take
// it as a picture, though no decoder could draw it. The length must follow the literal if that is
// changed.
const std::string kPng("\x89PNG\r\n\x1a\nrest of a picture", 25);

} // namespace

// Qt Test calls the private slots in the order they are declared, and a slot with a _data partner
// once for each row of it. The slots share one server and one store, so a new test that uploads
// for another member, or uploads a second head, upsets the file counts checked here.
class TestServerRoutes : public QObject {
    Q_OBJECT

private:
    // Declared before the server, so destroyed after it: the folder is still there for as long as
    // the server object lives.
    QTemporaryDir m_dir;
    fs::path m_data;
    std::unique_ptr<AnalysisServer> m_server;
    // Runs listen(). It must be joined before the object goes, as destroying a joinable
    // std::thread ends the program.
    std::thread m_thread;
    // 0 until bind() has given the real port.
    int m_port = 0;
    std::string m_volume; // a small gzipped brain
    std::string m_first;  // manager tokens
    std::string m_second;
    std::string m_member; // A1's token

    // Each request gets a client of its own, so no test depends on what an earlier one left in it.
    // The timeout leaves room for the slow requests, such as estimates, yet ends a hang.
    testhttp::Client client() const
    {
        testhttp::Client cli("127.0.0.1", m_port);
        cli.setTimeout(std::chrono::seconds(30));
        return cli;
    }

    testhttp::Result postJson(const std::string &path, const json &body) const
    {
        return client().post(path, body.dump(), "application/json; charset=utf-8");
    }
    // The body must come ready-made as name=value pairs joined by &; nothing is escaped here.
    testhttp::Result postForm(const std::string &path, const std::string &body) const
    {
        return client().post(path, body, "application/x-www-form-urlencoded; charset=utf-8");
    }
    // The role is used twice: "manager" posts to /manager/Signin and reads manager_token from the
    // answer. No answer and any status but 200 both give an empty token, so callers check with
    // empty().
    std::string signIn(const char *role, const std::string &id, const std::string &password) const
    {
        const auto res = postJson(std::string("/") + role + "/Signin", {{"id", id}, {"password", password}});
        if (!res || res->status != 200)
            return {};
        return json::parse(res->body).at(std::string(role) + "_token").get<std::string>();
    }
    // Sends the upload as multipart parts. An empty mmse leaves its part out altogether, which is
    // how a record without a score is made, and withFile = false does the same for the volume.
    testhttp::Result upload(const std::string &token, const std::string &member, const std::string &date,
                            const std::string &mmse, const std::string &bytes, bool withFile = true) const
    {
        testhttp::FormParts items{
            {"managerToken", token, "", ""}, {"member_id", member, "", ""}, {"date", date, "", ""}};
        if (!mmse.empty())
            items.push_back({"MMSE_score", mmse, "", ""});
        if (withFile)
            items.push_back({"image_file", bytes, "brain.nii.gz", "application/gzip"});
        return client().post("/ai/upload/Record", items);
    }
    // -1 where no answer came, so that a comparison fails with a readable number and an empty
    // result is not dereferenced.
    int status(const testhttp::Result &res) const { return res ? res->status : -1; }
    // Asks with the first manager's token, so it works for that manager's members alone. For
    // another's member the answer is an error object, and size() would count its keys, not
    // records.
    int recordCount(const std::string &member) const
    {
        return static_cast<int>(
            json::parse(postJson("/member/RecordsList?member_id=" + member, {{"token", m_first}})->body).size());
    }

private slots:
    // Qt calls this once before the tests. The order matters: the port is known after bind(),
    // requests need a listening server, and the sign-ups need the managers' tokens.
    void initTestCase()
    {
        // A subfolder of the temporary one, so that the volumes the tests write for themselves can
        // lie beside the server's data and stay out of the file counts.
        m_data = fs::path(m_dir.path().toStdString()) / "data";
        ServerConfig config;
        config.dataDir = m_data;
        config.maxUploadBytes = 2 * 1024 * 1024; // the template head is 0.9 MB
        m_server = std::make_unique<AnalysisServer>(config);
        // Port 0 lets the system choose a free one, so runs side by side don't collide; bind()
        // returns the port it got.
        m_port = m_server->bind("127.0.0.1", 0);
        m_thread = std::thread([this] { m_server->listen(); });
        // Without this wait the first sign-in could be sent before the new thread is serving.
        m_server->waitUntilReady();

        // Managers go into the store directly, with hashed passwords as the sign-in expects them.
        // There are two so that tests can try one manager's token on the other's member.
        Store &store = m_server->service().store();
        QVERIFY(store.addManager({"m1", "Dr Lin", "Neurology", {}, {}}, hashPassword("first-manager")));
        QVERIFY(store.addManager({"m2", "Dr Chen", "Radiology", {}, {}}, hashPassword("second-manager")));
        m_first = signIn("manager", "m1", "first-manager");
        m_second = signIn("manager", "m2", "second-manager");
        QVERIFY(!m_first.empty() && !m_second.empty());

        // The text parts carry non-ASCII characters, which the member list must give back
        // unchanged later. The birth date, 29 February in a leap year, is what the age checks
        // around 1 March rest on.
        const auto signUp = [&](const std::string &token, const char *id) {
            return status(
                client().post("/manager/Member_Signup",
                              testhttp::FormParts{{"id", id, "", ""},
                                                  {"sex", "女", "", "text/plain; charset=utf-8"},
                                                  {"name", "林美華", "", "text/plain; charset=utf-8"},
                                                  {"birthdate", "19600229", "", ""},
                                                  {"managerToken", token, "", ""},
                                                  {"profile_image_file", kPng, "me.png", "application/octet-stream"}}));
        };
        // A1 belongs to the first manager and B2 to the second. The third call shows that an id is
        // taken for everyone: the first manager can't have a B2 as well.
        QCOMPARE(signUp(m_first, "A1"), 200);
        QCOMPARE(signUp(m_second, "B2"), 200);
        QCOMPARE(signUp(m_first, "B2"), 409);
        // The initial password of a member is the birth date.
        m_member = signIn("member", "A1", "19600229");
        QVERIFY(!m_member.empty());

        // Written to disk and read back, since the tests need the file's bytes to send, not the
        // volume itself.
        const fs::path file = m_data.parent_path() / "brain.nii.gz";
        synthetic::writeFile(file, synthetic::brainVolume()); // the smallest kind of volume the estimate accepts
        m_volume = readBytes(file);
    }

    // stop() makes listen() return, which lets join() finish; joining first would wait for ever.
    void cleanupTestCase()
    {
        m_server->stop();
        m_thread.join();
    }

    // A wrong password and an unknown id get the same 401, so the status does not tell which ids
    // exist. A manager's id and password don't open the member sign-in. A missing password or a
    // body that is not JSON is a malformed request, 400.
    void signInRefusals()
    {
        QCOMPARE(status(postJson("/manager/Signin", {{"id", "m1"}, {"password", "wrong-password"}})), 401);
        QCOMPARE(status(postJson("/manager/Signin", {{"id", "nobody"}, {"password", "first-manager"}})), 401);
        QCOMPARE(status(postJson("/member/Signin", {{"id", "m1"}, {"password", "first-manager"}})), 401);
        QCOMPARE(status(postJson("/manager/Signin", {{"id", "m1"}})), 400);
        QCOMPARE(status(client().post("/manager/Signin", "not json", "application/json")), 400);
    }

    // A target past the cap is refused before any route is looked at, whichever route it would reach, and the
    // server goes on serving: however long a path, looking it up must not take the server down.
    void longTargetsAreRefused_data()
    {
        // The values of a row are streamed in the order of these columns and must have exactly
        // their types, hence the conversions to QString in the row helpers.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected");
        const std::string id(60'000, 'x');
        std::string escaped; // 60,000 bytes as sent, 20,000 decoded
        for (int n = 0; n < 20'000; ++n)
            escaped += "%41";
        const auto row = [](const char *name, const char *method, const std::string &path, int expected) {
            QTest::newRow(name) << QString::fromUtf8(method) << QString::fromStdString(path) << expected;
        };
        // The long text is put in turn into each kind of place a route reads from: the last
        // segment, a middle segment, an escaped segment and the query.
        row("member picture", "GET", "/member/Profile/" + id, 414);
        row("manager picture", "GET", "/manager/Profile/" + id, 414);
        row("slices", "GET", "/ai/slice/all/" + id + "/1", 414);
        row("estimate", "POST", "/ai/" + id, 414);
        row("slicing", "POST", "/ai/restore/" + id, 414);
        row("unknown path", "GET", "/" + id, 414);
        row("escaped id", "GET", "/member/Profile/" + escaped, 414);
        row("long query", "POST", "/member/RecordsList?member_id=" + id, 414);
        const std::string prefix = "/member/Profile/";
        // The prefix is 16 bytes, so the fill brings the whole target to exactly kMaxTargetBytes.
        // That one is still looked up and gets 404, as no such member has a picture; the next row,
        // a byte longer, gets 414. Together they fix the cap as inclusive.
        row("at the cap", "GET", prefix + std::string(kMaxTargetBytes - prefix.size(), 'x'), 404);
        row("one past the cap", "GET", prefix + std::string(kMaxTargetBytes - prefix.size() + 1, 'x'), 414);
    }
    void longTargetsAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, expected);
        // The POST rows carry a valid manager token, so a refusal can't be put down to a missing
        // sign-in.
        const testhttp::Result res = method == QStringLiteral("GET")
                                         ? client().get(path.toStdString())
                                         : postForm(path.toStdString(), "manager_token=" + m_first);
        // No answer at all, as when the server has gone down, fails here with the client's own
        // message.
        QVERIFY2(res, res.error().c_str());
        QCOMPARE(res->status, expected);
        QVERIFY(json::parse(res->body).contains("error"));
        // A fresh sign-in after the refusal shows that the server still answers.
        QVERIFY(!signIn("manager", "m1", "first-manager").empty());
    }

    // Which paths reach a route, and what the route is given: an unrouted path is 404 "not found", a routed one
    // answers with its own words.
    void pathsMatchTheirRoutes_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("error");
        // The path doubles as the row's name, so a failure shows at once which path it was.
        const auto row = [](const char *method, const char *path, int expected, const char *error) {
            QTest::newRow(path) << QString::fromUtf8(method) << QString::fromUtf8(path) << expected
                                << QString::fromUtf8(error);
        };
        // These three succeed because A1 was signed up with a picture in initTestCase. Z9 has
        // none, and its "no picture" shows that the route itself was reached.
        row("GET", "/member/Profile/A1", 200, "");
        row("GET", "/member/Profile/%41%31", 200, ""); // the segment is given decoded
        row("GET", "/member/Profile/A1?size=1", 200, "");
        row("GET", "/member/Profile/Z9", 404, "no picture");
        row("GET", "/member/Profile/", 404, "not found");
        row("GET", "/member/Profile/A1/", 404, "not found");
        row("GET", "/member/Profile/A1%2F", 404, "not found"); // an escaped slash separates like any other
        row("GET", "/member/Profile/A1%2Fx", 404, "not found");
        row("GET", "/member/profile/A1", 404, "not found");
        row("GET", "//member/Profile/A1", 404, "not found");
        // The three kinds of record number part ways here: 999999 is accepted and looked up,
        // 1234567 reaches the route but is refused as too long, and x does not match the route at
        // all, so it reads like an unknown path.
        row("GET", "/ai/slice/all/A1/999999", 404, "no slices are stored for this record");
        row("GET", "/ai/slice/all/A1/1234567", 400, "record_count must be a record number");
        row("GET", "/ai/slice/all/A1/x", 404, "not found");
        row("GET", "/ai/slice/all/A1/1x", 404, "not found");
        row("GET", "/ai/slice/all/A1/", 404, "not found");
        row("GET", "/ai/slice/all/A1/1/extra", 404, "not found");
        row("GET", "/ai/slice/all//1", 404, "not found");
        // The POST rows send an empty body. A routed path therefore stops at the missing token,
        // 401, before anyone asks whether Z9 exists.
        row("POST", "/ai/Z9", 401, "sign in again");
        row("POST", "/ai/", 404, "not found");
        row("POST", "/ai/Z9/", 404, "not found");
        row("POST", "/ai/restore/Z9", 401, "sign in again");
        row("POST", "/ai/restore/Z9/", 404, "not found");
        row("POST", "/manager/Info/", 404, "not found");
        // The path exists for POST; with the wrong method it counts as unrouted, 404 and not 405.
        row("GET", "/manager/Info", 404, "not found");
    }
    void pathsMatchTheirRoutes()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, expected);
        QFETCH(QString, error);
        const testhttp::Result res =
            method == QStringLiteral("GET") ? client().get(path.toStdString()) : postForm(path.toStdString(), "");
        QCOMPARE(status(res), expected);
        // The rows that succeed return a picture, which is not JSON, so the body is parsed for the
        // refusals alone.
        if (expected != 200)
            QCOMPARE(QString::fromStdString(json::parse(res->body).at("error").get<std::string>()), error);
    }

    // Three refusals are told apart. 401: no valid token. 403: a member's token on a manager's
    // endpoint or on another member. 404: a manager asking for someone else's member, the same
    // answer as for an id that does not exist, so it does not give away that the id is in use.
    void tokensOpenOnlyTheirOwnData_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected");
        // "who" picks the token and "method" the body: json posts it as "token", form as
        // "manager_token".
        const auto row = [](const char *name, const char *who, const char *method, const char *path, int expected) {
            QTest::newRow(name) << QString::fromUtf8(who) << QString::fromUtf8(method) << QString::fromUtf8(path)
                                << expected;
        };
        row("member on manager info", "member", "json", "/manager/Info", 403);
        row("member on member list", "member", "json", "/manager/MemberList", 403);
        row("member on AI", "member", "form", "/ai/A1?record_count=1", 403);
        row("member on slicing", "member", "form", "/ai/restore/A1?record_count=1", 403);
        row("member on another member", "member", "json", "/member/Info?member_id=B2", 403);
        row("member on own info", "member", "json", "/member/Info?member_id=A1", 200);
        row("member on own records", "member", "json", "/member/RecordsList?member_id=A1", 200);
        row("manager on another's member", "second", "json", "/member/Info?member_id=A1", 404);
        row("manager on another's records", "second", "json", "/member/RecordsList?member_id=A1", 404);
        row("manager on another's AI", "second", "form", "/ai/A1?record_count=1", 404);
        row("manager on unknown member", "first", "json", "/member/Info?member_id=Z9", 404);
        row("manager on own member", "first", "json", "/member/Info?member_id=A1", 200);
        row("percent-encoded id", "first", "json", "/member/Info?member_id=%41%31", 200);
        row("forged token", "forged", "json", "/manager/Info", 401);
        row("no token", "none", "json", "/manager/MemberList", 401);
    }
    void tokensOpenOnlyTheirOwnData()
    {
        QFETCH(QString, who);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, expected);
        // The forged token is 64 letters the server has not given out. Any other word, such as
        // "none", leaves the token empty.
        std::string token = who == QStringLiteral("member")   ? m_member
                            : who == QStringLiteral("first")  ? m_first
                            : who == QStringLiteral("second") ? m_second
                            : who == QStringLiteral("forged") ? std::string(64, 'a')
                                                              : std::string();
        // An empty token goes out as JSON null, so the route has to cope with a key that is there
        // but holds no string.
        const testhttp::Result res =
            method == QStringLiteral("json")
                ? postJson(path.toStdString(), {{"token", token.empty() ? json() : json(token)}})
                : postForm(path.toStdString(), "manager_token=" + token);
        QCOMPARE(status(res), expected);
        if (expected != 200)
            QVERIFY(json::parse(res->body).contains("error"));
        // A member token on the upload is refused like any manager endpoint.
        if (who == QStringLiteral("member"))
            QCOMPARE(status(upload(m_member, "A1", "20240301", "", m_volume)), 403);
    }

    // Each row names one thing wrong with an otherwise good upload.
    void refusedUploadsStoreNothing_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<int>("expected");
        QTest::newRow("not NIfTI") << QStringLiteral("text") << 400;
        QTest::newRow("MMSE 45") << QStringLiteral("mmse45") << 400;
        QTest::newRow("MMSE not a number") << QStringLiteral("mmse-text") << 400;
        QTest::newRow("no such date") << QStringLiteral("date") << 400;
        QTest::newRow("scan before birth") << QStringLiteral("early") << 400;
        QTest::newRow("over the size cap") << QStringLiteral("large") << 413;
        QTest::newRow("no file") << QStringLiteral("nofile") << 400;
        QTest::newRow("another manager's member") << QStringLiteral("other") << 404;
        QTest::newRow("truncated volume") << QStringLiteral("truncated") << 400;
    }
    void refusedUploadsStoreNothing()
    {
        QFETCH(QString, case_);
        QFETCH(int, expected);
        // These values together are accepted, as aRecordGoesThroughEveryStep shows with the same
        // ones. One of them is changed below, so the status must come from that change.
        std::string bytes = m_volume;
        std::string date = "20240301";
        std::string mmse = "27";
        std::string token = m_first;
        // The date 20240230 does not exist, as February 2024 has 29 days, and 19591231 lies before
        // A1's birth on 19600229. The large case appends 2 MiB to the volume, which passes the 2
        // MiB cap whatever the volume's own size. The truncated one keeps half of the gzip stream:
        // its beginning is good and its end is missing.
        if (case_ == QStringLiteral("text"))
            bytes = "just some text, not a brain";
        else if (case_ == QStringLiteral("mmse45"))
            mmse = "45";
        else if (case_ == QStringLiteral("mmse-text"))
            mmse = "2x";
        else if (case_ == QStringLiteral("date"))
            date = "20240230";
        else if (case_ == QStringLiteral("early"))
            date = "19591231";
        else if (case_ == QStringLiteral("large"))
            bytes.append(2 * 1024 * 1024, '\0');
        else if (case_ == QStringLiteral("other"))
            token = m_second;
        else if (case_ == QStringLiteral("truncated"))
            bytes.resize(bytes.size() / 2);
        // Counted before the upload, so the test holds however many records A1 has already.
        const int before = recordCount("A1");
        QCOMPARE(status(upload(token, "A1", date, mmse, bytes, case_ != QStringLiteral("nofile"))), expected);
        QCOMPARE(recordCount("A1"), before);
        // A refused upload must not leave its received bytes behind either.
        QCOMPARE(filesIn(m_data / "incoming"), std::size_t(0));
        // With 3 records there must be 6 files. The folder holds the volumes of all members, so
        // this relies on A1 being the one member with records.
        QCOMPARE(filesIn(m_data / "volumes"), std::size_t(2 * before)); // each volume and what its check kept
    }

    // Upload, estimate, slice and download one record; the record list carries what was computed.
    void aRecordGoesThroughEveryStep()
    {
        // A member's records are numbered from 1 in the order of upload, so the next number is the
        // count plus one.
        const int number = recordCount("A1") + 1;
        const auto created = upload(m_first, "A1", "20240301", "27", m_volume);
        QCOMPARE(status(created), 200);
        QCOMPARE(json::parse(created->body).at("record_count").get<int>(), number);
        // Read with the member's own token here and with the manager's below; both see the record.
        // The newest record is the last in the list.
        const auto before = json::parse(postJson("/member/RecordsList?member_id=A1", {{"token", m_member}})->body);
        // The scan is dated 1 March 2024, just after the 64th birthday: 2024 - 1960 = 64. Until
        // the estimate has run, brain_age is null.
        QCOMPARE(before.back().at("actual_age").get<int>(), 64); // born 29 February 1960
        QVERIFY(before.back().at("brain_age").is_null());

        const std::string query = "?record_count=" + std::to_string(number);
        const auto ai = postForm("/ai/A1" + query, "manager_token=" + m_first);
        QCOMPARE(status(ai), 200);
        const json estimate = json::parse(ai->body);
        QVERIFY(estimate.at("brainAge").is_number());
        QVERIFY(estimate.at("riskScore").is_string());
        QCOMPARE(estimate.at("note").get<std::string>(), std::string(kEstimateNote));
        const auto after = json::parse(postJson("/member/RecordsList?member_id=A1", {{"token", m_first}})->body);
        // Compared as JSON values, so what was stored must be exactly what the estimate answered,
        // with no rounding in between.
        QVERIFY(after.back().at("brain_age") == estimate.at("brainAge"));
        QVERIFY(after.back().at("risk_score") == estimate.at("riskScore"));
        QCOMPARE(after.back().at("MMSE_score").get<int>(), 27);
        QCOMPARE(after.back().at("date").get<std::string>(), std::string("20240301"));

        const std::string slices = "/ai/slice/all/A1/" + std::to_string(number);
        QCOMPARE(status(client().get(slices)), 404); // not sliced yet
        // The record number goes both in the query and in the body, and the two must agree: 99 in
        // the body against another number in the query is refused.
        QCOMPARE(status(postForm("/ai/restore/A1" + query, "record_count=99&manager_token=" + m_first)), 400);
        QCOMPARE(status(postForm("/ai/restore/A1" + query,
                                 "record_count=" + std::to_string(number) + "&manager_token=" + m_first)),
                 200);
        const auto answer = client().get(slices);
        QCOMPARE(status(answer), 200);
        QCOMPARE(answer->header("Transfer-Encoding"), std::string("chunked"));
        // ordered_json keeps the keys as they came. Plain json would sort them and move sagittal
        // behind the gradCAM keys, so the order could not be checked.
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(answer->body);
        std::vector<std::string> keys;
        for (const auto &item : parsed.items())
            keys.push_back(item.key());
        QCOMPARE(keys, (std::vector<std::string>{"axial", "coronal", "sagittal", "gradCAM_axial", "gradCAM_coronal",
                                                 "gradCAM_sagittal"}));
        // One image for each slice along the axis: the axial ones follow the third dimension, the
        // sagittal ones the first.
        QCOMPARE(parsed.at("axial").size(), std::size_t(synthetic::kBrainDims[2]));
        QCOMPARE(parsed.at("gradCAM_sagittal").size(), std::size_t(synthetic::kBrainDims[0]));
        // The slices are PNG pictures in base64. fromData gives a null image if the bytes do not
        // decode, so this checks a real picture and not just a string.
        QVERIFY(!QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(parsed.at("coronal")[3])), "PNG")
                     .isNull());

        // One past the newest record is a well-formed number with no record, 404. Zero can't be a
        // record number, 400.
        const std::string missing = "?record_count=" + std::to_string(number + 1);
        QCOMPARE(status(postForm("/ai/A1" + missing, "manager_token=" + m_first)), 404);
        QCOMPARE(status(postForm("/ai/A1?record_count=0", "manager_token=" + m_first)), 400);
    }

    // A head with scalp and skull: its brain is extracted at the upload and its mask kept beside the volume; the
    // estimate says so; the grey slices show the whole head, the heat-maps tint the brain alone.
    void aHeadHasItsBrainExtracted()
    {
        const fs::path file = m_data.parent_path() / "head.nii.gz";
        synthetic::writeFile(file, synthetic::brainVolume(true));
        const int number = recordCount("A1") + 1;
        QCOMPARE(status(upload(m_first, "A1", "20240301", "27", readBytes(file))), 200);
        // Beside each volume what its check found: a mask, some kilobytes, for the head alone.
        std::vector<std::uintmax_t> kept;
        // There is one .brain file for each volume, also for those that needed no extraction;
        // theirs are small. A size over 1000 bytes therefore marks a stored mask, and exactly one
        // may be found, which needs this to be the one test that uploads a head.
        for (const auto &entry : fs::directory_iterator(m_data / "volumes")) {
            if (entry.path().extension() == ".brain")
                kept.push_back(entry.file_size());
        }
        QCOMPARE(kept.size(), std::size_t(number));
        QCOMPARE(std::count_if(kept.begin(), kept.end(), [](std::uintmax_t size) { return size > 1000; }), 1L);

        const std::string query = "?record_count=" + std::to_string(number);
        const auto ai = postForm("/ai/A1" + query, "manager_token=" + m_first);
        QCOMPARE(status(ai), 200);
        const json estimate = json::parse(ai->body);
        QVERIFY2(estimate.at("method").get<std::string>().find("brain extracted") != std::string::npos,
                 ai->body.c_str());

        QCOMPARE(status(postForm("/ai/restore/A1" + query,
                                 "record_count=" + std::to_string(number) + "&manager_token=" + m_first)),
                 200);
        const json slices = json::parse(client().get("/ai/slice/all/A1/" + std::to_string(number))->body);
        // Takes the middle axial slice, where the brain is cut through, and converts it to RGB32
        // so that pixels read the same way whatever format the PNG used.
        const auto image = [&](const char *key) {
            const int middle = synthetic::kBrainDims[2] / 2;
            return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(slices.at(key)[middle])), "PNG")
                .convertToFormat(QImage::Format_RGB32);
        };
        const QImage grey = image("axial");
        const QImage heat = image("gradCAM_axial");
        // The same x and row must mean the same point in both images for the comparison below.
        QCOMPARE(heat.size(), grey.size());
        // Along the middle row: the brightest pixel is the scalp, outside the brain, untinted in the heat-map;
        // the brain within is tinted somewhere.
        const int row = grey.height() / 2;
        int brightest = 0;
        int tinted = 0;
        // A grey pixel has equal red and green, so more red than green means tinted; the
        // comparison adds 1 or 0 to the count. Among equally bright pixels the leftmost is kept,
        // as the test is a strict greater-than.
        for (int x = 0; x < grey.width(); ++x) {
            if (qGray(grey.pixel(x, row)) > qGray(grey.pixel(brightest, row)))
                brightest = x;
            tinted += qRed(heat.pixel(x, row)) > qGreen(heat.pixel(x, row));
        }
        // The scalp lies at the rim, so the brightest pixel must be within 8 pixels of the left or
        // right edge. Were it further in, the next check would be looking at the wrong tissue.
        QVERIFY2(brightest < 8 || brightest >= grey.width() - 8, qPrintable(QString::number(brightest)));
        QCOMPARE(qRed(heat.pixel(brightest, row)), qGreen(heat.pixel(brightest, row)));
        QVERIFY(tinted > 0);
    }

    // Leaves the MMSE score out: the estimate still succeeds, but the risk score, which needs it,
    // is null.
    void aRecordWithoutAScoreHasNoRisk()
    {
        QCOMPARE(status(upload(m_first, "A1", "20240228", "", m_volume)), 200);
        const auto records = json::parse(postJson("/member/RecordsList?member_id=A1", {{"token", m_first}})->body);
        // 28 February 2024 is one day short of the 64th birthday, so the age is still 63. The
        // record is found at the end of the list though its scan date is earlier than the others':
        // the list follows the uploads, not the dates.
        QCOMPARE(records.back().at("actual_age").get<int>(), 63); // the day before the birthday
        QVERIFY(records.back().at("MMSE_score").is_null());
        // The newest record's number equals the size of the list.
        const auto ai = postForm("/ai/A1?record_count=" + std::to_string(records.size()), "manager_token=" + m_first);
        QCOMPARE(status(ai), 200);
        QVERIFY(json::parse(ai->body).at("riskScore").is_null());
    }

    // An id the client could not keep slices for (it cannot name a folder on every desktop) is refused, and the
    // refusal names what is refused.
    void idsTheClientRefusesAreRefused_data()
    {
        QTest::addColumn<QString>("id");
        for (const char *id : {"a:b", "a*b", "a\"b", "a<b", "a>b", "a|b", "a b", "a%b", "a?b"})
            QTest::newRow(id) << QString::fromUtf8(id);
    }
    void idsTheClientRefusesAreRefused()
    {
        QFETCH(QString, id);
        // The other fields are well formed, so the id is the reason for the refusal.
        const auto res = client().post("/manager/Member_Signup",
                                       testhttp::FormParts{{"id", id.toStdString(), "", ""},
                                                           {"sex", "M", "", ""},
                                                           {"name", "Chen", "", ""},
                                                           {"birthdate", "19700101", "", ""},
                                                           {"managerToken", m_first, "", ""},
                                                           {"profile_image_file", kPng, "me.png", "image/png"}});
        QCOMPARE(status(res), 400);
        const std::string error = json::parse(res->body).at("error").get<std::string>();
        // The message must list the characters, so a 400 given for some other field does not pass.
        QVERIFY2(error.find(": * \" < > or |") != std::string::npos, error.c_str());
        // The id check itself must agree with what the route answered.
        QVERIFY(!isAccountId(id.toStdString()));
    }

    void signUpChecksAndPictures()
    {
        const auto signUp = [&](const char *id, const char *birthdate, const std::string &photo) {
            return status(client().post(
                "/manager/Member_Signup",
                testhttp::FormParts{{"id", id, "", ""},
                                    {"sex", "M", "", ""},
                                    {"name", "Chen", "", ""},
                                    {"birthdate", birthdate, "", ""},
                                    {"managerToken", m_first, "", ""},
                                    {"profile_image_file", photo, "me.png", "application/octet-stream"}}));
        };
        // The refused sign-ups below, among them one with a good picture and a taken id, must
        // leave this number unchanged.
        const std::size_t photos = filesIn(m_data / "photos");
        // In turn: a picture without the signature, a date with hyphens where eight digits are
        // wanted, a slash in the id, and an id already in use.
        QCOMPARE(signUp("C3", "19700101", "not a picture"), 400);
        QCOMPARE(signUp("C3", "1970-01-01", kPng), 400);
        QCOMPARE(signUp("C/3", "19700101", kPng), 400);
        QCOMPARE(signUp("A1", "19700101", kPng), 409);
        QCOMPARE(filesIn(m_data / "photos"), photos);

        const auto picture = client().get("/member/Profile/A1");
        QCOMPARE(status(picture), 200);
        // The part was sent as application/octet-stream, so the type served does not repeat what
        // the client claimed. The bytes come back unchanged.
        QCOMPARE(picture->header("Content-Type"), std::string("image/png"));
        QCOMPARE(picture->body, kPng);
        QCOMPARE(status(client().get("/member/Profile/Z9")), 404);
        QCOMPARE(status(client().get("/manager/Profile/m1")), 404); // added without a picture

        // One member, A1: B2 belongs to the other manager, and the refused sign-ups have added
        // nobody. The name must survive the way through form, store and JSON as UTF-8.
        const auto list = json::parse(postJson("/manager/MemberList", {{"token", m_first}})->body);
        QCOMPARE(list.size(), std::size_t(1));
        QCOMPARE(list[0].at("name").get<std::string>(), std::string("林美華"));
        QCOMPARE(list[0].at("birthdate").get<std::string>(), std::string("19600229"));
        const auto info = json::parse(postJson("/manager/Info", {{"token", m_first}})->body);
        QCOMPARE(info.at("numMembers").get<int>(), 1);
    }

    void commandLine()
    {
        // Listening beyond loopback must be asked for twice, with the address and with
        // --allow-remote. 70000 is above 65535, the highest port; add-manager needs more than an
        // id; an unknown option is refused and not ignored.
        QVERIFY_THROWS_EXCEPTION(UsageError, parseCommandLine({"--listen", "0.0.0.0"}));
        QVERIFY_THROWS_EXCEPTION(UsageError, parseCommandLine({"--port", "70000"}));
        QVERIFY_THROWS_EXCEPTION(UsageError, parseCommandLine({"add-manager", "--id", "x"}));
        QVERIFY_THROWS_EXCEPTION(UsageError, parseCommandLine({"--bogus"}));
        const Options remote = parseCommandLine({"--listen", "0.0.0.0", "--allow-remote", "--port", "0"});
        // Port 0 is valid: it asks the system for a free one.
        QCOMPARE(remote.port, 0);
        QVERIFY(!isLoopback(remote.listen));
        QCOMPARE(parseCommandLine({"--demo"}).listen, std::string("127.0.0.1"));
        QVERIFY(parseCommandLine({"--version"}).command == Options::Command::Version);
        // The argument is UTF-8, and pathFromUtf8 keeps it so on Windows, where a path made from a
        // plain char string would be read in the local code page.
        QCOMPARE(parseCommandLine({"--data-dir", "/srv/資料"}).dataDir, pathFromUtf8("/srv/資料"));
    }

    // Without --data-dir the data goes where each system keeps a user's application data; a variable that is
    // set but empty counts as unset.
    void defaultDataFolder_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QStringList>("variables"); // NAME=value
        QTest::addColumn<QString>("folder");
        // XDG_DATA_HOME wins over HOME, and with neither the folder is relative to the current
        // one. The Windows rows look at LOCALAPPDATA first and then at USERPROFILE; two of them
        // also set HOME or XDG_DATA_HOME to show that these are not used there.
        QTest::newRow("xdg") << false << QStringList{u"XDG_DATA_HOME=/x"_qs, u"HOME=/h"_qs}
                             << u"/x/mirandolen/server"_qs;
        QTest::newRow("home") << false << QStringList{u"HOME=/home/王"_qs}
                              << u"/home/王/.local/share/mirandolen/server"_qs;
        QTest::newRow("empty xdg") << false << QStringList{u"XDG_DATA_HOME="_qs, u"HOME=/h"_qs}
                                   << u"/h/.local/share/mirandolen/server"_qs;
        QTest::newRow("nothing") << false << QStringList{} << u"./.local/share/mirandolen/server"_qs;
        QTest::newRow("windows: local app data")
            << true
            << QStringList{u"LOCALAPPDATA=C:/Users/王/AppData/Local"_qs, u"USERPROFILE=C:/Users/王"_qs, u"HOME=/h"_qs}
            << u"C:/Users/王/AppData/Local/Mirandolen/server"_qs;
        QTest::newRow("windows: profile") << true << QStringList{u"USERPROFILE=C:/Users/王"_qs, u"XDG_DATA_HOME=/x"_qs}
                                          << u"C:/Users/王/AppData/Local/Mirandolen/server"_qs;
        QTest::newRow("windows: nothing") << true << QStringList{} << u"./Mirandolen/server"_qs;
    }
    void defaultDataFolder()
    {
        QFETCH(bool, windows);
        QFETCH(QStringList, variables);
        QFETCH(QString, folder);
        // Stands in for the process's environment, so the result does not depend on the machine
        // and the rules of both systems can be tested on either.
        const Environment environment = [&](const char *name) -> std::optional<std::string> {
            for (const QString &variable : variables) {
                const QString prefix = QString::fromLatin1(name) + u'=';
                // The = in the prefix keeps HOME from matching a longer name such as HOMEPATH. An
                // entry that is nothing but the prefix, like XDG_DATA_HOME=, is passed over and
                // ends as nullopt, the same as a variable that is not set.
                if (variable.startsWith(prefix) && variable.size() > prefix.size())
                    return variable.mid(prefix.size()).toStdString();
            }
            return std::nullopt;
        };
        const fs::path chosen = defaultDataDir(windows ? HostSystem::Windows : HostSystem::Posix, environment);
        // The generic form has forward slashes on every system, so one expected text serves for
        // all. It consists of char8_t, which QString::fromUtf8 is given as char through the cast.
        const std::u8string generic = chosen.generic_u8string();
        QCOMPARE(
            QString::fromUtf8(reinterpret_cast<const char *>(generic.data()), static_cast<qsizetype>(generic.size())),
            folder);
    }
};

QTEST_APPLESS_MAIN(TestServerRoutes)
#include "test_server_routes.moc"
