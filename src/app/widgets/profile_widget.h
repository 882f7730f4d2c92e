#pragma once

#include "models/manager_model.h"
#include "models/member_model.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class AvatarCircle;

// What a profile panel shows; hosts keep these and build a new panel from them when the content changes.
struct ProfileInputs {
    QString role = QStringLiteral("member"); // "manager" shows the manager; anything else the member
    bool useLocalImage = false;              // true: the picture comes from localImageFile, whatever the role
    std::optional<QString> localImageFile;
    MemberModel member = MemberModel::placeholder();
    ManagerModel manager = ManagerModel::placeholder();
};

// The right-hand profile panel: title, round picture, name and detail rows. Built from its inputs and never
// changed; a server picture is probed, then loaded, each time a panel is built.
class ProfileWidget final : public QWidget {
    Q_OBJECT
public:
    explicit ProfileWidget(ProfileInputs inputs, QWidget *parent = nullptr);

    const ProfileInputs &inputs() const { return m_inputs; }
    AvatarCircle *picture() const { return m_picture; }

private:
    QWidget *localProfileImage(const std::optional<QString> &file);
    QWidget *memberProfileImage(const MemberModel &member);
    QWidget *managerProfileImage(const ManagerModel &manager);
    QWidget *memberInfo(const MemberModel &member);
    QWidget *managerInfo(const ManagerModel &manager);
    QWidget *buildInfoRow(const QString &label, const QString &value);
    QCoro::Task<> loadServerPicture(bool manager, QString id);

    ProfileInputs m_inputs;
    AvatarCircle *m_picture = nullptr;
};
