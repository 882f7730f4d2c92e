/*
 * Turns calls into HTTP requests and their answers into models, flags or URLs. An operation
 * typically builds its URL from the shared base URL, awaits the stored token, sends, and accepts
 * status 200 alone. Errors raised inside a try block end as a console line and a neutral result,
 * while those raised before it travel through the task to whoever awaits it. Two analysis
 * operations also let a busy server's exception through. The helpers at the top hold the flows
 * that several operations share: profiles, picture probes and multipart uploads.
 */
#include "api_service.h"

#include "api/auth_service.h"
#include "logic/json_text.h"
#include "net/http.h"
#include "net/wire.h"
#include "runtime/diagnostics.h"

using diagnostics::printLine;

namespace {

// The base URL as it is now, followed by the already-encoded path and query.
QUrl endpoint(const QString &encodedPathAndQuery)
{
    // Nothing is escaped here, so callers encode ids first: encodeComponent for a query value,
    // pathSegment for a part of the path.
    return http::joinUrl(ApiService::baseUrl(), encodedPathAndQuery);
}

QString statusText(int status)
{
    return QString::number(status);
}

// An absent token and an empty one count the same. Callers dereference the optional only after
// this has returned true.
bool hasToken(const std::optional<QString> &token)
{
    return token && !token->isEmpty();
}

const QString kNoManagerToken = QStringLiteral("❌ Manager Token 不存在，請重新登入");
// The error lines of the AI prediction and of the slicing.
const QString kAiFailed = QStringLiteral("❌ 發生例外：");
// Serves both pathSegment and the catch block of the slicing, so an id refused before sending is
// reported under the same heading as a failed request. kAiFailed does the same for the prediction.
const QString kSliceFailed = QStringLiteral("❌ 切片時發生例外：");

// An id as one encoded segment of a URL path; nothing, with the operation's failure line printed, for an id that
// cannot be one ("." or ".."). Nothing has been sent then.
std::optional<QString> pathSegment(const QString &id, const QString &failureLine)
{
    // The exception stops here and becomes an empty optional, so a caller only has to test the
    // result and return its own neutral value; the console line is already out.
    try {
        return wire::encodePathSegment(id);
    } catch (const std::exception &error) {
        printLine(failureLine + wire::errorText(error));
        return std::nullopt;
    }
}

// Member and manager details share everything but the path, the record type and the placeholder. The URL is
// built inside the coroutine, so that an unusable base URL fails through the task, not the call.
template<typename Model>
QCoro::Task<Model> fetchProfile(QString encodedPath)
{
    // Fixed before the first suspension: a base URL changed while the token is being read does not
    // affect this request. It also stands outside the try, so a failure here reaches the awaiting
    // caller instead of turning into a placeholder.
    const QUrl url = endpoint(encodedPath);
    // The token is not tested here, unlike in getMemberRecordList; an absent one goes to tokenBody
    // as it is.
    const std::optional<QString> token = co_await AuthService::getToken();
    try {
        const http::Response response = co_await http::postJson(url, wire::tokenBody(token));
        if (response.status != 200) {
            // An error body may come in an encoding that cannot be decoded. Latin-1 is the
            // fallback because it maps every byte to a character, so the line can still be
            // printed.
            const QString body =
                http::decodeDeclared(response.body, response.contentType).value_or(QString::fromLatin1(response.body));
            printLine(QStringLiteral("Error: ") + statusText(response.status) + QStringLiteral(" - ") + body);
            co_return Model::placeholder();
        }
        // Parsing stays inside the try, so a malformed body or a record that fromJson rejects ends
        // in the placeholder too.
        co_return Model::fromJson(wire::parseUtf8Json(response.body));
    } catch (const std::exception &error) {
        printLine(QStringLiteral("Exception: ") + wire::errorText(error));
    }
    co_return Model::placeholder();
}

// Asks for the picture only to learn whether it exists: the body is ignored and the URL itself is
// the result, for example one ending in "/member/Profile/m1" for id "m1". The parameters are taken
// by value because the coroutine outlives the temporaries its callers pass.
QCoro::Task<std::optional<QString>> probeImage(QString path, QString id, QString refusedLine, QString errorLine)
{
    const std::optional<QString> segment = pathSegment(id, errorLine);
    if (!segment)
        co_return std::nullopt;
    const QUrl url = endpoint(path + *segment);
    try {
        const http::Response response = co_await http::get(url);
        // FullyEncoded keeps the percent escapes, so the string still names the same resource when
        // it is parsed as a URL again.
        if (response.status == 200)
            co_return url.toString(QUrl::FullyEncoded);
        printLine(refusedLine + statusText(response.status));
    } catch (const std::exception &error) {
        printLine(errorLine + wire::errorText(error));
    }
    co_return std::nullopt;
}

// The console lines of an upload: success + body, refusal + status " - " body, transport error + its text.
struct UploadLines {
    QString accepted;
    QString refused;
    QString failed;
};

// Sends a multipart form; true for status 200. Never throws: every outcome is one console line.
QCoro::Task<bool> sendUpload(QUrl url, QHttpMultiPart *form, UploadLines lines, http::UploadProgress onProgress = {})
{
    try {
        const http::Response response = co_await http::postMultipart(url, form, std::move(onProgress));
        // Decoded before the status is tested because the accepted and the refused line both end
        // with it.
        const QString body = wire::utf8Text(response.body);
        if (response.status == 200) {
            printLine(lines.accepted + body);
            co_return true;
        }
        printLine(lines.refused + statusText(response.status) + QStringLiteral(" - ") + body);
    } catch (const std::exception &error) {
        printLine(lines.failed + wire::errorText(error));
    }
    co_return false;
}

// An analysis the server is too busy for now (503) is no failure of the record: the caller says to try again.
void throwIfBusy(const http::Response &response)
{
    // Other statuses return normally and leave the refusal to the caller. Retry-After may hold an
    // HTTP date instead of a number of seconds, so the current UTC time goes along to turn a date
    // into a wait.
    if (response.status == 503)
        throw http::ServerBusy(503, http::retryAfterSeconds(response.retryAfter, QDateTime::currentDateTimeUtc()));
}

} // namespace

