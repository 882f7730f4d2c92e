#include "member_card.h"

#include "api/api_service.h"
#include "cards/custom_card.h"
#include "runtime/async.h"
#include "ui/avatar_circle.h"
#include "ui/colors.h"
#include "ui/network_image.h"
#include "ui/text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kCardWidth = 500;
constexpr int kPictureDiameter = 130;
} // namespace

MemberCard::MemberCard(QList<MemberModel> members, int index, OpenMemberAction openMember, QWidget *parent)
    : QWidget(parent)
    , m_members(std::move(members))
    , m_index(index)
    , m_openMember(std::move(openMember))
    , m_picture(new AvatarCircle(kPictureDiameter, colors::accent, 0))
{
    setObjectName(QStringLiteral("memberCard"));
    const MemberModel &shown = member();
    m_picture->setLoading(true);

    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(m_picture, 0, Qt::AlignVCenter);

    auto *details = new QVBoxLayout;
    details->setSpacing(6);
    auto *nameLine = new QHBoxLayout;
    QLabel *name = text::label(shown.name, text::font(font(), 18, QFont::Bold), Qt::white, content);
    name->setObjectName(QStringLiteral("memberName"));
    auto *select = new QPushButton(QStringLiteral("選擇"));
    select->setObjectName(QStringLiteral("selectButton"));
    select->setCursor(Qt::PointingHandCursor);
    select->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                         " border-radius: 5px; padding: 6px 16px; font-size: 14px; }")
                              .arg(colors::css(colors::accent)));
    connect(select, &QPushButton::clicked, this, [this] {
        if (m_openMember)
            m_openMember(member().id);
    });
    nameLine->addWidget(name, 1);
    nameLine->addWidget(select);
    details->addLayout(nameLine);

    auto *divider = new QFrame;
    divider->setFixedHeight(2); // 1.5 rounded up to whole pixels
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(colors::css(colors::accent)));
    details->addWidget(divider);
    details->addWidget(buildInfoRow(QStringLiteral("身份證字號"), shown.id));
    details->addWidget(
        buildInfoRow(QStringLiteral("出生年月日"), text::slashDate(shown.birthYear, shown.birthMonth, shown.birthDay)));
    details->addWidget(buildInfoRow(QStringLiteral("性別"), shown.sex));
    details->addWidget(buildInfoRow(QStringLiteral("影像紀錄"), shown.recordCount));
    row->addLayout(details, 1);

    CustomCardStyle style;
    style.width = kCardWidth;
    auto *card = new CustomCard(content, style);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
}

QWidget *MemberCard::buildInfoRow(const QString &label, const QString &value)
{
    return text::infoRow(label, value, text::font(font(), 16, QFont::Normal), nullptr);
}

void MemberCard::paintEvent(QPaintEvent *event)
{
    // Painted means in view: only then ask for the picture, so a long roster does not fire every request at once.
    if (!m_pictureRequested) {
        m_pictureRequested = true;
        async::startDetached(loadPicture());
    }
    QWidget::paintEvent(event);
}

QCoro::Task<> MemberCard::loadPicture()
{
    const LifeGuard alive(this);
    const std::optional<QString> url = co_await ApiService::getMemberImage(member().id);
    if (!alive)
        co_return;
    if (!url) {
        m_picture->setLoading(false);
        m_picture->setImage(QImage(QStringLiteral(":/assets/images/avatar.png")));
        co_return;
    }
    const QImage image = co_await loadNetworkImage(*url);
    if (!alive)
        co_return;
    m_picture->setLoading(false);
    m_picture->setImage(image); // undecodable: the circle stays empty
}
