#pragma once

#include "models/manager_model.h"
#include "models/member_model.h"
#include "models/record_model.h"
#include "models/slice_set.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

// The client of the analysis server's endpoints other than the sign-in. Every operation makes at most one
// request through a fresh connection, reads the base URL and the token when it starts, and answers a neutral
// value (and prints one console line) for a refusal, a lost connection or an unreadable answer. What happens
// before the request - reading the token, building the URL, opening a picked file - may throw; so does the
// slice download, which raises for a refusal, and the AI prediction and the slicing, which raise http::ServerBusy
// when the server is too busy for them now.
class ApiService final {
public:
    ApiService() = delete;

    static QString baseUrl() { return m_baseUrl; }
    static void setBaseUrl(const QString &url) { m_baseUrl = url; }

    // Profiles.
    static QCoro::Task<MemberModel> getMemberInfo(QString memberId);
    static QCoro::Task<ManagerModel> getManagerInfo();
    // The URL of the profile picture when one exists, else nothing.
    static QCoro::Task<std::optional<QString>> getMemberImage(QString memberId);
    static QCoro::Task<std::optional<QString>> getManagerImage(QString managerId);

    // Roster.
    static QCoro::Task<QList<MemberModel>> getMemberList();
    // Throws before any request when the photo cannot be opened.
    static QCoro::Task<bool> memberSignup(MemberModel member, QString photoPath);

    // Records, in the server's order: record number = position + 1.
    static QCoro::Task<QList<RecordModel>> getMemberRecordList(QString memberId);

    // How far a slice download has come: first the answer's bytes as they arrive (a percentage of its declared
    // length, or only the bytes when it declares none), then its images as they are written and decoded.
    struct SliceProgress {
        enum class Stage { Download, Preparation };
        Stage stage = Stage::Download;
        int percent = -1;    // 0 to 100; -1 while the download's length is unknown
        qint64 received = 0; // bytes of the answer so far (download only)
    };
    using SliceProgressHandler = std::function<void(const SliceProgress &)>;

    // Downloads the slice images of one record into the private cache folder and answers them decoded beside
    // their files; the answer is read, written and decoded off the UI thread. Throws for a refusal
    // ("下載失敗: " + status), a bad answer, a file-system failure, a transport failure, and a member id that
    // cannot name a folder. onProgress, when given, hears on this thread how far it has come (each percentage
    // once, in order) and never after the task has finished.
    static QCoro::Task<SliceSet> fetchAndUnzipSlices(QString memberId, int recordNumber,
                                                     SliceProgressHandler onProgress = {});

    // Upload, AI, slicing. uploadRecord throws before any request when the file cannot be opened. onProgress, when
    // given, hears the bytes of the request body sent so far and its size as the upload goes out.
    using UploadProgress = std::function<void(qint64 sent, qint64 total)>;
    static QCoro::Task<bool> uploadRecord(QString date, QString memberId, std::optional<qint64> mmseScore,
                                          QString filePath, UploadProgress onProgress = {});
    // The server's reply object, its members in the server's order, or nothing. Both analyses throw
    // http::ServerBusy when the server answers 503 (too busy now: try again shortly), after the console line.
    static QCoro::Task<std::optional<nlohmann::ordered_json>> runAiPrediction(QString memberId, int recordNumber);
    static QCoro::Task<bool> sliceAndStoreMRI(QString memberId, int recordNumber);

private:
    static inline QString m_baseUrl = QStringLiteral("http://127.0.0.1:8080");
};
