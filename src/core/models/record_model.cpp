/*
 * Builds one record's display texts from a JSON object, refusing any other JSON value before a
 * field is read.
 */
#include "record_model.h"

#include "logic/json_text.h"

#include <nlohmann/json.hpp>

RecordModel RecordModel::fromJson(const nlohmann::json &value)
{
    static constexpr const char *kRecord = "RecordModel";
    logic::requireObject(value, kRecord);

    RecordModel record;
    // The binding is positional: year, month, day. All three end up in text fields, so a swapped
    // order would still compile.
    const auto [year, month, day] = logic::dateField(value, "date", kRecord);
    record.year = year;
    record.month = month;
    record.day = day;
    record.brainAge = logic::textFormField(value, "brain_age");
    record.actualAge = logic::textFormField(value, "actual_age");
    record.mmseScore = logic::textFormField(value, "MMSE_score"); // an empty text stays empty here
    // Only the risk turns an empty text into "--".
    const QString risk = logic::textFormField(value, "risk_score");
    record.riskScore = risk.isEmpty() ? QStringLiteral("--") : risk;
    return record;
}
