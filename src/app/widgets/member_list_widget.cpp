#include "member_list_widget.h"

#include "api/api_service.h"
#include "cards/member_card.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "ui/spinner.h"

#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

MemberListWidget::MemberListWidget(OpenMemberAction openMember, QWidget *parent)
    : QWidget(parent)
    , m_openMember(std::move(openMember))
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("memberListPage"));
    auto *loading = new QWidget(this);
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new Spinner(Qt::white, 36, loading), 0, Qt::AlignCenter);
    m_stack->addWidget(loading);
    async::startDetached(fetchData());
}

QCoro::Task<> MemberListWidget::fetchData()
{
    const LifeGuard alive(this);
    QList<MemberModel> members;
    try {
        members = co_await ApiService::getMemberList();
    } catch (const std::exception &error) {
        diagnostics::printLine(QStringLiteral("Error fetching data: ") + QString::fromUtf8(error.what()));
    }
    if (!alive)
        co_return;
    m_members = std::move(members);
    m_isLoading = false;
    redraw();
}

void MemberListWidget::redraw()
{
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("memberList"));
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (qsizetype i = 0; i < m_members.size(); ++i) {
        column->addWidget(new MemberCard(m_members, static_cast<int>(i), m_openMember), 0, Qt::AlignHCenter);
        column->addSpacing(10);
    }
    column->addStretch();

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("memberListScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(list);
    while (m_stack->count() > 0) {
        QWidget *old = m_stack->widget(0);
        m_stack->removeWidget(old);
        old->deleteLater();
    }
    m_stack->addWidget(scroll);
}
