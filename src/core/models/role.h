#pragma once

#include <QString>

// A role is the text "member" or "manager". Only the exact text "manager" is a manager; any other text, empty
// or differently cased, behaves as "member".
inline bool isManager(const QString &role)
{
    return role == QLatin1String("manager");
}
