/*
 * Checks how JSON values become the texts that the member, manager and record models hold, and how
 * a slice set files its images by view. A row's JSON goes through parse() into a model's fromJson,
 * and fields() flattens the result into a list that is compared with the expected one in a single
 * step. Across the models a missing or null field becomes "--", a number takes the form checked in
 * the first tests, and a value of the wrong kind raises an error. Expected lists therefore depend
 * on the field order that fields() uses.
 */
#include "logic/json_text.h"
#include "models/manager_model.h"
#include "models/member_model.h"
#include "models/record_model.h"
#include "models/slice_set.h"

#include <QTest>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <stdexcept>

namespace {

using json = nlohmann::json;

// Raises on malformed JSON, so a mistyped row fails its test instead of yielding some default
// value.
json parse(const QByteArray &text)
{
    return json::parse(text.toStdString());
}

// The literals hold Chinese text, so they are read as UTF-8 explicitly.
QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The fields of each record in declaration order, so one comparison shows every difference at once.
QStringList fields(const MemberModel &m)
{
    return {m.id, m.sex, m.name, m.birthYear, m.birthMonth, m.birthDay, m.recordCount};
}

// The expected lists in managerFromJson_data follow this order; a field moved here has to be moved
// in each of them too.
QStringList fields(const ManagerModel &m)
{
    return {m.id, m.department, m.name, m.numMembers};
}

// The three date parts come first, as in recordFromJson_data, where the expected lists are matched
// by position.
QStringList fields(const RecordModel &r)
{
    return {r.year, r.month, r.day, r.brainAge, r.actualAge, r.mmseScore, r.riskScore};
}

// The count has to equal the length of the list from fields(): 7 for a member or a record, 4 for a
// manager.
QStringList dashes(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("--");
    return list;
}

} // namespace

class TestModels final : public QObject {
    Q_OBJECT
private slots:
    void textFormOfJsonValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("expected");

