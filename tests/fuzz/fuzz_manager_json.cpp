// The signed-in manager's details, read as the client reads them: the body as JSON, then a ManagerModel.

#include "fuzz_support.h"
#include "models/manager_model.h"
#include "net/wire.h"

#include <nlohmann/json.hpp>

#include <optional>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<nlohmann::json> parsed = fuzz::answerOf(data, size);
    if (!parsed)
        return 0;
    const nlohmann::json &answer = *parsed;
    // fromJson's own promise, judged apart from it: an object whose text fields are text, null or missing.
    bool valid = answer.is_object();
    for (const char *key : {"id", "department", "name"}) {
        const auto found = answer.find(key);
        if (valid && found != answer.end() && !found->is_null() && !found->is_string())
            valid = false;
    }
    bool read = false;
    try {
        ManagerModel::fromJson(answer);
        read = true;
    } catch (const std::runtime_error &) {
    }
    fuzz::expect(read == valid, "ManagerModel::fromJson accepts what it should refuse, or the reverse");
    fuzz::checkFloatTexts(answer);
    return 0;
}
