// The client's services against the real mirandolen-server: one manager's day from sign-in to the slice viewer's
// download, the member's own sign-in, and the refusals that keep members' data apart.

#include "real_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "runtime/platform.h"

#include "demo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace testsupport;

namespace {

// Signed up by the manager in one slot, then used to sign in as the member in a later one.
const QString kMemberId = QStringLiteral("F223456789");
// The birth date given at signup, written as year, month and day: "1958", "07", "15". The test
// sets no password for the member anywhere else.
const QString kBirthPassword = QStringLiteral("19580715");
// Long enough for slicing the sample brain in a sanitizer build on a busy machine.
constexpr int kSlowMs = 180000;

// Gives the first line with the prefix, or an empty string, which the callers tell apart by its
// size. The rest of the line is left unchecked.
QString lineStartingWith(const QStringList &lines, const QString &prefix)
{
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return line;
    }
    return {};
}

} // namespace

// The slots are steps of one story and run in the order declared. Each relies on what earlier ones
// left on the server and on whose token is held, so a slot run by itself lacks the member or the
// record it expects.
class TestE2eServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<RealServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    QString m_volume; // the volume uploaded: the sample brain when present, else a synthetic one
    // Chooses the expected figures further down: the exact brain age and the number and size of
    // the slices differ between the two volumes.
    bool m_isSample = false;

    // A call that threw has no value and counts as not signed in, like a refusal. After a success
    // the later services act as this user.
    bool signIn(const QString &id, const QString &password, const QString &role)
    {
        const Outcome<bool> outcome = outcomeOf(AuthService::signin(id, password, role));
        return outcome.value.value_or(false);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_server = std::make_unique<RealServer>(m_dir.filePath(QStringLiteral("data")));
        QVERIFY(m_server->addManager(QStringLiteral("doctor"), QStringLiteral("first-doctor")));
        // The second account is needed in the last slot alone, but is made here with the first,
        // before the server starts.
        QVERIFY(m_server->addManager(QStringLiteral("other"), QStringLiteral("other-doctor")));
        const QString baseUrl = m_server->start();
        QVERIFY2(baseUrl.startsWith(QStringLiteral("http://127.0.0.1:")), qPrintable(baseUrl));
        m_baseUrl = std::make_unique<BaseUrlScope>(baseUrl);
        // Put in place before the first sign-in, which is when there is a token to keep.
        installFakeTokenStore();
        platform::setTemporaryDirectoryLookup([path = m_dir.filePath(QStringLiteral("tmp"))] { return path; });
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("tmp"))));

        const QString sample = sharedDataDir() + QStringLiteral("/mni152_t1_1mm_brain.nii.gz");
        // The folder is tested for being empty as well, since the path built above would then
        // point to the root of the file system.
        m_isSample = !sharedDataDir().isEmpty() && QFile::exists(sample);
        if (m_isSample) {
            m_volume = sample;
        } else {
            qInfo("The sample brain is not in ../shared/data: the built-in template head is uploaded instead");
            m_volume = m_dir.filePath(QStringLiteral("head.nii.gz"));
            // Written by the server's own library, so the test can run without the shared data.
            server::writeDemoVolume(m_volume.toStdString());
        }
    }

    void cleanupTestCase()
    {
        platform::setTemporaryDirectoryLookup({});
        // The client stops pointing at this server before the server is stopped.
        m_baseUrl.reset();
        QVERIFY(m_server->stop());
    }

    void managerSignsIn()
    {
        // One real account with a wrong password, then an unknown account with a real password;
        // both must fail. The sign-in after them is the one the next slots work under.
        QVERIFY(!signIn(QStringLiteral("doctor"), QStringLiteral("wrong password"), QStringLiteral("manager")));
        QVERIFY(!signIn(QStringLiteral("nobody"), QStringLiteral("first-doctor"), QStringLiteral("manager")));
        QVERIFY(signIn(QStringLiteral("doctor"), QStringLiteral("first-doctor"), QStringLiteral("manager")));
        const ManagerModel manager = *outcomeOf(ApiService::getManagerInfo()).value;
        QCOMPARE(manager.id, QStringLiteral("doctor"));
        // This department is the one RealServer::addManager gives to each account it makes.
        QCOMPARE(manager.department, QStringLiteral("神經內科"));
        QCOMPARE(manager.numMembers, QStringLiteral("0"));
    }

    void managerRegistersAMemberWithAPhoto()
    {
        QImage face(64, 64, QImage::Format_RGB32);
        face.fill(Qt::darkCyan);
        const QString photo = m_dir.filePath(QStringLiteral("face.png"));
        QFile file(photo);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pngOf(face));
        // Flushes the picture to disk before the signup is given its path.
        file.close();

        const MemberModel member{kMemberId,
                                 QStringLiteral("女"),
                                 QStringLiteral("林美華"),
                                 QStringLiteral("1958"),
                                 QStringLiteral("07"),
                                 QStringLiteral("15"),
                                 QStringLiteral("--")};
        QCOMPARE(outcomeOf(ApiService::memberSignup(member, photo)).value, std::optional<bool>(true));
        // The same call a second time is turned down, and the list of one below shows that it
        // added nothing.
        QCOMPARE(outcomeOf(ApiService::memberSignup(member, photo)).value, std::optional<bool>(false)); // taken

        const QList<MemberModel> members = *outcomeOf(ApiService::getMemberList()).value;
        QCOMPARE(members.size(), 1);
        QCOMPARE(members[0].name, QStringLiteral("林美華"));
        // The parts come back with their leading zeros; "7" in place of "07" would break the match
        // with the password.
        QCOMPARE(members[0].birthYear + members[0].birthMonth + members[0].birthDay, kBirthPassword);
        QCOMPARE(members[0].recordCount, QStringLiteral("0"));
        QCOMPARE(outcomeOf(ApiService::getManagerInfo()).value->numMembers, QStringLiteral("1"));
        // The outer optional is the call's outcome, the inner one the picture's address. The
        // manager was made without a photo, so in the check below the inner one is empty.
        const std::optional<QString> picture = *outcomeOf(ApiService::getMemberImage(kMemberId)).value;
        QVERIFY(picture && picture->endsWith(QStringLiteral("/member/Profile/") + kMemberId));
        QVERIFY(!*outcomeOf(ApiService::getManagerImage(QStringLiteral("doctor"))).value);
    }

    void refusedUploadsCreateNoRecord()
    {
        const QString text = m_dir.filePath(QStringLiteral("notes.nii.gz"));
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The name ends in .nii.gz but the content is plain text, so the refusal has to come from
        // reading the file. The 400 checked below shows that the server gave it.
        file.write("not a brain volume");
        file.close();
        DiagnosticsCapture lines;
        QCOMPARE(outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 27, text)).value,
                 std::optional<bool>(false));
        QVERIFY2(lines.joined().contains(QStringLiteral("❌ 上傳失敗：400")), qPrintable(lines.joined()));
        // Here the volume is good and the score is not: the MMSE scale ends at 30.
        QCOMPARE(
            outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 45, m_volume), kSlowMs).value,
            std::optional<bool>(false));
        // Also makes sure that the next slot's upload becomes record 1, the number used from there
        // on.
        QVERIFY(outcomeOf(ApiService::getMemberRecordList(kMemberId)).value->isEmpty());
    }

    // Upload, AI, slicing, the record list and the slice download, as the upload form and the viewer use them.
    void aRecordGoesFromUploadToTheViewer()
    {
        QCOMPARE(
            outcomeOf(ApiService::uploadRecord(QStringLiteral("20240501"), kMemberId, 27, m_volume), kSlowMs).value,
            std::optional<bool>(true));
        const QList<RecordModel> uploaded = *outcomeOf(ApiService::getMemberRecordList(kMemberId)).value;
        QCOMPARE(uploaded.size(), 1);
        // The age on the day of the scan: 2024 - 1958 is 66, less one because 1 May comes before
        // the birthday on 15 July.
        QCOMPARE(uploaded[0].actualAge, QStringLiteral("65"));
        // Stays "--" until the estimate has run; the same field is read again after it below.
        QCOMPARE(uploaded[0].brainAge, QStringLiteral("--"));
        QCOMPARE(outcomeOf(ApiService::getMemberInfo(kMemberId)).value->recordCount, QStringLiteral("1"));

        const auto reply = *outcomeOf(ApiService::runAiPrediction(kMemberId, 1), kSlowMs).value;
        // Checked before the reply is read, as a refused estimate gives an empty one.
        QVERIFY(reply);
        QVERIFY(reply->at("brainAge").is_number());
        QCOMPARE(reply->at("note").get<std::string>(), std::string("demonstration estimate, not a medical result"));
        // The sample brain is the estimate's own reference: age 25. With a score of 27 the risk is normal unless
        // the brain looks 10 years or more older than the member's 65.
        const double brainAge = reply->at("brainAge").get<double>();
        // QCOMPARE allows for rounding between doubles. The template head has no fixed age here;
        // its risk is worked out from whatever age the reply holds.
        if (m_isSample)
            QCOMPARE(brainAge, 25.0);
        // 75 is the member's 65 plus 10, and the limit itself counts as older: 75.0 expects MCI,
        // 74.9 expects CN.
        const QString risk = brainAge >= 75 ? QStringLiteral("MCI(輕度認知障礙)") : QStringLiteral("CN(正常認知)");
        QCOMPARE(QString::fromStdString(reply->at("riskScore").get<std::string>()), risk);

        QCOMPARE(outcomeOf(ApiService::sliceAndStoreMRI(kMemberId, 1), kSlowMs).value, std::optional<bool>(true));
        const QList<RecordModel> records = *outcomeOf(ApiService::getMemberRecordList(kMemberId)).value;
        // Estimating and slicing fill in the existing record; neither may add a second one.
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].year + records[0].month + records[0].day, QStringLiteral("20240501"));
        QCOMPARE(records[0].mmseScore, QStringLiteral("27"));
        QCOMPARE(records[0].riskScore, risk);
        QVERIFY(records[0].brainAge != QStringLiteral("--"));

        const Outcome<SliceSet> slices = outcomeOf(ApiService::fetchAndUnzipSlices(kMemberId, 1), kSlowMs);
        QVERIFY2(!slices.threw(), qPrintable(slices.error));
        // Slices along each axis of the volume, with the axial count last.
        const std::array<int, 3> planes =
            m_isSample ? std::array<int, 3>{182, 218, 182} : std::array<int, 3>{91, 109, 91};
        int decoded = 0;
        for (const QString &key : SliceSet::viewKeys()) {
            // The three planes come first and their heat-maps follow in the same order, so the
            // remainder finds the plane: index 4 gives 1, which is 218 slices for the sample.
            const int plane = static_cast<int>(SliceSet::viewKeys().indexOf(key)) % 3;
            QCOMPARE(slices.value->files(key).size(), planes[static_cast<std::size_t>(plane)]);
            for (const QImage &image : slices.value->images(key)) {
                QVERIFY(!image.isNull());
                ++decoded;
            }
        }
        // Both sets of three planes: 2 * (182 + 218 + 182) = 1164 pictures for the sample, 2 * (91
        // + 109 + 91) = 582 for the template.
        QCOMPARE(decoded, 2 * (planes[0] + planes[1] + planes[2]));
        // The middle slice, index 91 of 182 or 45 of 91. An axial picture spans the other two
        // axes, so its width and height are the first two counts.
        const QImage axial = slices.value->images(QStringLiteral("axial"))[planes[2] / 2];
        QCOMPARE(axial.size(), m_isSample ? QSize(182, 218) : QSize(91, 109));
    }

    void memberSignsInWithTheBirthDate()
    {
        QVERIFY(!signIn(kMemberId, QStringLiteral("wrong"), QStringLiteral("member")));
        // Replaces the manager's token with the member's, which the next slot depends on.
        QVERIFY(signIn(kMemberId, kBirthPassword, QStringLiteral("member")));
        QCOMPARE(outcomeOf(ApiService::getMemberInfo(kMemberId)).value->name, QStringLiteral("林美華"));
        QCOMPARE(outcomeOf(ApiService::getMemberRecordList(kMemberId)).value->size(), 1);
    }

    // With the member's token from the previous step, every manager endpoint refuses.
    void aMemberTokenOpensNoManagerEndpoint()
    {
        // A refused list looks just like an empty one to the caller, so the captured lines are
        // needed to show that the server answered 403.
        DiagnosticsCapture lines;
        QVERIFY(outcomeOf(ApiService::getMemberList()).value->isEmpty());
        QCOMPARE(outcomeOf(ApiService::getManagerInfo()).value->id, QStringLiteral("--"));
        QVERIFY(!*outcomeOf(ApiService::runAiPrediction(kMemberId, 1)).value);
        QCOMPARE(outcomeOf(ApiService::sliceAndStoreMRI(kMemberId, 1)).value, std::optional<bool>(false));
        QCOMPARE(
            outcomeOf(ApiService::uploadRecord(QStringLiteral("20240601"), kMemberId, 27, m_volume), kSlowMs).value,
            std::optional<bool>(false));
        // Read once all the calls are done, so the three checks below search the messages of every
        // one of them.
        const QStringList printed = lines.lines();
        QVERIFY(lineStartingWith(printed, QStringLiteral("Fetch member list failed: 403")).size() > 0);
        QVERIFY(lineStartingWith(printed, QStringLiteral("❌ AI 預測失敗：403")).size() > 0);
        QVERIFY(lineStartingWith(printed, QStringLiteral("❌ 上傳失敗：403")).size() > 0);
        // The refused upload added nothing, and the member can still read the list after the
        // refusals.
        QCOMPARE(outcomeOf(ApiService::getMemberRecordList(kMemberId)).value->size(), 1);
    }

    void anotherManagerSeesNothingOfTheMember()
    {
        // Takes the place of the member's token. This manager is a valid one, but the member was
        // signed up by the other.
        QVERIFY(signIn(QStringLiteral("other"), QStringLiteral("other-doctor"), QStringLiteral("manager")));
        DiagnosticsCapture lines;
        QVERIFY(outcomeOf(ApiService::getMemberList()).value->isEmpty());
        QCOMPARE(outcomeOf(ApiService::getMemberInfo(kMemberId)).value->id, QStringLiteral("--"));
        QVERIFY(outcomeOf(ApiService::getMemberRecordList(kMemberId)).value->isEmpty());
        QVERIFY(!*outcomeOf(ApiService::runAiPrediction(kMemberId, 1)).value);
        // The answer is 404 and not the 403 of the previous slot: to this manager the member does
        // not exist.
        QVERIFY(lineStartingWith(lines.lines(), QStringLiteral("Error: 404")).size() > 0);
    }
};

// The services need an event loop but no window, so the test runs without a display.
QTEST_GUILESS_MAIN(TestE2eServer)
#include "test_e2e_server.moc"