        QTest::newRow("integer") << QByteArray("67") << s("67");
        // The parser keeps integers and floats apart, and the text form must as well: 67 stays
        // "67" while 67.0 does not lose its ".0".
        QTest::newRow("float with zero fraction keeps it") << QByteArray("67.0") << s("67.0");
        QTest::newRow("float") << QByteArray("67.5") << s("67.5");
        QTest::newRow("negative integer") << QByteArray("-3") << s("-3");
        QTest::newRow("negative float") << QByteArray("-1.5") << s("-1.5");
        // The sign of a negative zero is kept, although -0.0 compares equal to 0.0.
        QTest::newRow("negative zero") << QByteArray("-0.0") << s("-0.0");
        QTest::newRow("zero float") << QByteArray("0.0") << s("0.0");
        // An exponent makes the parser store a float even if the value is whole, hence "100.0" and
        // not "100".
        QTest::newRow("exponent makes a float") << QByteArray("1E2") << s("100.0");
        // The upper switch to exponent form lies between 1e20, still written out in the next row,
        // and 1e21. The exponent carries a plus sign, and a mantissa of 1 gets no ".0".
        QTest::newRow("1e21 in exponent form") << QByteArray("1e21") << s("1e+21");
        QTest::newRow("1e20 written out") << QByteArray("1e20") << s("100000000000000000000.0");
        QTest::newRow("large with fraction digits") << QByteArray("1.2345e21") << s("1.2345e+21");
        // The lower switch lies between 0.000001, which is written out, and 1e-7. The exponent is
        // not padded, so it reads e-7 and not e-07.
        QTest::newRow("1e-7 in exponent form") << QByteArray("1e-7") << s("1e-7");
        QTest::newRow("1.5e-7 in exponent form") << QByteArray("1.5e-7") << s("1.5e-7");
        QTest::newRow("0.000001 written out") << QByteArray("0.000001") << s("0.000001");
        QTest::newRow("0.0000015 written out") << QByteArray("1.5e-6") << s("0.0000015");
        // The shortest digits that read back as the same double are wanted, not the longer decimal
        // expansion of the stored value.
        QTest::newRow("0.1 is shortest") << QByteArray("0.1") << s("0.1");
        // Here 16 digits would read back as a different double, 0.3, so all 17 have to appear.
        QTest::newRow("0.1+0.2 needs 17 digits") << QByteArray("0.30000000000000004") << s("0.30000000000000004");
        QTest::newRow("2^53 as float") << QByteArray("9007199254740992.0") << s("9007199254740992.0");
        QTest::newRow("largest double") << QByteArray("1.7976931348623157e308") << s("1.7976931348623157e+308");
        QTest::newRow("smallest denormal") << QByteArray("5e-324") << s("5e-324");
        // Doubles hold every integer only up to 2^53, which is 9007199254740992. Passing this
        // larger one through a double would change its last digits, so integers need a path of
        // their own.
        QTest::newRow("integer beyond double precision") << QByteArray("123456789012345678") << s("123456789012345678");
        // Above the signed 64-bit range, so it is held as an unsigned number; the next row is the
        // lowest signed value. Treating both as one type would break one of them.
        QTest::newRow("largest unsigned") << QByteArray("18446744073709551615") << s("18446744073709551615");
        QTest::newRow("most negative integer") << QByteArray("-9223372036854775808") << s("-9223372036854775808");
        // The raw string needs the delimiter j because the text itself contains a closing bracket
        // followed by a quote, which would end a plain one early.
        QTest::newRow("text unchanged") << QByteArray(R"j("MCI(輕度認知障礙)")j") << s("MCI(輕度認知障礙)");
        // A string is never read as a number, so its trailing zero stays.
        QTest::newRow("numeric text unchanged") << QByteArray(R"("67.50")") << s("67.50");
        // The expected QString is null, and a merely empty one compares equal to it, so this row
        // does not tell the two apart.
        QTest::newRow("empty text") << QByteArray(R"("")") << QString();
        QTest::newRow("true") << QByteArray("true") << s("true");
        QTest::newRow("false") << QByteArray("false") << s("false");
        QTest::newRow("null") << QByteArray("null") << s("null");
        // Lists and objects come out as JSON without spaces; the blanks in the input are gone, and
        // texts inside keep their quotes.
        QTest::newRow("array compact") << QByteArray("[1, 2.5, \"a\"]") << s(R"([1,2.5,"a"])");
        QTest::newRow("object compact") << QByteArray(R"({ "a" : [ ] })") << s(R"({"a":[]})");
    }
    void textFormOfJsonValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        QCOMPARE(logic::jsonTextForm(parse(value)), expected);
    }

    // Values that JSON text cannot carry but a double can.
    void textFormOfDoubles_data()
    {
        // These rows call doubleTextForm directly, with results of arithmetic and with NaN and the
        // infinities.
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");

        QTest::newRow("one third") << 1.0 / 3 << s("0.3333333333333333");
        // The product is rounded once more than the exact value would be, which shows in the last
        // digit, a 5 after the row of sixes.
        QTest::newRow("two thirds times 1e-7") << 2.0 / 3 * 1e-7 << s("6.666666666666665e-8");
        QTest::newRow("whole number") << 42.0 << s("42.0");
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << s("NaN");
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << s("Infinity");
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << s("-Infinity");
        QTest::newRow("negative small") << -1e-7 << s("-1e-7");
    }
    void textFormOfDoubles()
    {
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(logic::doubleTextForm(value), expected);
    }

    // Each row names only the fields it is about; the others are missing from the JSON and so are
    // expected as "--".
    void memberFromJson_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QStringList>("expected"); // id, sex, name, birthYear, birthMonth, birthDay, recordCount

        QTest::newRow("complete")
            << QByteArray(R"({"id":"A123456789","sex":"男","name":"王小明","birthdate":"19800102","record_count":3})")
            << QStringList{s("A123456789"), s("男"), s("王小明"), s("1980"), s("01"), s("02"), s("3")};
        QTest::newRow("empty object") << QByteArray("{}") << dashes(7);
        QTest::newRow("all null") << QByteArray(
                                         R"({"id":null,"sex":null,"name":null,"birthdate":null,"record_count":null})")
                                  << dashes(7);
        // An empty text is a value and stays empty. The date parts and the count are "--" here
        // only because their keys are missing.
        QTest::newRow("empty texts stay empty")
            << QByteArray(R"({"id":"","sex":"","name":""})")
            << QStringList{QString(), QString(), QString(), s("--"), s("--"), s("--"), s("--")};
        // A birthdate is cut by position into 4, 2 and 2 characters once its length is 8. Neither
        // digits nor a real calendar date are asked for.
        QTest::newRow("birthdate of 8 non-digits splits unchanged")
            << QByteArray(R"({"birthdate":"abcd-x_y"})")
            << QStringList{s("--"), s("--"), s("--"), s("abcd"), s("-x"), s("_y"), s("--")};
        // Eight characters but 24 bytes in UTF-8, so the length must be counted on the decoded
        // text.
        QTest::newRow("birthdate of 8 Chinese characters splits by character")
            << QByteArray(R"({"birthdate":"二零二四零五零一"})")
            << QStringList{s("--"), s("--"), s("--"), s("二零二四"), s("零五"), s("零一"), s("--")};
        // The reverse case: two letters and two characters of three bytes each make 2 + 6 = 8
        // bytes, but only 4 characters. Counting bytes would accept it and cut it wrongly.
        QTest::newRow("birthdate of 8 bytes but 4 characters") << QByteArray(R"({"birthdate":"ab年月"})") << dashes(7);
        // Ten characters, so the date is not split at all; the separators are not removed to make
        // it fit.
        QTest::newRow("birthdate with separators") << QByteArray(R"({"birthdate":"2024-05-01"})") << dashes(7);
        QTest::newRow("birthdate of 7 characters") << QByteArray(R"({"birthdate":"2024051"})") << dashes(7);
        QTest::newRow("birthdate empty") << QByteArray(R"({"birthdate":""})") << dashes(7);
        QTest::newRow("record_count float")
            << QByteArray(R"({"record_count":3.0})")
            << QStringList{s("--"), s("--"), s("--"), s("--"), s("--"), s("--"), s("3.0")};
        // The count may also arrive as a text, which is taken over unchanged.
        QTest::newRow("record_count text") << QByteArray(R"({"record_count":"7"})")
                                           << QStringList{s("--"), s("--"), s("--"), s("--"), s("--"), s("--"), s("7")};
        QTest::newRow("record_count boolean in text form")
            << QByteArray(R"({"record_count":true})")
            << QStringList{s("--"), s("--"), s("--"), s("--"), s("--"), s("--"), s("true")};
        // "ID" and "Birthdate" are simply unknown keys here, so every field is missing; unknown
        // keys raise no error.
        QTest::newRow("keys are case-sensitive, unknown keys ignored")
            << QByteArray(R"({"ID":"x","Birthdate":"20240501","extra":[1]})") << dashes(7);
    }
    void memberFromJson()
    {
        QFETCH(QByteArray, value);
        QFETCH(QStringList, expected);
        QCOMPARE(fields(MemberModel::fromJson(parse(value))), expected);
    }

    void managerFromJson_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QStringList>("expected"); // id, department, name, numMembers

        QTest::newRow("complete") << QByteArray(
                                         R"({"id":"D01","department":"神經內科","name":"林醫師","numMembers":12})")
                                  << QStringList{s("D01"), s("神經內科"), s("林醫師"), s("12")};
        QTest::newRow("empty object") << QByteArray("{}") << dashes(4);
        // The three cases side by side: an empty id stays empty, while the null department and the
        // missing name both become "--".
        QTest::newRow("nulls and empty text") << QByteArray(R"({"id":"","department":null,"numMembers":null})")
                                              << QStringList{QString(), s("--"), s("--"), s("--")};
        QTest::newRow("numMembers float")
            << QByteArray(R"({"numMembers":5.0})") << QStringList{s("--"), s("--"), s("--"), s("5.0")};
        // An empty text is kept even in the field that normally holds a number.
        QTest::newRow("numMembers text") << QByteArray(R"({"numMembers":""})")
                                         << QStringList{s("--"), s("--"), s("--"), QString()};
    }
    void managerFromJson()
    {
        QFETCH(QByteArray, value);
        QFETCH(QStringList, expected);
        QCOMPARE(fields(ManagerModel::fromJson(parse(value))), expected);
    }

    void recordFromJson_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QStringList>("expected"); // year, month, day, brainAge, actualAge, mmseScore, riskScore

        // Two raw strings joined by the compiler into one JSON text. The record_id in it has no
        // place in the model and is ignored.
        QTest::newRow("complete")
            << QByteArray(R"j({"date":"20240501","brain_age":67.5,"actual_age":70,"MMSE_score":28,)j"
                          R"j("risk_score":"MCI(輕度認知障礙)","record_id":9})j")
            << QStringList{s("2024"), s("05"), s("01"), s("67.5"), s("70"), s("28"), s("MCI(輕度認知障礙)")};
        QTest::newRow("empty object") << QByteArray("{}") << dashes(7);
        QTest::newRow("all null")
            << QByteArray(R"({"date":null,"brain_age":null,"actual_age":null,"MMSE_score":null,"risk_score":null})")
            << dashes(7);
        QTest::newRow("brain_age 67.5, actual_age missing")
            << QByteArray(R"({"brain_age":67.5})")
            << QStringList{s("--"), s("--"), s("--"), s("67.5"), s("--"), s("--"), s("--")};
        QTest::newRow("brain_age integer 67")
            << QByteArray(R"({"brain_age":67})")
            << QStringList{s("--"), s("--"), s("--"), s("67"), s("--"), s("--"), s("--")};
        QTest::newRow("brain_age float 67.0")
            << QByteArray(R"({"brain_age":67.0})")
            << QStringList{s("--"), s("--"), s("--"), s("67.0"), s("--"), s("--"), s("--")};
        // risk_score differs from the other fields: an empty text becomes "--" there, while the
        // two ages and the MMSE score stay empty.
        QTest::newRow("empty texts: only risk_score becomes --")
            << QByteArray(R"({"brain_age":"","actual_age":"","MMSE_score":"","risk_score":""})")
            << QStringList{s("--"), s("--"), s("--"), QString(), QString(), QString(), s("--")};
        // Zero is a value and not an empty one, so it must not turn into "--".
        QTest::newRow("risk_score number") << QByteArray(R"({"risk_score":0})")
                                           << QStringList{s("--"), s("--"), s("--"), s("--"), s("--"), s("--"), s("0")};
        QTest::newRow("date of 7 characters") << QByteArray(R"({"date":"2024051"})") << dashes(7);
        QTest::newRow("date with separators") << QByteArray(R"({"date":"2024-05-01"})") << dashes(7);
        // Split by position like a birthdate: characters 1 to 4, then 5 and 6, then 7 and 8,
        // whatever they mean.
        QTest::newRow("date of 8 Chinese characters")
            << QByteArray(R"({"date":"二零二四年五月一"})")
            << QStringList{s("二零二四"), s("年五"), s("月一"), s("--"), s("--"), s("--"), s("--")};
    }
    void recordFromJson()
    {
        QFETCH(QByteArray, value);
        QFETCH(QStringList, expected);
        QCOMPARE(fields(RecordModel::fromJson(parse(value))), expected);
    }

    // The model column picks the class that reads the value in wrongKindsThrow. In contrast to the
    // tests above, the value here has to be rejected as a whole.
    void wrongKindsThrow_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QByteArray>("value");

        const QString member = s("member"), manager = s("manager"), record = s("record");
        QTest::newRow("member: list instead of object") << member << QByteArray(R"([{"id":"A1"}])");
        // Null is accepted for a single field but not in place of the whole object.
        QTest::newRow("member: null instead of object") << member << QByteArray("null");
        QTest::newRow("member: text instead of object") << member << QByteArray(R"("A1")");
        QTest::newRow("member: id number") << member << QByteArray(R"({"id":123})");
        QTest::newRow("member: sex boolean") << member << QByteArray(R"({"sex":true})");
        QTest::newRow("member: name array") << member << QByteArray(R"({"name":["a"]})");
        // Written out, this number has the 8 digits of a date, but it is not converted; only a
        // text is split.
        QTest::newRow("member: birthdate number") << member << QByteArray(R"({"birthdate":20240501})");
        QTest::newRow("member: birthdate boolean") << member << QByteArray(R"({"birthdate":false})");
        // The list has 8 elements, so a check of the JSON value's size alone would let it through;
        // its kind must be checked too.
        QTest::newRow("member: birthdate list of 8") << member << QByteArray(R"({"birthdate":[1,2,3,4,5,6,7,8]})");
        // No half-filled model comes back: one bad field makes the whole read fail, however good
        // the others are.
        QTest::newRow("member: bad id spoils good fields")
            << member << QByteArray(R"({"id":1,"name":"王小明","birthdate":"19800102"})");
        QTest::newRow("manager: list instead of object") << manager << QByteArray("[]");
        QTest::newRow("manager: department object") << manager << QByteArray(R"({"department":{}})");
        QTest::newRow("manager: id float") << manager << QByteArray(R"({"id":1.5})");
        QTest::newRow("record: number instead of object") << record << QByteArray("3");
        QTest::newRow("record: date number") << record << QByteArray(R"({"date":20240501})");
        QTest::newRow("record: date array") << record << QByteArray(R"({"date":["20240501"]})");
    }
    void wrongKindsThrow()
    {
        QFETCH(QString, model);
        QFETCH(QByteArray, value);
        // Parsed before the try, so malformed JSON in a row cannot be taken for an error raised by
        // the model.
        const json parsed = parse(value);
        // One callable for the three models keeps a single try below. Any name other than member
        // or manager ends up at the record model, so a new model needs its own branch.
        const std::function<void()> read = [&] {
            if (model == QStringLiteral("member"))
                MemberModel::fromJson(parsed);
            else if (model == QStringLiteral("manager"))
                ManagerModel::fromJson(parsed);
            else
                RecordModel::fromJson(parsed);
        };
        // Only std::runtime_error and types derived from it are accepted. The JSON library's own
        // exceptions are not among them, so one that escaped from fromJson would fail the test.
        try {
            read();
            // Reached only when fromJson accepted the value.
            QFAIL("no error");
        } catch (const std::runtime_error &error) {
            // The error must also carry a message, though its wording is left open.
            QVERIFY(qstrlen(error.what()) > 0);
        }
    }

    void placeholdersAreAllDashes()
    {
        QCOMPARE(fields(MemberModel::placeholder()), dashes(7));
        QCOMPARE(fields(ManagerModel::placeholder()), dashes(4));
        // Comparing addresses shows that placeholder() returns the same object on each call, not a
        // fresh copy.
        QCOMPARE(&MemberModel::placeholder(), &MemberModel::placeholder());
        QCOMPARE(&ManagerModel::placeholder(), &ManagerModel::placeholder());
    }

    // The views keep a fixed order, plain ones first and then their heat maps, and neither adding
    // files nor an unknown key may change it.
    void sliceSetHoldsTheSixViewsInOrder()
    {
        const QStringList expected = {s("axial"),         s("coronal"),         s("sagittal"),
                                      s("gradCAM_axial"), s("gradCAM_coronal"), s("gradCAM_sagittal")};
        QCOMPARE(SliceSet::viewKeys(), expected);

        SliceSet set;
        // The keys are there before any file is added, each with an empty list, so a caller can go
        // through them without checking.
        QCOMPARE(set.keys(), expected);
        for (const QString &key : expected)
            QVERIFY(set.files(key).isEmpty());

        set.append(s("coronal"), s("/c/coronal_0.png"));
        // The heat-map key is derived from the plain view's key; for axial it must be
        // gradCAM_axial, where the file is looked up below.
        set.append(SliceSet::heatMapKey(s("axial")), s("/c/gradCAM_axial_0.png"));
        set.append(s("coronal"), s("/c/coronal_1.png"));
        // A key outside the six is dropped without an error: it neither joins the keys nor can its
        // file be read back.
        set.append(s("unknown"), s("/c/unknown_0.png"));

        QCOMPARE(set.keys(), expected);
        // Files keep the order they were added in, even with another view's file added between
        // them. The outer brackets stop the macro from taking the comma in the list as one between
        // its own arguments.
        QCOMPARE(set.files(s("coronal")), (QStringList{s("/c/coronal_0.png"), s("/c/coronal_1.png")}));
        QCOMPARE(set.files(s("gradCAM_axial")), QStringList{s("/c/gradCAM_axial_0.png")});
        QVERIFY(set.files(s("axial")).isEmpty());
        QVERIFY(set.files(s("unknown")).isEmpty());
    }
};

// The models and the slice set need no window, so a plain core application is enough to run them.
QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
