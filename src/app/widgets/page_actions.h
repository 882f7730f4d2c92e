#pragma once

#include "models/member_model.h"

#include <QString>

#include <functional>
#include <optional>

// What a workspace hands its pages at construction. A page calls these and never reaches for its screen, so a
// test can build a page alone with recording callables.

// "選擇" on a member card: opens that member's workspace.
using OpenMemberAction = std::function<void(const QString &memberId)>;

// The upload page's panel: fetches a member by id into it. Starts the fetch and returns at once.
using UploadPreviewAction = std::function<void(QString memberId)>;

// The manager's own panel: fetches the signed-in manager again (after a registration). Returns at once.
using ManagerInfoAction = std::function<void()>;

// The add-member page's panel: the member being typed and the picked picture, shown at once.
using AddMemberPreviewAction = std::function<void(MemberModel member, std::optional<QString> pictureFile)>;
