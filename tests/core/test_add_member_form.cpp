/*
 * Checks the rules behind a form for adding a member: trimming of trailing space, splitting of a
 * birth date, the record built from accepted texts, and the verdict on submitting. Three of the
 * four tests are table-driven: a _data slot fills the rows and the slot of the same name runs once
 * per row. The form test instead takes one AddMemberForm through a sequence of edits, so its later
 * comparisons depend on the edits before them. No file is touched: the submit check gets a lambda
 * that notes the paths it is asked about.
 */
#include "logic/add_member_form.h"

#include <QTest>

#include <array>
#include <optional>

using logic::AddMemberForm;
using logic::SubmitCheck;
using Parts = std::array<QString, 3>;

// addColumn and QFETCH carry the cells through QVariant, so these types must be known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(std::optional<Parts>)
Q_DECLARE_METATYPE(logic::SubmitCheck)

namespace {

QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QStringList fields(const MemberModel &m)
{
    // The expected lists of the form test follow this order: id, sex, name, year, month, day,
    // record count.
    return {m.id, m.sex, m.name, m.birthYear, m.birthMonth, m.birthDay, m.recordCount};
}

const QString kDash = QStringLiteral("--");

} // namespace

class TestAddMemberForm final : public QObject {
    Q_OBJECT
private slots:
    void trailingSpace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("nothing to remove") << s("王小明") << s("王小明");
        // Trimming works at the end alone: of the two spaces on each side, the two in front
        // survive.
        QTest::newRow("leading spaces stay") << s("  王小明  ") << s("  王小明");
        QTest::newRow("inner space stays") << s("王 小明 ") << s("王 小明");
        QTest::newRow("tabs and line breaks") << s("A123\t\r\n") << s("A123");
        QTest::newRow("ideographic and no-break spaces") << s("M\u3000\u00a0") << s("M");
        QTest::newRow("only spaces") << s("   ") << QString();
    }
    void trailingSpace()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(logic::withoutTrailingSpace(text), expected);
    }

    void birthDate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<Parts>>("expected");
        QTest::newRow("full date") << s("1990/01/02") << std::optional(Parts{s("1990"), s("01"), s("02")});
        QTest::newRow("one-digit month and day kept")
            << s("1990/1/2") << std::optional(Parts{s("1990"), s("1"), s("2")});
        QTest::newRow("parts not trimmed")
            << s(" 1990 / 01/02 ") << std::optional(Parts{s(" 1990 "), s(" 01"), s("02 ")});
        QTest::newRow("parts not checked for digits")
            << s("year/月/x") << std::optional(Parts{s("year"), s("月"), s("x")});
        QTest::newRow("empty parts count") << s("//") << std::optional(Parts{QString(), QString(), QString()});
        // Empty text is a case of its own: split at slashes it would give one part and be refused
        // like the single space below, yet it yields three dashes.
        QTest::newRow("empty text: three dashes") << QString() << std::optional(Parts{kDash, kDash, kDash});
        QTest::newRow("dashes instead of slashes") << s("1990-01-02") << std::optional<Parts>();
        QTest::newRow("two parts") << s("1990/01") << std::optional<Parts>();
        // The closing slash makes a fourth, empty part, so the text is refused, whereas "//" has
        // exactly three empty parts and passes.
        QTest::newRow("four parts") << s("1990/01/02/") << std::optional<Parts>();
        QTest::newRow("only a space") << s(" ") << std::optional<Parts>();
        QTest::newRow("full-width slashes") << s("1990／01／02") << std::optional<Parts>();
    }
    void birthDate()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<Parts>, expected);
        QCOMPARE(logic::splitBirthDate(text), expected);
    }

    void formKeepsWhatEachFieldAccepted()
    {
        AddMemberForm form;
        // A new form holds "--" in all seven fields. The record count stays so to the end, as no
        // edit here sets it.
        QCOMPARE(fields(form.currentMember()), QStringList(7, kDash));

        // acceptText returns the trimmed text itself; for an emptied field that is an empty
        // string, while the record shows "--".
        QCOMPARE(form.acceptText(AddMemberForm::TextField::Name, s("  王小明 \t")), s("  王小明"));
        QCOMPARE(form.acceptText(AddMemberForm::TextField::IdCard, s("A123456789")), s("A123456789"));
        QCOMPARE(form.acceptText(AddMemberForm::TextField::Sex, s("M ")), s("M"));
        QVERIFY(form.acceptBirthDate(s("1990/1/2")));
        QCOMPARE(fields(form.currentMember()),
                 QStringList({s("A123456789"), s("M"), s("  王小明"), s("1990"), s("1"), s("2"), kDash}));

        // A date that is no date leaves the parts accepted before; the other fields are untouched.
        QVERIFY(!form.acceptBirthDate(s("1991-03-04")));
        QCOMPARE(fields(form.currentMember()),
                 QStringList({s("A123456789"), s("M"), s("  王小明"), s("1990"), s("1"), s("2"), kDash}));

        // Emptied fields go back to "--"; a field of spaces is empty once trimmed.
        QCOMPARE(form.acceptText(AddMemberForm::TextField::Name, s("   ")), QString());
        QCOMPARE(form.acceptText(AddMemberForm::TextField::IdCard, QString()), QString());
        QVERIFY(form.acceptBirthDate(QString()));
        QCOMPARE(fields(form.currentMember()), QStringList({kDash, s("M"), kDash, kDash, kDash, kDash, kDash}));
    }

    void submitChecks_data()
    {
        QTest::addColumn<QStringList>("texts"); // name, id card, birth date, sex
        QTest::addColumn<bool>("hasPhoto");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<SubmitCheck>("expected");
        QTest::addColumn<bool>("asksFile");

        const QStringList filled{s("王"), s("A1"), s("1990/01/02"), s("M")};
        QTest::newRow("ready") << filled << true << true << SubmitCheck::Ready << true;
        QTest::newRow("unreadable photo") << filled << true << false << SubmitCheck::UnreadablePhoto << true;
        QTest::newRow("no photo") << filled << false << true << SubmitCheck::NoPhoto << false;
        // Each round clears one text and also withholds the photo, so two things are wrong at once
        // and MissingField shows that the texts are judged first.
        for (int empty = 0; empty < 4; ++empty) {
            QStringList texts = filled;
            texts[empty].clear();
            QTest::addRow("field %d empty, before the photo", empty)
                << texts << false << false << SubmitCheck::MissingField << false;
        }
        // Only the empty text is missing: a space is a value here (the field trims at its loss of focus).
        QTest::newRow("a space is no missing field")
            << QStringList{s(" "), s("A1"), s("x"), s("M")} << true << true << SubmitCheck::Ready << true;
    }
    void submitChecks()
    {
        QFETCH(QStringList, texts);
        QFETCH(bool, hasPhoto);
        QFETCH(bool, readable);
        QFETCH(SubmitCheck, expected);
        QFETCH(bool, asksFile);

        // Collects the lambda's calls: the photo is to be looked at once when the texts and the
        // photo are there, and not at all when the check ends earlier.
        QStringList asked;
        const auto photoReadable = [&](const QString &path) {
            asked.append(path);
            return readable;
        };
        const std::optional<QString> photo = hasPhoto ? std::optional(s("/photos/a.png")) : std::nullopt;
        const SubmitCheck check =
            logic::checkSubmit({texts.at(0), texts.at(1), texts.at(2), texts.at(3)}, photo, photoReadable);
        QCOMPARE(check, expected);
        QCOMPARE(asked, asksFile ? QStringList{s("/photos/a.png")} : QStringList());
        // The message is empty for Ready and for no other verdict.
        QCOMPARE(logic::submitMessage(check).isEmpty(), check == SubmitCheck::Ready);
    }
};

QTEST_GUILESS_MAIN(TestAddMemberForm)
#include "test_add_member_form.moc"
