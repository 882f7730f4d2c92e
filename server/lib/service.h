#pragma once

// What the server does, apart from HTTP: accounts and sessions, stored files, records, the estimate and the
// slicing. The routes and the demo seeding both go through it.

#include "estimator.h"
#include "nifti_volume.h"
#include "slice_files.h"
#include "store.h"

#include <cstdint>
#include <filesystem>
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

struct ServerConfig {
    std::filesystem::path dataDir;
    std::uint64_t maxUploadBytes = std::uint64_t{2} << 30;
    VolumeLimits limits;
    int sliceThreads = 2;
    std::int64_t sessionSeconds = 12 * 60 * 60;
};

struct Estimate {
    double brainAge = 0;
    std::optional<std::string> riskScore;
    double parenchymalFraction = 0;
};

// An eight-digit calendar date (YYYYMMDD) between 1900 and 2200.
bool isCalendarDate(const std::string &text);
// Whole years from birth to date (both YYYYMMDD); negative when date comes first.
int completedYears(const std::string &birth, const std::string &date);
// An id that can be one path segment and one folder name: 1 to 64 printable characters, no "/", "\", "?", "#",
// "%", not "." or "..".
bool isAccountId(const std::string &text);

class Service final {
public:
    explicit Service(ServerConfig config);

    Store &store() { return m_store; }
    const ServerConfig &config() const { return m_config; }

    // A new session token, or nothing for a wrong account or password (which take the same time).
    std::optional<std::string> signIn(Role role, const std::string &id, const std::string &password);
    std::optional<Session> sessionFor(const std::string &token);

    // A fresh path for an incoming file, under the data folder.
    std::filesystem::path incomingPath();

    // Keeps a profile picture; answers its path relative to the data folder and its content type. Throws
    // RequestError 400 for bytes that are not a PNG, JPEG, GIF, BMP or WebP image.
    std::pair<std::string, std::string> keepPhoto(const std::string &bytes);
    std::filesystem::path absolute(const std::string &relative) const { return m_config.dataDir / relative; }

    // Registers a member under the manager; the initial password is the birth date. Throws RequestError.
    void addMember(const MemberRow &member);

    // Checks the uploaded volume at `upload` (moved away or deleted in every case) and adds it as the member's
    // next record. Throws RequestError (nothing stored).
    int addRecord(const std::string &memberId, const std::filesystem::path &upload, const std::string &date,
                  std::optional<int> mmse);

    // Runs the stand-in estimate on a record and stores it. Throws RequestError.
    Estimate estimate(const std::string &memberId, int number);
    // Cuts a record into slices and stores them. Throws RequestError.
    SliceCounts slice(const std::string &memberId, int number);
    // The folder and counts of a record's stored slices, or nothing.
    std::optional<std::pair<std::filesystem::path, SliceCounts>> storedSlices(const std::string &memberId, int number);

    // Gives a record the slices already made for another record of the same volume (demo seeding).
    void copySlices(const std::string &fromMember, int fromNumber, const std::string &toMember, int toNumber);

private:
    RecordRow requireRecord(const std::string &memberId, int number);

    ServerConfig m_config;
    Store m_store;
    // One volume analysis at a time bounds the memory a burst of requests can take.
    std::mutex m_analysis;
};

} // namespace server
