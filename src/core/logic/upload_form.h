#pragma once

#include <QString>
#include <QStringView>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <variant>

// The rules of the upload form: its three steps and their stages, the checks of each step with their messages,
// and how the typed date, score and a member's record count are read. The card only shows these and calls the
// services.
namespace logic {

// The steps in the order they unlock one another: create the record, run the AI on it, slice and store it.
enum class UploadStep { Create, Ai, Save };

// A step's stage. Other values may reach a button (the type holds any int) and are shown as Locked.
enum class StepStage : int { Locked = 0, Ready = 1, Done = 2 };

struct UploadStages {
    StepStage create = StepStage::Ready;
    StepStage ai = StepStage::Locked;
    StepStage save = StepStage::Locked;

    StepStage of(UploadStep step) const;
    bool operator==(const UploadStages &) const = default;
};

// The stages once step has succeeded. Nothing else ever changes them: a failed check or server step leaves them.
UploadStages afterSuccess(UploadStages stages, UploadStep step);

// The step a chain runs after step; nothing after the last.
std::optional<UploadStep> nextStep(UploadStep step);

// What a step button shows. Only a Ready button responds.
enum class StepLook {
    Locked,  // the label, grey
    Ready,   // the label, white
    Loading, // the dot wave in place of the label, grey outline
    Done,    // the label followed by "☑", grey
};
StepLook stepLook(StepStage stage, bool isLoading);
// The button's text in that look: empty while loading.
QString stepText(const QString &label, StepLook look);

// What a message means, shown by the colour of its background.
enum class MessageKind { Success, Warning, BadInput, ServerFailure };

enum class UploadNotice {
    MissingIdOrDate,
    BadDateFormat,
    NoValidFile,
    Created,
    CreateFailed,
    MissingId,
    NoRecords,
    AiSucceeded,
    AiFailed,
    Saved,
    SaveFailed,
    ServerBusy, // the AI prediction or the slicing answered 503
};

struct UploadMessage {
    QString text;
    MessageKind kind;
};
UploadMessage messageOf(UploadNotice notice);

// A whole number: an optional sign and ASCII digits only, nothing around them, within 64 bits.
std::optional<qint64> wholeNumber(QStringView text);

// The typed score, trimmed: a whole number, or no score for anything else (empty text included). Its range is
// not tested.
std::optional<qint64> mmseScoreOf(const QString &typed);
// The score as the field shows it once the record exists: in decimal (a typed 07 shows as 7), or
// "未做認知測驗" without one.
QString mmseScoreText(std::optional<qint64> score);

// "YYYY/MM/DD" with ASCII digits only and nothing around it. A form check only: 2024/13/45 passes.
bool isScanDate(QStringView date);
// The date as sent: its parts without the slashes (2024/05/01 becomes 20240501).
QString scanDateToSend(const QString &date);

// A member's record count as a record number: -1 when it is not a whole number (the "--" of a failed fetch) or
// lies beyond what a record number can be.
int recordNumberOf(const QString &recordCount);

// What "建檔" sends once its checks passed.
struct CreateRequest {
    QString memberId;   // trimmed
    QString date;       // trimmed, as typed
    QString dateToSend; // 20240501
    std::optional<qint64> mmseScore;
};

// The checks of "建檔" on the typed texts, in their order; the file is checked after these.
std::variant<UploadNotice, CreateRequest> checkCreate(const QString &idText, const QString &dateText,
                                                      const QString &mmseText);
// The check of "AI計算" before the member is fetched (memberId trimmed).
std::optional<UploadNotice> checkAiBeforeFetch(const QString &memberId);
// The check of "AI計算" once the member's record number is known.
std::optional<UploadNotice> checkAiAfterFetch(int recordNumber);
// The checks of "儲存", all after the member is fetched: the record number first, then the id (trimmed).
std::optional<UploadNotice> checkSave(const QString &memberId, int recordNumber);

// What the fields show from a successful AI reply.
struct AiOutcome {
    QString brainAge; // the text form of "brainAge"; "--" when absent or null
    QString risk;     // the text form of "riskScore"; "未做認知測驗無法評估" when absent or null
};
AiOutcome readAiReply(const nlohmann::ordered_json &reply);

// The whole percentage of an upload sent so far, 0 to 100; 0 while the total is unknown.
int percentSent(qint64 sent, qint64 total);

} // namespace logic
