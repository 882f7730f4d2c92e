/*
 * Checks the rules behind a three-step upload form as plain function calls, with no widgets and no
 * network. The steps are create, AI prediction and save: stages decide which step may run, checks
 * turn the typed fields into either a notice or a request, and replies and byte counts become
 * display text. Most slots read a table of rows in which -1 stands for "no notice" or "no number".
 * Only the stage walk carries a value from one step to the next, and it does so in a local
 * variable, so the slots do not depend on each other.
 */
#include "logic/upload_form.h"

#include <QTest>

#include <nlohmann/json.hpp>

#include <limits>

using namespace logic;

// These types travel through the test tables as QVariant values, which needs them known to the
// meta-type system. The macro has to stand outside any namespace, hence the full names.
Q_DECLARE_METATYPE(logic::StepLook)
Q_DECLARE_METATYPE(logic::UploadNotice)
Q_DECLARE_METATYPE(logic::MessageKind)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// A table cell must have exactly its column's type, so a bare std::nullopt would not fit the score
// column; this typed empty value does.
const std::optional<qint64> kNoScore;

} // namespace

class TestUploadFormRules final : public QObject {
    Q_OBJECT
private slots:
    void stepButtonLooks_data()
    {
        // The stage is a plain int so that rows can also hold values outside the known stages,
        // such as 3 and -1.
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("isLoading");
        QTest::addColumn<StepLook>("look");
        QTest::addColumn<QString>("text");

        const QString label = QStringLiteral("建檔");
        QTest::newRow("locked") << 0 << false << StepLook::Locked << label;
        // Loading changes the look of a ready step only; locked and done steps keep theirs while
        // something runs.
        QTest::newRow("locked while another step runs") << 0 << true << StepLook::Locked << label;
        QTest::newRow("ready") << 1 << false << StepLook::Ready << label;
        // The empty text is deliberate: the look alone tells the button to show dots in place of
        // its label.
        QTest::newRow("ready while loading: dots, no label") << 1 << true << StepLook::Loading << QString();
        QTest::newRow("done") << 2 << false << StepLook::Done << QStringLiteral("建檔☑");
        QTest::newRow("done while loading") << 2 << true << StepLook::Done << QStringLiteral("建檔☑");
        // Unknown stages fall back to locked, so a bad value cannot make a step look runnable,
        // even while loading.
        QTest::newRow("3 shows as locked") << 3 << false << StepLook::Locked << label;
        QTest::newRow("-1 shows as locked") << -1 << false << StepLook::Locked << label;
        QTest::newRow("-1 while loading shows as locked") << -1 << true << StepLook::Locked << label;
    }
    void stepButtonLooks()
    {
        QFETCH(int, stage);
        QFETCH(bool, isLoading);
        QFETCH(StepLook, look);
        QFETCH(QString, text);
        QCOMPARE(stepLook(static_cast<StepStage>(stage), isLoading), look);
        // The text is derived from the look, not from the stage, so the two functions have to be
        // used in this order.
        QCOMPARE(stepText(QStringLiteral("建檔"), look), text);
    }

    // The whole stage table, walked as a chain would walk it.
    void stagesMoveForwardOneStepAtATime()
    {
        using S = StepStage;
        UploadStages stages;
        // A fresh form offers the first step only; the other two are opened by the success of the
        // step before them.
        QCOMPARE(stages, (UploadStages{S::Ready, S::Locked, S::Locked}));

        // Each entry is the state after one more success: the step that ran becomes done and the
        // next one ready. The last success has nothing left to unlock.
        const QList<UploadStages> expected = {
            {S::Done, S::Ready, S::Locked}, {S::Done, S::Done, S::Ready}, {S::Done, S::Done, S::Done}};
        std::optional<UploadStep> step = UploadStep::Create;
        for (const UploadStages &after : expected) {
            // Ends the test if the chain stops early; the lines below dereference the step.
            QVERIFY(step);
            QCOMPARE(stages.of(*step), S::Ready); // only a ready step runs
            // afterSuccess returns the new stages and its result must be stored, or the next round
            // would still see the old ones.
            stages = afterSuccess(stages, *step);
            QCOMPARE(stages, after);
            step = nextStep(*step);
        }
        QCOMPARE(step, std::nullopt); // nothing follows the save
    }

