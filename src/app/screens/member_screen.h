#pragma once

#include <QString>
#include <QWidget>

// A member's workspace, opened by the member or by a manager from the member list.
class MemberScreen final : public QWidget {
    Q_OBJECT
public:
    explicit MemberScreen(QString memberId, QWidget *parent = nullptr);

    QString memberId() const { return m_memberId; }

private:
    QString m_memberId;
};
