// A member's record list, read as the client reads it: the body as JSON, then each element (or the answer
// itself) as a RecordModel.

#include "fuzz_support.h"
#include "models/record_model.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

void readRecord(const nlohmann::json &value)
{
    // fromJson's own promise, judged apart from it: an object whose "date" is text, null or missing.
    const bool valid =
        value.is_object() && (!value.contains("date") || value["date"].is_null() || value["date"].is_string());
    bool read = false;
    try {
        const RecordModel record = RecordModel::fromJson(value);
        read = true;
        fuzz::expect(!record.riskScore.isEmpty(), "an empty risk shows as nothing instead of \"--\"");
    } catch (const std::runtime_error &) {
    }
    fuzz::expect(read == valid, "RecordModel::fromJson accepts what it should refuse, or the reverse");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::readItems(data, size, readRecord);
    return 0;
}
