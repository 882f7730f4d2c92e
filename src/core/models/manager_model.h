#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

// The signed-in manager (a clinician). Every field is text; "--" where the server gave nothing.
struct ManagerModel {
    QString id = QStringLiteral("--"); // names the manager's profile picture
    QString department = QStringLiteral("--");
    QString name = QStringLiteral("--");
    QString numMembers = QStringLiteral("--");

    // Reads one JSON object; throws std::runtime_error when a field has the wrong kind or value is no object.
    static ManagerModel fromJson(const nlohmann::json &value);
    static const ManagerModel &placeholder();
};
