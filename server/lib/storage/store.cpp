/*
 * Keeps managers, members, records and sessions in one SQLite database behind a single connection.
 * The constructor makes the file private, opens it, sets the connection up and migrates the
 * schema, so the other methods can count on the newest tables. Each of those methods takes the
 * mutex for its whole run, prepares its own statement and copies the result into plain rows before
 * returning. An absent row is answered with an empty optional or list, while SQLite errors leave
 * as exceptions.
 */
#include "store.h"

#include "platform.h"
#include "private_files.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace server {

namespace {

// Migration n brings a database from user_version n - 1 to n. Never edit one that has shipped: add the next.
constexpr std::array<const char *, Store::kSchemaVersion> kMigrations{
    // 1: accounts, records and sessions.
    R"sql(
CREATE TABLE managers (
  id TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  name TEXT NOT NULL,
  department TEXT NOT NULL,
  photo_file TEXT,
  photo_type TEXT
);
CREATE TABLE members (
  id TEXT PRIMARY KEY,
  manager_id TEXT NOT NULL REFERENCES managers(id),
  name TEXT NOT NULL,
  sex TEXT NOT NULL,
  birthdate TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  photo_file TEXT,
  photo_type TEXT
);
CREATE TABLE records (
  member_id TEXT NOT NULL REFERENCES members(id),
  number INTEGER NOT NULL,
  scan_date TEXT NOT NULL,
  mmse INTEGER,
  actual_age INTEGER NOT NULL,
  volume_file TEXT NOT NULL,
  brain_age REAL,
  risk_score TEXT,
  PRIMARY KEY (member_id, number)
);
CREATE TABLE sessions (
  token_digest TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  account_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql",
    // 2: where a record's slices are kept and how its estimate was made; members found by manager.
    R"sql(
ALTER TABLE records ADD COLUMN slices_folder TEXT;
ALTER TABLE records ADD COLUMN estimate_method TEXT;
CREATE INDEX members_by_manager ON members(manager_id);
CREATE INDEX sessions_by_expiry ON sessions(expires_at);
)sql",
};

// These texts are stored in sessions.role, and session() compares against "manager", so the two
// must change together.
const char *roleText(Role role)
{
    return role == Role::Manager ? "manager" : "member";
}

// Keeps NULL apart from an empty text: NULL becomes no value, while '' stays an empty string.
std::optional<std::string> optionalText(const SQLite::Column &column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getString();
}

// Reads by position, so the order must match kMemberColumns, and the query must already stand on a
// row.
MemberRow memberFrom(SQLite::Statement &query)
{
    MemberRow row;
    row.id = query.getColumn(0).getString();
    row.managerId = query.getColumn(1).getString();
    row.name = query.getColumn(2).getString();
    row.sex = query.getColumn(3).getString();
    row.birthdate = query.getColumn(4).getString();
    row.photoFile = optionalText(query.getColumn(5));
    row.photoType = optionalText(query.getColumn(6));
    row.recordCount = query.getColumn(7).getInt();
    return row;
}

// Ends in a space so that callers can append their WHERE. The count is a subquery, so a member
// without records still comes back, with 0.
constexpr const char *kMemberColumns =
    "SELECT m.id, m.manager_id, m.name, m.sex, m.birthdate, m.photo_file, m.photo_type, "
    "(SELECT COUNT(*) FROM records r WHERE r.member_id = m.id) FROM members m ";

// Reads by position from kRecordColumns. mmse and brain_age are tested for NULL first, because
// SQLite would read a NULL as 0, which looks like a real value.
RecordRow recordFrom(SQLite::Statement &query)
{
    RecordRow row;
    row.number = query.getColumn(0).getInt();
    row.scanDate = query.getColumn(1).getString();
    if (!query.getColumn(2).isNull())
        row.mmse = query.getColumn(2).getInt();
    row.actualAge = query.getColumn(3).getInt();
    row.volumeFile = query.getColumn(4).getString();
    if (!query.getColumn(5).isNull())
        row.brainAge = query.getColumn(5).getDouble();
    row.riskScore = optionalText(query.getColumn(6));
    row.estimateMethod = optionalText(query.getColumn(7));
    row.slicesFolder = optionalText(query.getColumn(8));
    return row;
}

// A column added here needs its matching index in recordFrom(); placed at the end, it leaves the
// other indexes as they are.
constexpr const char *kRecordColumns =
    "SELECT number, scan_date, mmse, actual_age, volume_file, brain_age, risk_score, "
    "estimate_method, slices_folder FROM records ";

// SQLite keeps this number in the database header; a new database has 0, so migrate() starts with
// the first migration.
int userVersion(SQLite::Database &db)
{
    return db.execAndGet("PRAGMA user_version").getInt();
}

std::runtime_error openingError(const std::filesystem::path &file, const std::string &reason)
{
    return std::runtime_error("cannot open the database " + utf8Path(file) + ": " + reason);
}

// The database file made (empty) or set to 0600 before SQLite opens it: SQLite gives its WAL and shared-memory
// files the mode of the database, and would create the database itself readable by all.
std::string privateDatabase(const std::filesystem::path &file)
{
    try {
        preparePrivateFile(file);
        // The suffix is added to the file name without a separator, as SQLite does: data.db gives
        // data.db-wal and data.db-shm.
        for (const char *suffix : {"-wal", "-shm"})
            makePrivate(std::filesystem::path(file) += suffix);
    } catch (const StorageError &error) {
        throw openingError(file, std::strerror(error.error()));
    }
    return utf8Path(file); // SQLite takes its file names as UTF-8 on every system
}

} // namespace

