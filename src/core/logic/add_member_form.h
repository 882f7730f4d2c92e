#pragma once

#include "models/member_model.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>

// The rules of the add-member form, apart from its widgets. A field's text is accepted when the field loses the
// focus; what each field accepted last is what the preview shows and what a registration sends.
namespace logic {

// The text without its trailing white space; leading white space stays.
QString withoutTrailingSpace(const QString &text);

// The year, month and day of a birth date typed as "YYYY/MM/DD": the text split at every "/", the parts kept as
// they are (not trimmed, not checked for digits, no zeros added). The empty text gives "--" three times; a text
// that does not split into exactly three parts ("1990-01-02", "1990/01") gives nothing.
std::optional<std::array<QString, 3>> splitBirthDate(const QString &text);

// What the form keeps of its fields between losses of focus: every value "--" until a field accepts one.
class AddMemberForm final {
public:
    enum class TextField { Name, IdCard, Sex };

    // A text field lost the focus with text: keeps it without its trailing white space ("--" when nothing is
    // left) and answers what the field shows from now on (that text, empty rather than "--").
    QString acceptText(TextField field, const QString &text);
    // The birth date field lost the focus with text: keeps its three parts and answers true, or keeps the parts
    // it had and answers false when text is no date.
    bool acceptBirthDate(const QString &text);

    // The member the kept values describe, recordCount "--": the preview, and what a registration sends.
    MemberModel currentMember() const { return m_member; }

private:
    MemberModel m_member; // every field "--" to begin with
};

// What "送出" finds, checked in this order: a field that is empty on screen, no photo chosen, a photo that cannot
// be read (photoReadable is asked only when the checks before it pass).
enum class SubmitCheck { Ready, MissingField, NoPhoto, UnreadablePhoto };
SubmitCheck checkSubmit(const std::array<QString, 4> &fieldTexts, const std::optional<QString> &photo,
                        const std::function<bool(const QString &path)> &photoReadable);

// The messages the form shows.
namespace addMemberMessages {
inline const QString missingField = QStringLiteral("請填寫所有必填欄位");
inline const QString noPhoto = QStringLiteral("請選擇照片");
inline const QString unreadablePhoto = QStringLiteral("無法讀取照片");
inline const QString badDate = QStringLiteral("日期格式錯誤，請使用 YYYY/MM/DD");
inline const QString registered = QStringLiteral("註冊成功！");
inline const QString refused = QStringLiteral("註冊失敗，請稍後再試");
} // namespace addMemberMessages

// The message for a check that stops "送出"; empty for Ready.
QString submitMessage(SubmitCheck check);

} // namespace logic
