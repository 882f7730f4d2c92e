#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

// One imaging record of a member. Every field is text; "--" where the value is missing.
struct RecordModel {
    QString year = QStringLiteral("--");  // of the scan date
    QString month = QStringLiteral("--"); // with its leading zero
    QString day = QStringLiteral("--");   // with its leading zero
    QString brainAge = QStringLiteral("--");
    QString actualAge = QStringLiteral("--");
    QString mmseScore = QStringLiteral("--");
    QString riskScore = QStringLiteral("--");

    // Reads one JSON object; throws std::runtime_error when "date" is neither text nor null, or value is no object.
    static RecordModel fromJson(const nlohmann::json &value);
};
