// The signed-in manager's details, read as the client reads them: the body as JSON, then a ManagerModel.

#include "fuzz_support.h"
#include "models/manager_model.h"
#include "net/wire.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    nlohmann::json answer;
    try {
        answer = wire::parseUtf8Json(fuzz::bodyOf(data, size));
    } catch (const nlohmann::json::exception &) {
        return 0;
    } catch (const std::runtime_error &) { // nested too deep
        return 0;
    }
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
