/*
 * Builds one card of a member list and fills it from the member at a given position. The
 * constructor lays out the widgets with empty texts and then calls showMember, which also serves
 * to reuse the card for another position: it moves m_index and rewrites the texts and the picture.
 * The button and refreshPicture go through member(), and so through m_index, so both follow
 * whichever member is shown at the time.
 */
#include "member_card.h"

#include "cards/custom_card.h"
#include "ui/avatar_circle.h"
#include "ui/colors.h"
#include "ui/text.h"
#include "widgets/member_pictures.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kCardWidth = 500;
constexpr int kPictureDiameter = 130;

// Same order as the labels in the constructor, because showMember pairs values and rows by
// position alone; a new detail row needs an entry in both lists.
QStringList valuesOf(const MemberModel &member)
{
    return {member.id, text::slashDate(member.birthYear, member.birthMonth, member.birthDay), member.sex,
            member.recordCount};
}
} // namespace

MemberCard::MemberCard(QList<MemberModel> members, int index, OpenMemberAction openMember, MemberPictures *pictures,
                       QWidget *parent)
    : QWidget(parent)
    , m_members(std::move(members))
    , m_index(index)
    , m_openMember(std::move(openMember))
    , m_pictures(pictures)
    , m_picture(new AvatarCircle(kPictureDiameter, colors::accent, 0))
{
    setObjectName(QStringLiteral("memberCard"));

    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(m_picture, 0, Qt::AlignVCenter);

    auto *details = new QVBoxLayout;
    details->setSpacing(6);
    auto *nameLine = new QHBoxLayout;
    m_name = text::elidedLabel(QString(), text::font(font(), 18, QFont::Bold), Qt::white, content);
    m_name->setObjectName(QStringLiteral("memberName"));
    m_select = new QPushButton(QStringLiteral("選擇"));
    m_select->setObjectName(QStringLiteral("selectButton"));
    m_select->setCursor(Qt::PointingHandCursor);
    m_select->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                           " border-radius: 5px; padding: 6px 16px; font-size: 14px; }")
                                .arg(colors::css(colors::accent)));
    // The id is read at the click, not captured here, so a card moved from index 3 to index 9
    // opens member 9. Without an action the click does nothing.
    connect(m_select, &QPushButton::clicked, this, [this] {
        if (m_openMember)
            m_openMember(member().id);
    });
    nameLine->addWidget(m_name, 1);
    nameLine->addWidget(m_select);
    details->addLayout(nameLine);

    auto *divider = new QFrame;
    divider->setFixedHeight(2); // 1.5 rounded up to whole pixels
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(colors::css(colors::accent)));
    details->addWidget(divider);
    const QStringList labels{QStringLiteral("身份證字號"), QStringLiteral("出生年月日"), QStringLiteral("性別"),
                             QStringLiteral("影像紀錄")};
    for (const QString &label : labels) {
        QWidget *infoRow = buildInfoRow(label, QString());
        // The value label is found by its object name. It has to exist under that name in the row,
        // as showMember uses the stored pointers without a null check.
        m_values.append(infoRow->findChild<ElidedLabel *>(QStringLiteral("infoValue")));
        details->addWidget(infoRow);
    }
    row->addLayout(details, 1);

    CustomCardStyle style;
    style.width = kCardWidth;
    auto *card = new CustomCard(content, style);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
    showMember(index);
}

QWidget *MemberCard::buildInfoRow(const QString &label, const QString &value)
{
    return text::infoRow(label, value, text::font(font(), 16, QFont::Normal), nullptr);
}

// The index must lie within m_members. It is stored first because member(), here and in
// refreshPicture, reads through it.
void MemberCard::showMember(int index)
{
    m_index = index;
    const MemberModel &shown = member();
    m_name->setFullText(shown.name);
    const QStringList values = valuesOf(shown);
    for (qsizetype i = 0; i < m_values.size(); ++i)
        m_values.at(i)->setFullText(values.at(i));
    // Heard without the picture in between, "選擇" alone would not say whom it opens.
    m_select->setAccessibleDescription(shown.name);
    m_picture->setAccessibleName(shown.name);
    refreshPicture();
}

void MemberCard::refreshPicture()
{
    // With no picture, or no MemberPictures at all, the card shows as loading, and a null image
    // replaces the one the previous member left.
    const std::optional<QImage> image = m_pictures ? m_pictures->picture(member().id) : std::nullopt;
    m_picture->setLoading(!image);
    m_picture->setImage(image.value_or(QImage()));
}