// Not a coroutine itself: it encodes the id at once and passes on fetchProfile's task. The id is a
// query value, so "a&b" must become "a%26b", or the server would see a second parameter.
QCoro::Task<MemberModel> ApiService::getMemberInfo(QString memberId)
{
    return fetchProfile<MemberModel>(QStringLiteral("/member/Info?member_id=") + wire::encodeComponent(memberId));
}

QCoro::Task<ManagerModel> ApiService::getManagerInfo()
{
    return fetchProfile<ManagerModel>(QStringLiteral("/manager/Info"));
}

QCoro::Task<std::optional<QString>> ApiService::getMemberImage(QString memberId)
{
    return probeImage(QStringLiteral("/member/Profile/"), memberId, QStringLiteral("Member image fetch failed: "),
                      QStringLiteral("Exception fetching member image: "));
}

QCoro::Task<std::optional<QString>> ApiService::getManagerImage(QString managerId)
{
    return probeImage(QStringLiteral("/manager/Profile/"), managerId, QStringLiteral("Manager image fetch failed: "),
                      QStringLiteral("Exception fetching manager image: "));
}

// An empty list can mean an empty roster, a refusal or a failure; only the console line tells them
// apart.
QCoro::Task<QList<MemberModel>> ApiService::getMemberList()
{
    const QUrl url = endpoint(QStringLiteral("/manager/MemberList"));
    const std::optional<QString> token = co_await AuthService::getToken();
    try {
        const http::Response response = co_await http::postJson(url, wire::tokenBody(token));
        if (response.status != 200) {
            printLine(QStringLiteral("Fetch member list failed: ") + statusText(response.status) +
                      QStringLiteral(" - ") + wire::utf8Text(response.body));
            co_return QList<MemberModel>();
        }
        const nlohmann::json answer = wire::parseUtf8Json(response.body);
        // Looping over a JSON object would visit its values, so without this check an error object
        // would be read as if it were members.
        wire::require(answer.is_array(), "the member list is not a JSON array");
        // Local to the try: when one element fails to parse, the members read so far are dropped
        // and the empty list is returned.
        QList<MemberModel> members;
        members.reserve(static_cast<qsizetype>(answer.size()));
        for (const nlohmann::json &element : answer)
            members.append(MemberModel::fromJson(element));
        co_return members;
    } catch (const std::exception &error) {
        printLine(QStringLiteral("Exception during fetch member list: ") + wire::errorText(error));
    }
    co_return QList<MemberModel>();
}

