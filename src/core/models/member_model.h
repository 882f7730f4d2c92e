#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

// One member: a person whose brain is scanned. Every field is text; "--" where the server gave nothing.
struct MemberModel {
    QString id = QStringLiteral("--"); // identity card number, also the member's sign-in account
    QString sex = QStringLiteral("--");
    QString name = QStringLiteral("--");
    QString birthYear = QStringLiteral("--");
    QString birthMonth = QStringLiteral("--");
    QString birthDay = QStringLiteral("--");
    QString recordCount = QStringLiteral("--"); // the number of the member's latest record

    // Reads one JSON object; throws std::runtime_error when a field has the wrong kind or value is no object.
    static MemberModel fromJson(const nlohmann::json &value);
    // Every field "--": wherever no member has been loaded or a fetch failed.
    static const MemberModel &placeholder();
};
