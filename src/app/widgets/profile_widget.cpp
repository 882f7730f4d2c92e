/*
 * Builds a fixed profile panel from one set of inputs: a title, a round picture and rows of
 * details. The constructor makes the picture first and the details second, then stacks them in one
 * column. Each of the three picture builders creates the circle and stores it in m_picture, which
 * the constructor and the loading coroutine then use. A local picture is read during construction,
 * while a server picture arrives later through a detached coroutine that may outlive the panel.
 */
#include "profile_widget.h"

#include "api/api_service.h"
#include "models/role.h"
#include "runtime/async.h"
#include "ui/avatar_circle.h"
#include "ui/colors.h"
#include "ui/network_image.h"
#include "ui/text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr int kPictureDiameter = 180;
constexpr int kPictureGap = 5;
constexpr int kSectionGap = 20;
const QColor kManagerRing(0xFA, 0xFA, 0x98);

// The colour is in Qt's #AARRGGBB form: alpha 0x33 is 51 of 255, so the line is white at 20%
// opacity. The parent owns the returned frame.
QFrame *makeDivider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #33FFFFFF; border: none;"));
    return line;
}

} // namespace

// The inputs are moved into m_inputs before the body runs, so everything below has to read
// m_inputs; the parameter has already been emptied.
ProfileWidget::ProfileWidget(ProfileInputs inputs, QWidget *parent) : QWidget(parent), m_inputs(std::move(inputs))
{
    setObjectName(QStringLiteral("profileWidget"));
    const bool manager = isManager(m_inputs.role);

    auto *title = text::label(QStringLiteral("個人檔案"), text::font(font(), 20, QFont::Bold), Qt::white, this);
    title->setObjectName(QStringLiteral("profileTitle"));

    // One of these branches has to run before m_picture is used further down, since the pointer is
    // null until a builder sets it. The local picture is tested first and so wins for both roles.
    QWidget *picture = nullptr;
    if (m_inputs.useLocalImage)
        picture = localProfileImage(m_inputs.localImageFile);
    else if (manager)
        picture = managerProfileImage(m_inputs.manager);
    else
        picture = memberProfileImage(m_inputs.member);

    // The details follow the role alone, also when the picture is a local one.
    QWidget *details = manager ? managerInfo(m_inputs.manager) : memberInfo(m_inputs.member);
    // The picture is of the person whose details are shown.
    m_picture->setAccessibleName(manager ? m_inputs.manager.name : m_inputs.member.name);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 20, 16, 20);
    layout->setSpacing(kSectionGap);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(picture, 0, Qt::AlignHCenter);
    layout->addWidget(details);
    // The stretch takes the spare height, which keeps the content at the top of a tall panel.
    layout->addStretch();
}

QWidget *ProfileWidget::localProfileImage(const std::optional<QString> &file)
{
    m_picture = new AvatarCircle(kPictureDiameter, colors::accent, kPictureGap, this);
    m_picture->setObjectName(QStringLiteral("profilePicture"));
    // A missing or unreadable file reads as a null image: the circle stays empty.
    if (file)
        m_picture->setImage(QImage(*file));
    return m_picture;
}

// m_picture is set before the load starts because the coroutine writes its result there. The id
// goes in by value, so the coroutine keeps its own copy even if the panel and its inputs are
// destroyed meanwhile.
QWidget *ProfileWidget::memberProfileImage(const MemberModel &member)
{
    m_picture = new AvatarCircle(kPictureDiameter, colors::accent, kPictureGap, this);
    m_picture->setObjectName(QStringLiteral("profilePicture"));
    async::startDetached(loadServerPicture(false, member.id));
    return m_picture;
}

QWidget *ProfileWidget::managerProfileImage(const ManagerModel &manager)
{
    m_picture = new AvatarCircle(kPictureDiameter, kManagerRing, kPictureGap, this);
    m_picture->setObjectName(QStringLiteral("profilePicture"));
    async::startDetached(loadServerPicture(true, manager.id));
    return m_picture;
}

// The circle stays empty, without a spinner, until the picture has arrived; a probe that answers nothing or a
// picture that cannot be loaded leaves it empty for good.
QCoro::Task<> ProfileWidget::loadServerPicture(bool manager, QString id)
{
    // Taken before the first co_await, while the panel surely exists. After each suspension the
    // guard has to be tested before a member is touched, because the panel may be gone by then.
    const LifeGuard alive(this);
    std::optional<QString> url;
    if (manager)
        url = co_await ApiService::getManagerImage(id);
    else
        url = co_await ApiService::getMemberImage(id);
    if (!alive || !url)
        co_return;

    const QImage image = co_await loadNetworkImage(*url);
    if (!alive)
        co_return; // the panel was replaced while the picture loaded
    m_picture->setImage(image);
}

QWidget *ProfileWidget::memberInfo(const MemberModel &member)
{
    auto *details = new QWidget(this);
    details->setObjectName(QStringLiteral("memberInfo"));
    auto *layout = new QVBoxLayout(details);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *name = text::elidedLabel(member.name, text::font(font(), 20, QFont::Bold), Qt::white, details);
    name->setObjectName(QStringLiteral("profileName"));
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addWidget(makeDivider(details));
    // buildInfoRow creates each row with the panel as parent; adding it to this layout moves it
    // under details, which then owns it. The order in the list is the order on screen.
    for (QWidget *row : {buildInfoRow(QStringLiteral("身分證字號"), member.id),
                         buildInfoRow(QStringLiteral("出生日期"),
                                      text::slashDate(member.birthYear, member.birthMonth, member.birthDay)),
                         buildInfoRow(QStringLiteral("性別"), member.sex),
                         buildInfoRow(QStringLiteral("影像紀錄"), member.recordCount)}) {
        layout->addWidget(row);
    }
    layout->addWidget(makeDivider(details));
    return details;
}

// Has the same skeleton as memberInfo with other rows. The name label is called profileName in
// both, so only the container's object name tells the two apart.
QWidget *ProfileWidget::managerInfo(const ManagerModel &manager)
{
    auto *details = new QWidget(this);
    details->setObjectName(QStringLiteral("managerInfo"));
    auto *layout = new QVBoxLayout(details);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *name = text::elidedLabel(manager.name, text::font(font(), 20, QFont::Bold), Qt::white, details);
    name->setObjectName(QStringLiteral("profileName"));
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addWidget(makeDivider(details));
    for (QWidget *row :
         {buildInfoRow(QStringLiteral("編號"), manager.id), buildInfoRow(QStringLiteral("科別"), manager.department),
          buildInfoRow(QStringLiteral("成員人數"), manager.numMembers)}) {
        layout->addWidget(row);
    }
    layout->addWidget(makeDivider(details));
    return details;
}

QWidget *ProfileWidget::buildInfoRow(const QString &label, const QString &value)
{
    return text::infoRow(label, value, text::font(font(), 16, QFont::Medium), this);
}
