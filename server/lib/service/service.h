#pragma once

// What the server does, apart from HTTP: accounts and sessions, stored files, records, the estimate and the
// slicing. The routes and the demo seeding both go through it.

#include "analysis_pool.h"
#include "brain_extraction.h"
#include "estimator.h"
#include "nifti_volume.h"
#include "slice_files.h"
#include "store.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace server {

// A refusal with the HTTP status and the short text of its answer.
class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string &message) : std::runtime_error(message), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

// The analyses that run on the pool, as the start hook names them.
enum class Analysis { UploadCheck, Estimate, Slicing };

struct ServerConfig {
    std::filesystem::path dataDir;
    std::uint64_t maxUploadBytes = std::uint64_t{2} << 30;
    VolumeLimits limits;
    int sliceThreads = 2;
    std::int64_t sessionSeconds = 12 * 60 * 60;
    // Workers of the analysis pool; 0 takes one per processor core (at least two).
    int analysisWorkers = 0;
    // How long a request waits for a worker (and for another analysis of the same record) before it is
    // answered 503. With the longest slicing this keeps the first byte of every answer within the client's
    // 30 s stall limit.
    std::chrono::milliseconds analysisStartWait{15000};
    // An upload whose check ends later than this after the upload arrived is not stored but answered 503: the
    // client has given up on it by its 30 s stall limit (or is about to), and must not see a failure for a record
    // that was stored all the same.
    std::chrono::milliseconds uploadCheckWithin{27000};
    // Called on the worker as each analysis starts (tests hold an analysis here).
    std::function<void(Analysis)> analysisStarted;
};

struct Estimate {
    double brainAge = 0;
    std::optional<std::string> riskScore;
    double parenchymalFraction = 0;
    std::string method = kEstimateMethod; // says whether the brain was extracted from the head
};

// Where what the upload's check found in a record's volume (its brain's tissue counts and, for an extracted
// brain, the mask) is kept, relative to the data folder like the volume: beside it. Records stored before have
// none.
std::string keptBrainFile(const std::string &volumeFile);

// An eight-digit calendar date (YYYYMMDD) between 1900 and 2200.
bool isCalendarDate(const std::string &text);
// A calendar date after today (the server's local date).
bool isFutureDate(const std::string &date);
// Whole years from birth to date (both YYYYMMDD); negative when date comes first.
int completedYears(const std::string &birth, const std::string &date);
// An id that can be one path segment and one folder name on every desktop: 1 to 64 printable characters, none of
// / \ ? # % : * " < > |, not "." or "..".
bool isAccountId(const std::string &text);
// What isAccountId refuses, as the refusal says it.
inline constexpr const char *kAccountIdRule =
    "the id must be 1 to 64 characters without spaces, / \\ ? # % : * \" < > or |";

class Service final {
public:
    // Opens the data folder: made when missing, its database and sub-folders private to the owner (a line on
    // standard error says when the folder itself is open to others). When no other server uses the folder,
    // what a stop left behind (incoming files, slice folders of no record) is removed. Throws
    // std::runtime_error naming the path and the reason.
    explicit Service(ServerConfig config);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    Store &store() { return m_store; }
    const ServerConfig &config() const { return m_config; }

    // A new session token, or nothing for a wrong account or password (which take the same time).
    std::optional<std::string> signIn(Role role, const std::string &id, const std::string &password);
    std::optional<Session> sessionFor(const std::string &token);

    // A fresh path for an incoming file, under the data folder.
    std::filesystem::path incomingPath();

    // Keeps a profile picture; answers its path relative to the data folder and its content type. Throws
    // RequestError 400 for bytes that are not a PNG, JPEG, GIF, BMP or WebP image, 507 on a full disk.
    std::pair<std::string, std::string> keepPhoto(const std::string &bytes);
    std::filesystem::path absolute(const std::string &relative) const { return m_config.dataDir / relative; }

    // Registers a member under the manager; the initial password is the birth date. Throws RequestError.
    void addMember(const MemberRow &member);

    // Checks the uploaded volume at `upload` (moved away or deleted in every case), extracts the brain from a
    // head, keeps what it found beside the volume (see keptBrainFile) and adds it as the member's next record. Throws
    // RequestError (nothing stored): 400 for a scan date in the future or before the birth date, 503 when the server is
    // too busy to check the volume.
    int addRecord(const std::string &memberId, const std::filesystem::path &upload, const std::string &date,
                  std::optional<int> mmse);

    // Runs the stand-in estimate on a record (short work on the analysis pool) and stores it. Throws
    // RequestError (503 when it could not start in time).
    Estimate estimate(const std::string &memberId, int number);
    // Cuts a record into slices (long work on the analysis pool) and stores them, replacing its earlier ones.
    // Throws RequestError (503 when it could not start in time, 507 on a full disk).
    SliceCounts slice(const std::string &memberId, int number);
    // A record's stored slices, held for the caller (see StoredSlices), or nothing.
    std::optional<StoredSlices> storedSlices(const std::string &memberId, int number);

    // Gives a record the slices already made for another record of the same volume (demo seeding).
    void copySlices(const std::string &fromMember, int fromNumber, const std::string &toMember, int toNumber);

private:
    RecordRow requireRecord(const std::string &memberId, int number);
    // A record's volume and the segmentation of its brain (the extracted one where a mask is kept). Throws
    // VolumeError.
    std::pair<Volume, Brain> loadBrain(const RecordRow &record);
    // What the upload's check kept of a record. A missing or damaged file (or one that does not fit the volume,
    // when the volume is given) is found again from the volume and kept anew. Throws VolumeError when the volume
    // cannot be read or analysed.
    KeptBrain keptBrain(const RecordRow &record, const Volume *volume = nullptr);
    // When an analysis of this kind must have started: within analysisStartWait, less the time the last one took,
    // so that its answer still begins within the client's stall limit (but never less than a second).
    AnalysisPool::Clock::time_point startDeadline(Analysis analysis) const;
    KeyedLocks::Guard lockRecord(const char *analysis, const std::string &memberId, int number,
                                 AnalysisPool::Clock::time_point until);
    void runAnalysis(AnalysisPool::Lane lane, Analysis analysis, AnalysisPool::Clock::time_point startBy,
                     const std::function<void()> &work);
    // Makes folder (relative) the record's slices; the folder it replaces goes once nobody reads it.
    void replaceSlices(const std::string &memberId, int number, const std::string &folder);
    void removeLeftovers();

    ServerConfig m_config;
    Store m_store;
    int m_folderLock = -1; // held while this service uses the data folder
    KeyedLocks m_recordLocks;
    // Taken to read a record's slice folder and hold it, and to replace it, so no reader holds a folder that
    // was already retired.
    std::mutex m_sliceSwap;
    SliceFolderReaders m_sliceReaders;
    std::array<std::atomic<std::int64_t>, 3> m_lastRunMs{}; // per Analysis
    // Last: its workers stop before the members their jobs use go.
    AnalysisPool m_pool;
};

} // namespace server
