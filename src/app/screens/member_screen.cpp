#include "member_screen.h"

#include "ui/app_bar.h"

#include <QVBoxLayout>

MemberScreen::MemberScreen(QString memberId, QWidget *parent) : QWidget(parent), m_memberId(std::move(memberId))
{
    setObjectName(QStringLiteral("memberScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeAppBar(this));
    layout->addStretch();
}