// Entry version of kMigrations leads from version to version + 1: a new database at 0 runs entries
// 0 and 1 and ends at 2. At or above target nothing runs. A new migration needs kSchemaVersion
// raised with it, since that number sizes the array.
void Store::migrate(SQLite::Database &db, int target)
{
    int version = userVersion(db);
    // Compared with the newest known schema, not with target, and before anything is written, so a
    // newer database is left as it was.
    if (version > kSchemaVersion)
        throw std::runtime_error("the database was written by a newer server (schema " + std::to_string(version) + ")");
    while (version < target) {
        // The schema change and its new version number commit together. If a step throws, the
        // transaction rolls back on its way out, and the next start repeats that step from a whole
        // schema.
        SQLite::Transaction transaction(db);
        db.exec(kMigrations[static_cast<std::size_t>(version)]);
        ++version;
        db.exec("PRAGMA user_version = " + std::to_string(version));
        transaction.commit();
    }
}

// privateDatabase() runs as an argument of m_db, so the file has its mode before SQLite touches
// it.
Store::Store(const std::filesystem::path &file)
    : m_db(privateDatabase(file), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
{
    try {
        // In milliseconds, and set first, so the statements below already wait for a lock held by
        // another connection instead of failing at once.
        m_db.setBusyTimeout(5000);
        m_db.exec("PRAGMA journal_mode = WAL");
        // In WAL mode this level does not sync at each commit: a power cut may lose the latest
        // commits but does not corrupt the database.
        m_db.exec("PRAGMA synchronous = NORMAL");
        // SQLite leaves foreign keys unenforced unless each connection asks, and ignores the
        // request inside a transaction, so it comes before migrate().
        m_db.exec("PRAGMA foreign_keys = ON");
        migrate(m_db);
    } catch (const SQLite::Exception &error) {
        // SQLite's own text ("unable to open database file") names neither the file nor the cause.
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
        // Only SQLite's exceptions come here; the refusal of a newer schema is a plain
        // runtime_error and passes unchanged. The folder is tried first because SQLite must create
        // its WAL files beside the database.
        if (!canWriteIn(folder))
            throw openingError(file, "its folder cannot be written (" + std::string(std::strerror(errno)) + ")");
        // The system error behind SQLite's last failure, or 0 when the system was not the cause;
        // then SQLite's text stands alone.
        const int system = sqlite3_system_errno(m_db.getHandle());
        throw openingError(file, system != 0 ? std::string(std::strerror(system)) + " (" + error.what() + ")"
                                             : std::string(error.what()));
    }
}

int Store::schemaVersion()
{
    std::lock_guard lock(m_mutex);
    return userVersion(m_db);
}

bool Store::hasManagers()
{
    std::lock_guard lock(m_mutex);
    // EXISTS stops at the first row, so the cost does not grow with the table.
    return m_db.execAndGet("SELECT EXISTS (SELECT 1 FROM managers)").getInt() != 0;
}

// Answers false when the id is taken; the existing manager then stays as it is, password included.
bool Store::addManager(const ManagerRow &manager, const std::string &passwordHash)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement insert(m_db, "INSERT OR IGNORE INTO managers (id, password_hash, name, department, photo_file, "
                                   "photo_type) VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, manager.id);
    insert.bind(2, passwordHash);
    insert.bind(3, manager.name);
    insert.bind(4, manager.department);
    // A parameter left unbound is NULL in SQLite, so a missing photo needs no else branch.
    if (manager.photoFile)
        insert.bind(5, *manager.photoFile);
    if (manager.photoType)
        insert.bind(6, *manager.photoType);
    // exec() answers the number of rows changed: 1 for a new row, 0 when OR IGNORE skipped it.
    return insert.exec() == 1;
}

std::optional<ManagerRow> Store::manager(const std::string &id)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, "SELECT id, name, department, photo_file, photo_type FROM managers WHERE id = ?");
    query.bind(1, id);
    if (!query.executeStep())
        return std::nullopt;
    ManagerRow row;
    row.id = query.getColumn(0).getString();
    row.name = query.getColumn(1).getString();
    row.department = query.getColumn(2).getString();
    row.photoFile = optionalText(query.getColumn(3));
    row.photoType = optionalText(query.getColumn(4));
    return row;
}

