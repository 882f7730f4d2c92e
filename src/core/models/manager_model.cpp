/*
 * Builds a manager from a JSON object field by field, and hands out one shared instance whose
 * fields all keep their defaults.
 */
#include "manager_model.h"

#include "logic/json_text.h"

#include <nlohmann/json.hpp>

ManagerModel ManagerModel::fromJson(const nlohmann::json &value)
{
    static constexpr const char *kRecord = "ManagerModel";
    logic::requireObject(value, kRecord);

    ManagerModel manager;
    manager.id = logic::textField(value, "id", kRecord);
    manager.department = logic::textField(value, "department", kRecord);
    manager.name = logic::textField(value, "name", kRecord);
    manager.numMembers = logic::textFormField(value, "numMembers");
    return manager;
}

const ManagerModel &ManagerModel::placeholder()
{
    // Created on the first call and kept until the program ends, so callers may hold the
    // reference.
    static const ManagerModel none;
    return none;
}
