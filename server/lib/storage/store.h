#pragma once

// The server's database: managers, members, records and sign-in sessions in one SQLite file (WAL, foreign
// keys on). Its schema is brought up to date by numbered migrations on opening. Every call is serialised by one
// lock, so the store can be shared by the HTTP worker threads.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace server {

enum class Role { Manager, Member };

struct ManagerRow {
    std::string id;
    std::string name;
    std::string department;
    std::optional<std::string> photoFile; // relative to the data folder
    std::optional<std::string> photoType;
};

struct MemberRow {
    std::string id;
    std::string managerId;
    std::string name;
    std::string sex;
    std::string birthdate; // YYYYMMDD
    std::optional<std::string> photoFile;
    std::optional<std::string> photoType;
    int recordCount = 0;
};

struct RecordRow {
    int number = 0; // from 1, per member
    std::string scanDate;
    std::optional<int> mmse;
    int actualAge = 0;
    std::string volumeFile; // relative to the data folder
    std::optional<double> brainAge;
    std::optional<std::string> riskScore;
    std::optional<std::string> estimateMethod;
    std::optional<std::string> slicesFolder; // relative to the data folder
};

struct Session {
    Role role = Role::Member;
    std::string accountId;
};

class Store final {
public:
    static constexpr int kSchemaVersion = 2;

    // Opens (or creates) the database, readable by its owner only (0600, and so its WAL and shared-memory
    // files), and migrates it. Throws std::runtime_error naming the file and the reason when it cannot be
    // opened or written, and for a newer schema.
    explicit Store(const std::filesystem::path &file);

    // Applies the migrations after the database's user_version up to `target` (tests build older databases).
    static void migrate(SQLite::Database &db, int target = kSchemaVersion);

    int schemaVersion();
    bool hasManagers();

    bool addManager(const ManagerRow &manager, const std::string &passwordHash);
    std::optional<ManagerRow> manager(const std::string &id);
    int memberCount(const std::string &managerId);

    bool addMember(const MemberRow &member, const std::string &passwordHash);
    std::optional<MemberRow> member(const std::string &id);
    std::vector<MemberRow> membersOf(const std::string &managerId);

    std::optional<std::string> passwordHash(Role role, const std::string &id);

    // Adds the member's next record and answers its number.
    int addRecord(const std::string &memberId, const RecordRow &record);
    std::vector<RecordRow> records(const std::string &memberId);
    std::optional<RecordRow> record(const std::string &memberId, int number);
    void setEstimate(const std::string &memberId, int number, double brainAge,
                     const std::optional<std::string> &riskScore, const std::string &method);
    // Answers the folder it replaces, if any.
    std::optional<std::string> setSlicesFolder(const std::string &memberId, int number, const std::string &folder);
    // Every record's slice folder.
    std::vector<std::string> slicesFolders();

    void addSession(const std::string &tokenDigest, const Session &session, std::int64_t expiresAt);
    std::optional<Session> session(const std::string &tokenDigest, std::int64_t now);
    void dropExpiredSessions(std::int64_t now);

private:
    std::mutex m_mutex;
    SQLite::Database m_db;
};

} // namespace server