int Store::memberCount(const std::string &managerId)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, "SELECT COUNT(*) FROM members WHERE manager_id = ?");
    query.bind(1, managerId);
    // COUNT gives one row even when nothing matches, so the step needs no check; an unknown
    // manager has 0 members.
    query.executeStep();
    return query.getColumn(0).getInt();
}

// Answers false when the id is taken. OR IGNORE does not cover foreign keys, so an unknown
// managerId throws instead. member.recordCount is not stored, as it is counted on reading.
bool Store::addMember(const MemberRow &member, const std::string &passwordHash)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement insert(m_db,
                             "INSERT OR IGNORE INTO members (id, manager_id, name, sex, birthdate, password_hash, "
                             "photo_file, photo_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, member.id);
    insert.bind(2, member.managerId);
    insert.bind(3, member.name);
    insert.bind(4, member.sex);
    insert.bind(5, member.birthdate);
    insert.bind(6, passwordHash);
    if (member.photoFile)
        insert.bind(7, *member.photoFile);
    if (member.photoType)
        insert.bind(8, *member.photoType);
    return insert.exec() == 1;
}

std::optional<MemberRow> Store::member(const std::string &id)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, std::string(kMemberColumns) + "WHERE m.id = ?");
    query.bind(1, id);
    if (!query.executeStep())
        return std::nullopt;
    return memberFrom(query);
}

std::vector<MemberRow> Store::membersOf(const std::string &managerId)
{
    std::lock_guard lock(m_mutex);
    // The key is a text, so the table still has its own rowid, which grows with each insert:
    // members come in the order they were added.
    SQLite::Statement query(m_db, std::string(kMemberColumns) + "WHERE m.manager_id = ? ORDER BY m.rowid");
    query.bind(1, managerId);
    std::vector<MemberRow> rows;
    while (query.executeStep())
        rows.push_back(memberFrom(query));
    return rows;
}

// The two tables have separate ids, so the same id may exist in both and role decides whose hash
// is answered.
std::optional<std::string> Store::passwordHash(Role role, const std::string &id)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, role == Role::Manager ? "SELECT password_hash FROM managers WHERE id = ?"
                                                        : "SELECT password_hash FROM members WHERE id = ?");
    query.bind(1, id);
    if (!query.executeStep())
        return std::nullopt;
    return query.getColumn(0).getString();
}

// Numbers the record itself and answers that number; record.number is ignored. The estimate and
// slice columns stay NULL until setEstimate() and setSlicesFolder() fill them, even if record
// carries such values.
int Store::addRecord(const std::string &memberId, const RecordRow &record)
{
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(m_db);
    // Numbers run per member: with records 1 and 2 the next is 3. Without records MAX is NULL,
    // COALESCE makes it 0, and the first is 1.
    SQLite::Statement next(m_db, "SELECT COALESCE(MAX(number), 0) + 1 FROM records WHERE member_id = ?");
    next.bind(1, memberId);
    next.executeStep();
    const int number = next.getColumn(0).getInt();
    SQLite::Statement insert(m_db, "INSERT INTO records (member_id, number, scan_date, mmse, actual_age, volume_file) "
                                   "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, memberId);
    insert.bind(2, number);
    insert.bind(3, record.scanDate);
    if (record.mmse)
        insert.bind(4, *record.mmse);
    insert.bind(5, record.actualAge);
    insert.bind(6, record.volumeFile);
    insert.exec();
    // Without this commit the transaction's destructor would roll the insert back, as it does when
    // a statement above throws.
    transaction.commit();
    return number;
}

std::vector<RecordRow> Store::records(const std::string &memberId)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, std::string(kRecordColumns) + "WHERE member_id = ? ORDER BY number");
    query.bind(1, memberId);
    std::vector<RecordRow> rows;
    while (query.executeStep())
        rows.push_back(recordFrom(query));
    return rows;
}

