#pragma once

#include "models/member_model.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

class QStackedLayout;

// The manager's landing page: a spinner while the roster loads, then one card per member.
class MemberListWidget final : public QWidget {
    Q_OBJECT
public:
    explicit MemberListWidget(QWidget *parent = nullptr);

    bool isLoading() const { return m_isLoading; }
    const QList<MemberModel> &members() const { return m_members; }

private:
    QCoro::Task<> fetchData();
    void redraw();

    QList<MemberModel> m_members;
    bool m_isLoading = true;
    QStackedLayout *m_stack;
};
