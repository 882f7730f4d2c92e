/*
 * Shows a spinner until the member list has been fetched, then puts the list view in its place.
 * The constructor starts fetchData() detached; that stores the result, emits answered() and calls
 * redraw(). A fetch that throws a std::exception is logged and carries on with an empty list.
 */
#include "member_list_widget.h"

#include "api/api_service.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "ui/spinner.h"
#include "widgets/member_list_view.h"
#include "widgets/member_pictures.h"

#include <QStackedLayout>
#include <QVBoxLayout>
#include <QtMath>

namespace {
constexpr int kPictureInside = 130 - 2 * 2; // the card's circle inside its ring
} // namespace

MemberListWidget::MemberListWidget(OpenMemberAction openMember, QWidget *parent)
    : QWidget(parent)
    , m_openMember(std::move(openMember))
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("memberListPage"));
    // Rounded up to whole device pixels: at a ratio of 1.25, 126 * 1.25 = 157.5 becomes 158.
    const int side = qCeil(kPictureInside * devicePixelRatioF());
    m_pictures = new MemberPictures(QSize(side, side), this);
    auto *loading = new QWidget(this);
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new Spinner(Qt::white, 36, loading), 0, Qt::AlignCenter);
    m_stack->addWidget(loading);
    // Made now, so it holds its place in the focus chain between the page's neighbours.
    m_view = new MemberListView(m_openMember, m_pictures, this);
    m_stack->addWidget(m_view);
    m_stack->setCurrentWidget(loading);
    async::startDetached(fetchData());
}

QCoro::Task<> MemberListWidget::fetchData()
{
    // The widget can be destroyed while the coroutine is suspended, so no member may be touched
    // after co_await until this guard has been checked.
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
    emit answered();
    redraw();
}

void MemberListWidget::redraw()
{
    // Once the spinner is removed, index 0 is m_view itself; the comparison below keeps a repeated
    // call from deleting it.
    QWidget *loading = m_stack->widget(0);
    m_stack->setCurrentWidget(m_view);
    m_view->setMembers(m_members);
    if (loading != m_view) {
        m_stack->removeWidget(loading);
        loading->deleteLater();
    }
}