QCoro::Task<bool> ApiService::memberSignup(MemberModel member, QString photoPath)
{
    const QUrl url = endpoint(QStringLiteral("/manager/Member_Signup"));
    const std::optional<QString> token = co_await AuthService::getToken();
    // Filled outside the try, so a photo that cannot be opened raises to the caller instead of
    // returning false, which here means a refused or failed request.
    wire::MultipartForm form;
    form.addText("id", member.id);
    form.addText("sex", member.sex);
    form.addText("name", member.name);
    // The parts are joined without separator or padding: "1950", "04", "09" give "19500409". Month
    // and day must therefore arrive already padded to two digits to keep that width.
    form.addText("birthdate", member.birthYear + member.birthMonth + member.birthDay);
    // Sign-up goes ahead without a stored token and sends an empty field, leaving the decision to
    // the server.
    form.addText("managerToken", token.value_or(QString()));
    form.addFile("profile_image_file", photoPath, "application/octet-stream"); // throws before any request
    // Built before the co_await: g++ 12 miscompiles braced temporaries that live across a suspension.
    UploadLines lines{QStringLiteral("Member signup successful: "), QStringLiteral("Signup failed: "),
                      QStringLiteral("Exception during signup: ")};
    co_return co_await sendUpload(url, form.release(), std::move(lines));
}

QCoro::Task<QList<RecordModel>> ApiService::getMemberRecordList(QString memberId)
{
    const std::optional<QString> token = co_await AuthService::getToken();
    // Without a token no request is made; the caller gets the same empty list as for a member
    // without records.
    if (!hasToken(token)) {
        printLine(QStringLiteral("❌ Token 不存在，請重新登入"));
        co_return QList<RecordModel>();
    }
    const QUrl url = endpoint(QStringLiteral("/member/RecordsList?member_id=") + wire::encodeComponent(memberId));
    try {
        const http::Response response = co_await http::postJson(url, wire::tokenBody(token));
        if (response.status != 200) {
            printLine(QStringLiteral("❌ 成員紀錄列表取得失敗：") + statusText(response.status) + QStringLiteral(" - ") +
                      wire::utf8Text(response.body));
            co_return QList<RecordModel>();
        }
        const nlohmann::json answer = wire::parseUtf8Json(response.body);
        wire::require(answer.is_array(), "the record list is not a JSON array");
        // Order and completeness matter because a record's number is its position plus one.
        // Skipping a bad second record of three would turn the third into number 2, and later
        // requests would address the wrong one.
        QList<RecordModel> records;
        records.reserve(static_cast<qsizetype>(answer.size()));
        for (const nlohmann::json &element : answer)
            records.append(RecordModel::fromJson(element)); // one bad record spoils the whole list
        co_return records;
    } catch (const std::exception &error) {
        printLine(QStringLiteral("❌ 發生例外：") + wire::errorText(error));
    }
    co_return QList<RecordModel>();
}

QCoro::Task<bool> ApiService::uploadRecord(QString date, QString memberId, std::optional<qint64> mmseScore,
                                           QString filePath, UploadProgress onProgress)
{
    const QUrl url = endpoint(QStringLiteral("/ai/upload/Record"));
    const std::optional<QString> token = co_await AuthService::getToken();
    if (!hasToken(token)) {
        printLine(kNoManagerToken);
        co_return false;
    }
    wire::MultipartForm form;
    form.addText("managerToken", *token);
    form.addText("member_id", memberId);
    form.addText("date", date);
    // Tests whether a score was given, not its value: a score of 0 is sent, while a missing one
    // leaves the field out altogether.
    if (mmseScore)
        form.addText("MMSE_score", QString::number(*mmseScore));
    form.addFile("image_file", filePath, "application/gzip"); // throws before any request
    // Built before the co_await: g++ 12 miscompiles braced temporaries that live across a suspension.
    UploadLines lines{QStringLiteral("✅ 上傳紀錄成功："), QStringLiteral("❌ 上傳失敗："),
                      QStringLiteral("❌ 上傳時發生例外：")};
    co_return co_await sendUpload(url, form.release(), std::move(lines), std::move(onProgress));
}