std::optional<RecordRow> Store::record(const std::string &memberId, int number)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, std::string(kRecordColumns) + "WHERE member_id = ? AND number = ?");
    query.bind(1, memberId);
    query.bind(2, number);
    if (!query.executeStep())
        return std::nullopt;
    return recordFrom(query);
}

// Replaces all three estimate columns at once, so no value of an earlier estimate survives beside
// a new one. A record that does not exist changes no row and raises no error.
void Store::setEstimate(const std::string &memberId, int number, double brainAge,
                        const std::optional<std::string> &riskScore, const std::string &method)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement update(m_db, "UPDATE records SET brain_age = ?, risk_score = ?, estimate_method = ? "
                                   "WHERE member_id = ? AND number = ?");
    update.bind(1, brainAge);
    // Without a score the column is set to NULL, which also clears one stored earlier.
    if (riskScore)
        update.bind(2, *riskScore);
    else
        update.bind(2);
    update.bind(3, method);
    update.bind(4, memberId);
    update.bind(5, number);
    update.exec();
}

// Answers the folder it replaced, so the caller can dispose of it. Reading and writing under one
// lock and transaction gives each old folder to one caller: if A and then B replace X, A gets X
// and B gets A's folder.
std::optional<std::string> Store::setSlicesFolder(const std::string &memberId, int number, const std::string &folder)
{
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(m_db);
    SQLite::Statement query(m_db, "SELECT slices_folder FROM records WHERE member_id = ? AND number = ?");
    query.bind(1, memberId);
    query.bind(2, number);
    std::optional<std::string> previous;
    // No value can mean two things: the record had no folder yet, or there is no such record, in
    // which case the update changes nothing.
    if (query.executeStep())
        previous = optionalText(query.getColumn(0));
    SQLite::Statement update(m_db, "UPDATE records SET slices_folder = ? WHERE member_id = ? AND number = ?");
    update.bind(1, folder);
    update.bind(2, memberId);
    update.bind(3, number);
    update.exec();
    transaction.commit();
    return previous;
}

std::vector<std::string> Store::slicesFolders()
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, "SELECT slices_folder FROM records WHERE slices_folder IS NOT NULL");
    std::vector<std::string> folders;
    while (query.executeStep())
        folders.push_back(query.getColumn(0).getString());
    return folders;
}

// Takes the digest, not the token. A digest already stored violates the primary key and throws, so
// an existing session is not overwritten.
void Store::addSession(const std::string &tokenDigest, const Session &session, std::int64_t expiresAt)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement insert(m_db,
                             "INSERT INTO sessions (token_digest, role, account_id, expires_at) VALUES (?, ?, ?, ?)");
    insert.bind(1, tokenDigest);
    insert.bind(2, roleText(session.role));
    insert.bind(3, session.accountId);
    insert.bind(4, static_cast<std::int64_t>(expiresAt));
    insert.exec();
}

// now must be in the same unit and from the same clock as the expiresAt given to addSession(). A
// session expiring at 1000 is found at 999 and no longer at 1000.
std::optional<Session> Store::session(const std::string &tokenDigest, std::int64_t now)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(m_db, "SELECT role, account_id FROM sessions WHERE token_digest = ? AND expires_at > ?");
    query.bind(1, tokenDigest);
    query.bind(2, static_cast<std::int64_t>(now));
    if (!query.executeStep())
        return std::nullopt;
    Session session;
    // Any text other than "manager" is read as a member.
    session.role = query.getColumn(0).getString() == "manager" ? Role::Manager : Role::Member;
    session.accountId = query.getColumn(1).getString();
    return session;
}

// The exact counterpart of the test in session(): it deletes just the rows that session() no
// longer answers for the same now, so it may run at any time. The index on expires_at spares it a
// full scan.
void Store::dropExpiredSessions(std::int64_t now)
{
    std::lock_guard lock(m_mutex);
    SQLite::Statement remove(m_db, "DELETE FROM sessions WHERE expires_at <= ?");
    remove.bind(1, static_cast<std::int64_t>(now));
    remove.exec();
}

} // namespace server
