/*
 * Keeps two readings of a field apart: the text on screen, which may be empty, and the stored
 * member value, where an empty text becomes "--". The submit check reads the screen texts handed
 * to it and not the stored member, so a stored placeholder has no say in it.
 */
#include "add_member_form.h"

#include <QStringList>

namespace logic {

namespace {

const QString kMissing = QStringLiteral("--");

} // namespace

QString withoutTrailingSpace(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

std::optional<std::array<QString, 3>> splitBirthDate(const QString &text)
{
    // A single space does not count as empty here: it splits into one part below and is refused.
    if (text.isEmpty())
        return std::array<QString, 3>{kMissing, kMissing, kMissing};
    const QStringList parts = text.split(QLatin1Char('/')); // empty parts count: "1990//02" is three
    if (parts.size() != 3)
        return std::nullopt;
    return std::array<QString, 3>{parts.at(0), parts.at(1), parts.at(2)};
}

QString AddMemberForm::acceptText(TextField field, const QString &text)
{
    const QString kept = withoutTrailingSpace(text);
    const QString stored = kept.isEmpty() ? kMissing : kept;
    switch (field) {
    case TextField::Name:
        m_member.name = stored;
        break;
    case TextField::IdCard:
        m_member.id = stored;
        break;
    case TextField::Sex:
        m_member.sex = stored;
        break;
    }
    return kept;
}

bool AddMemberForm::acceptBirthDate(const QString &text)
{
    // All three parts are in hand before the first assignment, so a refused text cannot leave a
    // half-changed date.
    const std::optional<std::array<QString, 3>> parts = splitBirthDate(text);
    if (!parts)
        return false;
    m_member.birthYear = parts->at(0);
    m_member.birthMonth = parts->at(1);
    m_member.birthDay = parts->at(2);
    return true;
}

SubmitCheck checkSubmit(const std::array<QString, 4> &fieldTexts, const std::optional<QString> &photo,
                        const std::function<bool(const QString &path)> &photoReadable)
{
    // The texts are tested as given, so a lone space counts as filled.
    for (const QString &text : fieldTexts)
        if (text.isEmpty())
            return SubmitCheck::MissingField;
    // Has to stay ahead of the next test, which dereferences photo.
    if (!photo)
        return SubmitCheck::NoPhoto;
    if (!photoReadable(*photo))
        return SubmitCheck::UnreadablePhoto;
    return SubmitCheck::Ready;
}

QString submitMessage(SubmitCheck check)
{
    switch (check) {
    case SubmitCheck::Ready:
        break;
    case SubmitCheck::MissingField:
        return addMemberMessages::missingField;
    case SubmitCheck::NoPhoto:
        return addMemberMessages::noPhoto;
    case SubmitCheck::UnreadablePhoto:
        return addMemberMessages::unreadablePhoto;
    }
    return QString();
}

} // namespace logic