// Has three outcomes: the reply object, nothing for a missing token, unusable id, refusal or
// failure, and a thrown ServerBusy for status 503.
QCoro::Task<std::optional<nlohmann::ordered_json>> ApiService::runAiPrediction(QString memberId, int recordNumber)
{
    const std::optional<QString> token = co_await AuthService::getToken();
    if (!hasToken(token)) {
        printLine(kNoManagerToken);
        co_return std::nullopt;
    }
    const std::optional<QString> segment = pathSegment(memberId, kAiFailed);
    if (!segment)
        co_return std::nullopt;
    // Member "m1" with record 2 gives "/ai/m1?record_count=2".
    const QUrl url =
        endpoint(QStringLiteral("/ai/") + *segment + QStringLiteral("?record_count=") + QString::number(recordNumber));
    // Built before the co_await: g++ 12 miscompiles braced temporaries that live across a suspension.
    const QByteArray form = wire::formBody({{"manager_token", *token}});
    try {
        const http::Response response = co_await http::postForm(url, form);
        if (response.status != 200) {
            printLine(QStringLiteral("❌ AI 預測失敗：") + statusText(response.status) + QStringLiteral(" - ") +
                      wire::utf8Text(response.body));
            // Comes after the print, so a busy answer leaves its console line before the
            // exception; any other refusal goes on to the empty result below.
            throwIfBusy(response);
            co_return std::nullopt;
        }
        // Ordered: the console line and the caller see the members in the server's order, not sorted.
        nlohmann::ordered_json answer = wire::parseUtf8OrderedJson(response.body);
        wire::require(answer.is_object(), "the AI answer is not a JSON object");
        printLine(QStringLiteral("✅ AI 預測成功：") + logic::jsonTextForm(answer));
        co_return answer;
    } catch (const http::ServerBusy &) {
        // This handler stands before the general one so that a busy answer reaches the caller, who
        // can try again, instead of being printed a second time and returned as nothing.
        throw;
    } catch (const std::exception &error) {
        printLine(kAiFailed + wire::errorText(error));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> ApiService::sliceAndStoreMRI(QString memberId, int recordNumber)
{
    const std::optional<QString> token = co_await AuthService::getToken();
    if (!hasToken(token)) {
        printLine(kNoManagerToken);
        co_return false;
    }
    const std::optional<QString> segment = pathSegment(memberId, kSliceFailed);
    if (!segment)
        co_return false;
    // Converted once because the record number goes out twice, in the query and in the form body,
    // and the two must agree.
    const QString number = QString::number(recordNumber);
    const QUrl url = endpoint(QStringLiteral("/ai/restore/") + *segment + QStringLiteral("?record_count=") + number);
    const QByteArray form = wire::formBody({{"record_count", number}, {"manager_token", *token}});
    try {
        const http::Response response = co_await http::postForm(url, form);
        if (response.status == 200) {
            printLine(QStringLiteral("✅ MRI 切片與儲存完成"));
            co_return true;
        }
        printLine(QStringLiteral("❌ 切片失敗：") + statusText(response.status) + QStringLiteral(" - ") +
                  wire::utf8Text(response.body));
        // Status 503 leaves through the exception; every other refusal falls out of the try and
        // ends at the final false, as a transport error does.
        throwIfBusy(response);
    } catch (const http::ServerBusy &) {
        throw;
    } catch (const std::exception &error) {
        printLine(kSliceFailed + wire::errorText(error));
    }
    co_return false;
}
