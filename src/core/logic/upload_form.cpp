/*
 * Makes the decisions of a three-step upload without keeping any state: typed texts, counts and
 * stages go in, and a notice, a request or a new set of stages comes out. A check answers with a
 * notice for messageOf to put into words, or with an empty optional or a CreateRequest when the
 * step may go on. afterSuccess returns the new stages by value, so the caller has to store them,
 * and stepLook and stepText turn a stage into what its button shows. Scores and record counts are
 * both parsed by wholeNumber.
 */
#include "upload_form.h"

#include "logic/json_text.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace logic {

namespace {

// wholeNumber relies on this narrow range when it casts a character to char.
bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

StepStage UploadStages::of(UploadStep step) const
{
    switch (step) {
    case UploadStep::Create:
        return create;
    case UploadStep::Ai:
        return ai;
    case UploadStep::Save:
        return save;
    }
    // Reached only for a value outside the three steps; such a step counts as locked.
    return StepStage::Locked;
}

UploadStages afterSuccess(UploadStages stages, UploadStep step)
{
    // Ai and Save also mark the earlier steps Done, whatever they were before. Create leaves the
    // save stage alone: the default Ready, Locked, Locked becomes Done, Ready, Locked.
    switch (step) {
    case UploadStep::Create:
        stages.create = StepStage::Done;
        stages.ai = StepStage::Ready;
        break;
    case UploadStep::Ai:
        stages.create = StepStage::Done;
        stages.ai = StepStage::Done;
        stages.save = StepStage::Ready;
        break;
    case UploadStep::Save:
        stages.create = StepStage::Done;
        stages.ai = StepStage::Done;
        stages.save = StepStage::Done;
        break;
    }
    return stages;
}

std::optional<UploadStep> nextStep(UploadStep step)
{
    switch (step) {
    case UploadStep::Create:
        return UploadStep::Ai;
    case UploadStep::Ai:
        return UploadStep::Save;
    case UploadStep::Save:
        break;
    }
    return std::nullopt;
}

StepLook stepLook(StepStage stage, bool isLoading)
{
    switch (stage) {
    case StepStage::Ready:
        // Loading matters only for a Ready step; a Done or Locked one keeps its look while
        // something is running.
        return isLoading ? StepLook::Loading : StepLook::Ready;
    case StepStage::Done:
        return StepLook::Done;
    case StepStage::Locked:
        break;
    }
    return StepLook::Locked; // Locked, and any value outside the three
}

QString stepText(const QString &label, StepLook look)
{
    switch (look) {
    case StepLook::Loading:
        return QString();
    case StepLook::Done:
        return label + QStringLiteral("☑");
    case StepLook::Locked:
    case StepLook::Ready:
        break;
    }
    return label;
}

UploadMessage messageOf(UploadNotice notice)
{
    switch (notice) {
    case UploadNotice::MissingIdOrDate:
        return {QStringLiteral("請填寫完整的 身份證字號 / 拍攝日期 "), MessageKind::BadInput};
    case UploadNotice::BadDateFormat:
        return {QStringLiteral("拍攝日期格式錯誤，請使用 YYYY/MM/DD 格式"), MessageKind::Warning};
    case UploadNotice::NoValidFile:
        return {QStringLiteral("請選擇有效的 NIfTI 檔案 (.nii.gz)"), MessageKind::BadInput};
    case UploadNotice::Created:
        return {QStringLiteral("✅ 建檔完成，可進行 AI 預測"), MessageKind::Success};
    case UploadNotice::CreateFailed:
        return {QStringLiteral("❌ 建檔失敗，請檢查輸入與伺服器狀態"), MessageKind::ServerFailure};
    case UploadNotice::MissingId:
        return {QStringLiteral("請輸入成員身分證字號"), MessageKind::BadInput};
    case UploadNotice::NoRecords:
        return {QStringLiteral("\u26A0\uFE0F 該成員尚無任何紀錄"), MessageKind::Warning};
    case UploadNotice::AiSucceeded:
        return {QStringLiteral("✅ AI 預測成功"), MessageKind::Success};
    case UploadNotice::AiFailed:
        return {QStringLiteral("❌ AI 預測失敗，請稍後再試"), MessageKind::ServerFailure};
    case UploadNotice::Saved:
        return {QStringLiteral("✅ 切片與儲存完成"), MessageKind::Success};
    case UploadNotice::SaveFailed:
        return {QStringLiteral("❌ 切片失敗，請檢查檔案與紀錄狀態"), MessageKind::ServerFailure};
    case UploadNotice::ServerBusy:
        return {QStringLiteral("⏳ 伺服器忙碌中，請稍候片刻再試一次"), MessageKind::Warning};
    }
    return {};
}

std::optional<qint64> wholeNumber(QStringView text)
{
    QStringView digits = text;
    const bool negative = digits.startsWith(QLatin1Char('-'));
    // Only one sign is taken off, so "+-5" fails at the digit test below.
    if (negative || digits.startsWith(QLatin1Char('+')))
        digits = digits.mid(1);
    // Catches a lone sign as well as empty text.
    if (digits.isEmpty())
        return std::nullopt;
    // std::from_chars accepts a minus but no plus, so a plus is dropped and a minus put back:
    // "+07" is parsed as "07" and gives 7. Parsing with the minus in place also lets the lowest
    // 64-bit value through.
    std::string ascii = negative ? "-" : "";
    for (const QChar c : digits) {
        if (!isAsciiDigit(c)) // QChar::isDigit would take full-width and other scripts' digits
            return std::nullopt;
        ascii.push_back(static_cast<char>(c.unicode()));
    }
    qint64 value = 0;
    const std::from_chars_result result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size())
        return std::nullopt; // out of range
    return value;
}