    void messages_data()
    {
        QTest::addColumn<UploadNotice>("notice");
        QTest::addColumn<QString>("text");
        QTest::addColumn<MessageKind>("kind");

        // Code points where they are easy to get wrong: the trailing space, the warning sign with its selector.
        QTest::newRow("id or date missing")
            << UploadNotice::MissingIdOrDate << QStringLiteral("請填寫完整的 身份證字號 / 拍攝日期\u0020")
            << MessageKind::BadInput;
        // A badly formed date is a warning, while a missing one is bad input, so the kind cannot
        // be derived from the field concerned.
        QTest::newRow("bad date") << UploadNotice::BadDateFormat
                                  << QStringLiteral("拍攝日期格式錯誤，請使用 YYYY/MM/DD 格式") << MessageKind::Warning;
        QTest::newRow("no file") << UploadNotice::NoValidFile << QStringLiteral("請選擇有效的 NIfTI 檔案 (.nii.gz)")
                                 << MessageKind::BadInput;
        QTest::newRow("created") << UploadNotice::Created << QStringLiteral("\u2705 建檔完成，可進行 AI 預測")
                                 << MessageKind::Success;
        QTest::newRow("create failed") << UploadNotice::CreateFailed
                                       << QStringLiteral("\u274C 建檔失敗，請檢查輸入與伺服器狀態")
                                       << MessageKind::ServerFailure;
        QTest::newRow("id missing") << UploadNotice::MissingId << QStringLiteral("請輸入成員身分證字號")
                                    << MessageKind::BadInput;
        // Having no records also counts as a warning, unlike the failed server steps, which are
        // reported as server failures.
        QTest::newRow("no records") << UploadNotice::NoRecords << QStringLiteral("\u26A0\uFE0F\u0020該成員尚無任何紀錄")
                                    << MessageKind::Warning;
        QTest::newRow("AI succeeded") << UploadNotice::AiSucceeded << QStringLiteral("\u2705 AI 預測成功")
                                      << MessageKind::Success;
        QTest::newRow("AI failed") << UploadNotice::AiFailed << QStringLiteral("\u274C AI 預測失敗，請稍後再試")
                                   << MessageKind::ServerFailure;
        QTest::newRow("saved") << UploadNotice::Saved << QStringLiteral("\u2705 切片與儲存完成")
                               << MessageKind::Success;
        QTest::newRow("save failed") << UploadNotice::SaveFailed
                                     << QStringLiteral("\u274C 切片失敗，請檢查檔案與紀錄狀態")
                                     << MessageKind::ServerFailure;
    }
    void messages()
    {
        QFETCH(UploadNotice, notice);
        QFETCH(QString, text);
        QFETCH(MessageKind, kind);
        const UploadMessage message = messageOf(notice);
        QCOMPARE(message.text, text);
        QCOMPARE(message.kind, kind);
    }

    void createChecks_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("mmse");
        QTest::addColumn<int>("notice"); // -1: the checks pass
        QTest::addColumn<QString>("sentDate");
        QTest::addColumn<std::optional<qint64>>("score");

        const QString id = QStringLiteral("A123456789");
        const QString date = QStringLiteral("2024/05/01");
        const QString sent = QStringLiteral("20240501");
        // Notices are kept as int so that one column can hold either a notice or -1. This relies
        // on the enumerators used here not being negative.
        const int missing = static_cast<int>(UploadNotice::MissingIdOrDate);
        const int badDate = static_cast<int>(UploadNotice::BadDateFormat);
        const int pass = -1;

