// The AI answer, read as the client reads it: the body as JSON keeping the server's order of members, then its
// text form in the console line that reports it.

#include "fuzz_support.h"
#include "logic/json_text.h"
#include "net/wire.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    nlohmann::ordered_json answer;
    try {
        answer = wire::parseUtf8OrderedJson(fuzz::bodyOf(data, size));
    } catch (const nlohmann::json::exception &) {
        return 0;
    } catch (const std::runtime_error &) { // nested too deep
        return 0;
    }
    fuzz::checkedCleanLine(QStringLiteral("✅ AI 預測成功：") + logic::jsonTextForm(answer));
    fuzz::checkFloatTexts(answer);
    return 0;
}