std::optional<qint64> mmseScoreOf(const QString &typed)
{
    // Trimming happens here because wholeNumber refuses spaces: " 27 " gives 27, but "2 7" gives
    // no score.
    return wholeNumber(typed.trimmed());
}

QString mmseScoreText(std::optional<qint64> score)
{
    return score ? QString::number(*score) : QStringLiteral("未做認知測驗");
}

bool isScanDate(QStringView date)
{
    // The fixed length comes first, so that the positions of the slashes below are meaningful:
    // 2024/5/1 has 8 characters and fails here.
    if (date.size() != 10)
        return false;
    for (qsizetype i = 0; i < date.size(); ++i) {
        const bool slash = i == 4 || i == 7;
        if (slash ? date[i] != QLatin1Char('/') : !isAsciiDigit(date[i]))
            return false;
    }
    return true;
}

QString scanDateToSend(const QString &date)
{
    return date.split(QLatin1Char('/')).join(QString());
}

int recordNumberOf(const QString &recordCount)
{
    const std::optional<qint64> number = wholeNumber(recordCount);
    // The range is tested before the cast, which would otherwise change the value: "3000000000"
    // fits 64 bits but not an int, so it gives -1. A negative count such as "-5" is returned as it
    // is; the checks treat both like zero.
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(*number);
}

std::variant<UploadNotice, CreateRequest> checkCreate(const QString &idText, const QString &dateText,
                                                      const QString &mmseText)
{
    CreateRequest request;
    request.memberId = idText.trimmed();
    request.date = dateText.trimmed();
    // An unreadable score does not stop the request; it is sent on as no score.
    request.mmseScore = mmseScoreOf(mmseText);
    // Tested before the format, so an empty date is reported as missing and not as badly formed.
    if (request.memberId.isEmpty() || request.date.isEmpty())
        return UploadNotice::MissingIdOrDate;
    if (!isScanDate(request.date))
        return UploadNotice::BadDateFormat;
    request.dateToSend = scanDateToSend(request.date);
    return request;
}

std::optional<UploadNotice> checkAiBeforeFetch(const QString &memberId)
{
    if (memberId.isEmpty())
        return UploadNotice::MissingId;
    return std::nullopt;
}

std::optional<UploadNotice> checkAiAfterFetch(int recordNumber)
{
    // Covers a member with zero records and the -1 that recordNumberOf gives for an unreadable
    // count.
    if (recordNumber <= 0)
        return UploadNotice::NoRecords;
    return std::nullopt;
}

std::optional<UploadNotice> checkSave(const QString &memberId, int recordNumber)
{
    if (recordNumber <= 0)
        return UploadNotice::NoRecords;
    if (memberId.isEmpty())
        return UploadNotice::MissingId;
    return std::nullopt;
}

AiOutcome readAiReply(const nlohmann::ordered_json &reply)
{
    // find reports a missing key without throwing, and null is treated like a missing key, so
    // {"brainAge": null} shows the two default texts.
    const auto textOf = [&reply](const char *key) -> std::optional<QString> {
        const auto found = reply.find(key);
        if (found == reply.end() || found->is_null())
            return std::nullopt;
        return jsonTextForm(*found);
    };
    return {textOf("brainAge").value_or(QStringLiteral("--")),
            textOf("riskScore").value_or(QStringLiteral("未做認知測驗無法評估"))};
}

int percentSent(qint64 sent, qint64 total)
{
    // Keeps the division below away from a zero total.
    if (total <= 0 || sent <= 0)
        return 0;
    // Settled before the division, so 100 appears only when everything is sent. Below that the
    // fraction is cut off: 2 of 3 gives 66. The product is formed in double, where a large byte
    // count times 100 cannot overflow as it could in qint64.
    if (sent >= total)
        return 100;
    // Short of the total it stays below 100, also where a double rounds up.
    return std::min(99, static_cast<int>(static_cast<double>(sent) * 100.0 / static_cast<double>(total)));
}

} // namespace logic