        QTest::newRow("empty id") << QString() << date << QString() << missing << QString() << kNoScore;
        QTest::newRow("blank id") << QStringLiteral(" \t") << date << QString() << missing << QString() << kNoScore;
        QTest::newRow("empty date") << id << QString() << QString() << missing << QString() << kNoScore;
        // Both faults are present, an empty id and a date with dashes; the missing field is the
        // one reported.
        QTest::newRow("missing comes before the date's form")
            << QString() << QStringLiteral("2024-05-01") << QString() << missing << QString() << kNoScore;
        QTest::newRow("dashes") << id << QStringLiteral("2024-05-01") << QString() << badDate << QString() << kNoScore;
        QTest::newRow("one-digit month and day")
            << id << QStringLiteral("2024/5/1") << QString() << badDate << QString() << kNoScore;
        // These digits count as decimal digits in Unicode, so a check based on Unicode digit
        // classes would let this row and the next one through. Only ASCII digits are accepted.
        QTest::newRow("full-width digits")
            << id << QStringLiteral("２０２４/０５/０１") << QString() << badDate << QString() << kNoScore;
        QTest::newRow("Arabic-Indic digits")
            << id << QStringLiteral("٢٠٢٤/٠٥/٠١") << QString() << badDate << QString() << kNoScore;
        QTest::newRow("a slash too many")
            << id << QStringLiteral("2024/05/01/") << QString() << badDate << QString() << kNoScore;
        // Trimming cannot remove this line break because text follows it, so the pattern has to
        // cover the whole string. A break at the very end is trimmed away, as the row with spaces
        // around id and date shows.
        QTest::newRow("text after a line break")
            << id << QStringLiteral("2024/05/01\nx") << QString() << badDate << QString() << kNoScore;
        // Only the shape is checked, not the calendar: month 13 and day 45 pass and are sent as
        // 20241345.
        QTest::newRow("form only: 2024/13/45 passes")
            << id << QStringLiteral("2024/13/45") << QString() << pass << QStringLiteral("20241345") << kNoScore;
        QTest::newRow("trimmed id and date")
            << QStringLiteral("  A1 ") << QStringLiteral(" 2024/05/01\n") << QString() << pass << sent << kNoScore;
        // The score: a whole number with an optional sign, ASCII digits, within 64 bits; anything else is none.
        QTest::newRow("score 45") << id << date << QStringLiteral("45") << pass << sent << std::optional<qint64>(45);
        QTest::newRow("score 07") << id << date << QStringLiteral("07") << pass << sent << std::optional<qint64>(7);
        QTest::newRow("score +7, spaced")
            << id << date << QStringLiteral(" +7 ") << pass << sent << std::optional<qint64>(7);
        QTest::newRow("score -3") << id << date << QStringLiteral("-3") << pass << sent << std::optional<qint64>(-3);
        // The two ends of the signed 64-bit range still parse; the list below holds the values one
        // step beyond each of them.
        QTest::newRow("largest 64-bit score") << id << date << QStringLiteral("9223372036854775807") << pass << sent
                                              << std::optional<qint64>(std::numeric_limits<qint64>::max());
        QTest::newRow("smallest 64-bit score") << id << date << QStringLiteral("-9223372036854775808") << pass << sent
                                               << std::optional<qint64>(std::numeric_limits<qint64>::min());
        // An unreadable score does not stop the upload: the checks still pass and the request
        // simply carries no score. 9223372036854775808 is one above the largest value and must
        // become none, not wrap round or be clamped.
        for (const char *noScore : {"", "abc", "1.5", "1e3", "+", "-", "--7", "7 7", "9223372036854775808",
                                    "-9223372036854775809", "99999999999999999999999", "１２", "٣"})
            QTest::addRow("no score: \"%s\"", noScore)
                << id << date << QString::fromUtf8(noScore) << pass << sent << kNoScore;
    }
    void createChecks()
    {
        QFETCH(QString, id);
        QFETCH(QString, date);
        QFETCH(QString, mmse);
        QFETCH(int, notice);
        QFETCH(QString, sentDate);
        QFETCH(std::optional<qint64>, score);

        const std::variant<UploadNotice, CreateRequest> checked = checkCreate(id, date, mmse);
        if (notice >= 0) {
            // Tested before std::get, which throws when the variant holds the other alternative.
            QVERIFY(std::holds_alternative<UploadNotice>(checked));
            QCOMPARE(std::get<UploadNotice>(checked), static_cast<UploadNotice>(notice));
            return;
        }
        QVERIFY(std::holds_alternative<CreateRequest>(checked));
        const CreateRequest &request = std::get<CreateRequest>(checked);
        QCOMPARE(request.memberId, id.trimmed());
        // The request keeps the date in two forms, as typed but trimmed (2024/05/01) and without
        // slashes for sending (20240501).
        QCOMPARE(request.date, date.trimmed());
        QCOMPARE(request.dateToSend, sentDate);
        QCOMPARE(request.mmseScore, score);
        // The score is shown in normal form, so "07" and "+7" both read 7; a missing score gets a
        // fixed phrase instead of an empty text.
        QCOMPARE(mmseScoreText(request.mmseScore), score ? QString::number(*score) : QStringLiteral("未做認知測驗"));
    }

    void recordNumbers_data()
    {
        QTest::addColumn<QString>("recordCount");
        QTest::addColumn<int>("number");
        QTest::newRow("3") << QStringLiteral("3") << 3;
        QTest::newRow("0") << QStringLiteral("0") << 0;
        // Text that is not a whole number gives -1. That includes "2.0", although its value is
        // whole.
        QTest::newRow("placeholder") << QStringLiteral("--") << -1;
        QTest::newRow("a float's text form") << QStringLiteral("2.0") << -1;
        QTest::newRow("empty") << QString() << -1;
        // A negative count is passed on as it is, so -1 is not the only negative result callers
        // can get.
        QTest::newRow("negative") << QStringLiteral("-2") << -2;
        // One more than the largest 32-bit int, 2147483647: too large a count is treated as
        // unreadable.
        QTest::newRow("beyond a record number") << QStringLiteral("2147483648") << -1;
    }
    void recordNumbers()
    {
        QFETCH(QString, recordCount);
        QFETCH(int, number);
        QCOMPARE(recordNumberOf(recordCount), number);
    }

    void aiAndSaveChecksInTheirOrder_data()
    {
        QTest::addColumn<QString>("id"); // trimmed
        QTest::addColumn<int>("recordNumber");
        QTest::addColumn<int>("aiBefore"); // -1: none
        QTest::addColumn<int>("aiAfter");
        QTest::addColumn<int>("save");

        const int none = -1;
        const int noId = static_cast<int>(UploadNotice::MissingId);
        const int noRecords = static_cast<int>(UploadNotice::NoRecords);
        QTest::newRow("id and a record") << QStringLiteral("A1") << 3 << none << none << none;
        QTest::newRow("no records") << QStringLiteral("A1") << 0 << none << noRecords << noRecords;
        // An unreadable count arrives as -1 and is reported like a count of 0.
        QTest::newRow("count unreadable") << QStringLiteral("A1") << -1 << none << noRecords << noRecords;
        // The AI step asks for the id before it fetches; the save step fetches first and tests the count first.
        QTest::newRow("no id, no records") << QString() << -1 << noId << noRecords << noRecords;
        // Once a record exists, the save step gets as far as its second check and reports the
        // missing id.
        QTest::newRow("no id, a record") << QString() << 2 << noId << none << noId;
    }
    void aiAndSaveChecksInTheirOrder()
    {
        QFETCH(QString, id);
        QFETCH(int, recordNumber);
        QFETCH(int, aiBefore);
        QFETCH(int, aiAfter);
        QFETCH(int, save);
        // Folds "no notice" into -1 so that the results can be compared with the int columns.
        const auto asInt = [](std::optional<UploadNotice> notice) { return notice ? static_cast<int>(*notice) : -1; };
        QCOMPARE(asInt(checkAiBeforeFetch(id)), aiBefore);
        QCOMPARE(asInt(checkAiAfterFetch(recordNumber)), aiAfter);
        QCOMPARE(asInt(checkSave(id, recordNumber)), save);
    }

    void aiReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("brainAge");
        QTest::addColumn<QString>("risk");

        // Stands in for a risk that is null or absent; a brain age that is null or absent shows as
        // "--" instead.
        const QString unassessed = QStringLiteral("未做認知測驗無法評估");
        QTest::newRow("float") << QByteArray(R"({"brainAge":65.2,"riskScore":"MCI"})") << QStringLiteral("65.2")
                               << QStringLiteral("MCI");
        // The value must stay a float in its text form: formatting by value alone would shorten
        // 67.0 to 67. The integer 70 in the next row gains no fraction.
        QTest::newRow("float with zero fraction keeps it")
            << QByteArray(R"({"riskScore":"CN","brainAge":67.0})") << QStringLiteral("67.0") << QStringLiteral("CN");
        QTest::newRow("integer, risk null")
            << QByteArray(R"({"brainAge":70,"riskScore":null})") << QStringLiteral("70") << unassessed;
        // Text in the reply is passed through unchanged, unit included, and is not parsed as a
        // number.
        QTest::newRow("text, risk absent")
            << QByteArray(R"({"brainAge":"70歲"})") << QStringLiteral("70歲") << unassessed;
        QTest::newRow("brain age absent")
            << QByteArray(R"({"riskScore":"AD"})") << QStringLiteral("--") << QStringLiteral("AD");
        QTest::newRow("brain age null") << QByteArray(R"({"brainAge":null})") << QStringLiteral("--") << unassessed;
        QTest::newRow("a number as risk")
            << QByteArray(R"({"brainAge":1,"riskScore":2.5})") << QStringLiteral("1") << QStringLiteral("2.5");
    }
    void aiReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, brainAge);
        QFETCH(QString, risk);
        const AiOutcome outcome = readAiReply(nlohmann::ordered_json::parse(reply.toStdString()));
        QCOMPARE(outcome.brainAge, brainAge);
        QCOMPARE(outcome.risk, risk);
    }

    void percentages_data()
    {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        QTest::newRow("nothing known yet") << qint64(0) << qint64(0) << 0;
        // A total of 0 or -1 cannot be divided by meaningfully, so progress stays at 0 until the
        // size is known.
        QTest::newRow("total unknown") << qint64(500) << qint64(-1) << 0;
        // Rounding goes down, so 100 is shown only once everything has been sent: 999 of 1000 is
        // 99.
        QTest::newRow("a third, rounded down") << qint64(1) << qint64(3) << 33;
        QTest::newRow("one byte short") << qint64(999) << qint64(1000) << 99;
        QTest::newRow("all") << qint64(1000) << qint64(1000) << 100;
        QTest::newRow("1 GiB half way") << qint64(512) * 1024 * 1024 << qint64(1024) * 1024 * 1024 << 50;
        // Multiplying by 100 first would overflow 64 bits here, and a double cannot tell the two
        // numbers apart and would give 100.
        QTest::newRow("one byte short of the largest size")
            << std::numeric_limits<qint64>::max() - 1 << std::numeric_limits<qint64>::max() << 99;
        // Progress is capped: 1001 of 1000 stays at 100.
        QTest::newRow("more than the total") << qint64(1001) << qint64(1000) << 100;
    }
    void percentages()
    {
        QFETCH(qint64, sent);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QCOMPARE(percentSent(sent, total), percent);
    }
};

QTEST_GUILESS_MAIN(TestUploadFormRules)
#include "test_upload_form_rules.moc"
