/*
 * Carries out sign-in, file keeping, record creation, estimating and slicing over one data folder
 * and the database inside it. Rows hold file paths relative to that folder, and absolute() turns
 * them into usable ones. An upload starts at a path from incomingPath(), is checked and moved by
 * addRecord(), and can then be estimated or sliced by member id and record number. Files are
 * written before the row that names them. Volumes are loaded and analysed under m_analysis, while
 * the database calls around that work are made outside the lock.
 */
#include "service.h"

#include "passwords.h"
#include "slicer.h"

#include <chrono>
#include <fstream>

namespace server {

namespace fs = std::filesystem;

namespace {

// Wall-clock time, because session expiry times are kept in the store; a steady clock's count
// would mean nothing after a reboot.
std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Removes a file or a whole folder; a path that does not exist is no error. The error_code
// overload matters in the catch blocks below, where a second filesystem exception would replace
// the one being handled.
void removeQuietly(const fs::path &path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The database file in the data folder, which is made first when missing, readable by its owner only: it will
// hold health data.
fs::path databaseIn(const fs::path &dataDir)
{
    // create_directories answers true only when it made the folder, so a folder that already
    // exists keeps the permissions it has.
    if (fs::create_directories(dataDir))
        fs::permissions(dataDir, fs::perms::owner_all, fs::perm_options::replace);
    return dataDir / "mirandolen.sqlite";
}

bool startsWith(const std::string &bytes, std::string_view prefix)
{
    return bytes.size() >= prefix.size() && std::string_view(bytes).substr(0, prefix.size()) == prefix;
}

} // namespace

// The digits are checked before any conversion, so std::stoi cannot throw here and
// completedYears() can rely on a fixed layout.
bool isCalendarDate(const std::string &text)
{
    if (text.size() != 8)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(4, 2));
    const int day = std::stoi(text.substr(6, 2));
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap only when divisible by 400: 20000229 is accepted, 19000229 is
    // refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Subtracts the years, then takes one off when the month and day of the date sort before those of
// the birth. From 19500615 to 20200614 gives 70 - 1 = 69, and a day later 70. Someone born on 0229
// completes the year on 0301 when there is no 29 February. Both texts must have passed
// isCalendarDate().
int completedYears(const std::string &birth, const std::string &date)
{
    const int years = std::stoi(date.substr(0, 4)) - std::stoi(birth.substr(0, 4));
    return date.substr(4) < birth.substr(4) ? years - 1 : years;
}

bool isAccountId(const std::string &text)
{
    // The length is counted in bytes, so an id in a non-Latin script reaches the limit with fewer
    // characters.
    if (text.empty() || text.size() > 64 || text == "." || text == "..")
        return false;
    // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they would fall
    // below 0x21 and be refused.
    for (const unsigned char c : text) {
        if (c < 0x21 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%')
            return false;
    }
    return true;
}

// m_config must stay declared before m_store: the store is opened from m_config.dataDir, since the
// parameter has been moved from by then.
Service::Service(ServerConfig config) : m_config(std::move(config)), m_store(databaseIn(m_config.dataDir))
{
    initCrypto();
    for (const char *folder : {"incoming", "volumes", "photos", "slices"})
        fs::create_directories(m_config.dataDir / folder);
    // Files of uploads cut off by a stop.
    for (const auto &entry : fs::directory_iterator(m_config.dataDir / "incoming"))
        removeQuietly(entry.path());
}

// An unknown id still costs one password verification, so the time taken does not tell which ids
// exist. Expired sessions are cleared on each successful sign-in. The store receives only the
// token's digest; the token itself goes to the caller and cannot be read back later.
std::optional<std::string> Service::signIn(Role role, const std::string &id, const std::string &password)
{
    const std::optional<std::string> hash = m_store.passwordHash(role, id);
    if (!hash) {
        verifyDummy(password);
        return std::nullopt;
    }
    if (!verifyPassword(*hash, password))
        return std::nullopt;
    const std::int64_t now = nowSeconds();
    m_store.dropExpiredSessions(now);
    std::string token = newToken();
    m_store.addSession(tokenDigest(token), Session{role, id}, now + m_config.sessionSeconds);
    return token;
}

std::optional<Session> Service::sessionFor(const std::string &token)
{
    // Text of any other length is turned away without hashing or a database lookup.
    if (token.size() != 64)
        return std::nullopt;
    return m_store.session(tokenDigest(token), nowSeconds());
}

fs::path Service::incomingPath()
{
    return m_config.dataDir / "incoming" / (randomName() + ".part");
}

// The type is decided by the leading bytes alone, and the extension follows from it, so a name or
// type claimed by the client plays no part.
std::pair<std::string, std::string> Service::keepPhoto(const std::string &bytes)
{
    std::string type;
    std::string extension;
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) {
        type = "image/png";
        extension = ".png";
    } else if (startsWith(bytes, "\xff\xd8\xff")) {
        type = "image/jpeg";
        extension = ".jpg";
    } else if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) {
        type = "image/gif";
        extension = ".gif";
    } else if (startsWith(bytes, "BM") && bytes.size() > 26) {
        type = "image/bmp";
        extension = ".bmp";
    } else if (bytes.size() > 12 && startsWith(bytes, "RIFF") && bytes.compare(8, 4, "WEBP") == 0) {
        type = "image/webp";
        extension = ".webp";
    } else {
        throw RequestError(400, "the profile picture is not a PNG, JPEG, GIF, BMP or WebP image");
    }
    const std::string relative = "photos/" + randomName() + extension;
    std::ofstream out(absolute(relative), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only here; the stream is therefore
    // tested after close() and a partial file removed.
    out.close();
    if (!out) {
        removeQuietly(absolute(relative));
        throw RequestError(500, "cannot store the profile picture");
    }
    return {relative, type};
}

void Service::addMember(const MemberRow &member)
{
    if (!m_store.addMember(member, hashPassword(member.birthdate)))
        throw RequestError(409, "a member with this id already exists");
}

int Service::addRecord(const std::string &memberId, const fs::path &upload, const std::string &date,
                       std::optional<int> mmse)
{
    // The checks that need no volume in memory come first: file kind, member, then age. Each
    // refusal deletes the upload before throwing.
    const FileKind kind = sniffFile(upload);
    if (kind == FileKind::Unknown) {
        removeQuietly(upload);
        throw RequestError(400, "the file is not a NIfTI volume (plain or gzip)");
    }
    const std::optional<MemberRow> member = m_store.member(memberId);
    if (!member) {
        removeQuietly(upload);
        throw RequestError(404, "no such member");
    }
    const int age = completedYears(member->birthdate, date);
    if (age < 0) {
        removeQuietly(upload);
        throw RequestError(400, "the scan date lies before the member's birth date");
    }

    // The library takes the compression from the name: name the file after what its bytes are.
    const std::string extension = kind == FileKind::Gzip ? ".nii.gz" : ".nii";
    const std::string name = randomName() + extension;
    const fs::path named = m_config.dataDir / "incoming" / name;
    fs::rename(upload, named);
    try {
        std::lock_guard lock(m_analysis);
        // The loaded volume is dropped at once; the call serves only to prove that the file can be
        // read within the limits before a record refers to it.
        loadVolume(named, m_config.limits);
    } catch (const VolumeError &error) {
        removeQuietly(named);
        throw RequestError(400, std::string("the volume is refused: ") + error.what());
    } catch (...) {
        removeQuietly(named);
        throw;
    }

    const std::string relative = "volumes/" + name;
    // The file reaches its final place before the row is added, so a stored record does not point
    // at a file still to come. If adding the row fails, the file is taken away again.
    fs::rename(named, absolute(relative));
    try {
        RecordRow record;
        record.scanDate = date;
        record.mmse = mmse;
        record.actualAge = age;
        record.volumeFile = relative;
        return m_store.addRecord(memberId, record);
    } catch (...) {
        removeQuietly(absolute(relative));
        throw;
    }
}

RecordRow Service::requireRecord(const std::string &memberId, int number)
{
    std::optional<RecordRow> record = m_store.record(memberId, number);
    if (!record)
        throw RequestError(404, "no such record");
    return *record;
}

Estimate Service::estimate(const std::string &memberId, int number)
{
    const RecordRow record = requireRecord(memberId, number);
    Estimate estimate;
    {
        // The block ends both the volume's life and the lock before the database is written, so
        // the next analysis can start without two volumes in memory.
        std::lock_guard lock(m_analysis);
        const Volume volume = loadVolume(absolute(record.volumeFile), m_config.limits);
        estimate.parenchymalFraction = segment(volume).parenchymalFraction();
    }
    estimate.brainAge = brainAgeFor(estimate.parenchymalFraction);
    estimate.riskScore = riskCategory(record.mmse, estimate.brainAge, record.actualAge);
    m_store.setEstimate(memberId, number, estimate.brainAge, estimate.riskScore, kEstimateMethod);
    return estimate;
}

SliceCounts Service::slice(const std::string &memberId, int number)
{
    const RecordRow record = requireRecord(memberId, number);
    // The new slices go to a folder of their own, so the earlier set stays usable while cutting
    // runs and survives a failure. Only once the record names the new folder is the previous one
    // deleted.
    const std::string relative = "slices/" + randomName();
    SliceCounts counts{};
    try {
        std::lock_guard lock(m_analysis);
        const Volume volume = loadVolume(absolute(record.volumeFile), m_config.limits);
        const Segmentation segmentation = segment(volume);
        const Slicer slicer(volume, segmentation);
        counts = writeSlices(slicer, absolute(relative), m_config.sliceThreads);
    } catch (...) {
        removeQuietly(absolute(relative));
        throw;
    }
    if (const std::optional<std::string> previous = m_store.setSlicesFolder(memberId, number, relative))
        removeQuietly(absolute(*previous));
    return counts;
}

// No record, a record never sliced, and a folder whose index cannot be read all give the same
// empty answer.
std::optional<std::pair<fs::path, SliceCounts>> Service::storedSlices(const std::string &memberId, int number)
{
    const std::optional<RecordRow> record = m_store.record(memberId, number);
    if (!record || !record->slicesFolder)
        return std::nullopt;
    const fs::path folder = absolute(*record->slicesFolder);
    const std::optional<SliceCounts> counts = readSliceIndex(folder);
    if (!counts)
        return std::nullopt;
    return std::make_pair(folder, *counts);
}

void Service::copySlices(const std::string &fromMember, int fromNumber, const std::string &toMember, int toNumber)
{
    const std::optional<std::pair<fs::path, SliceCounts>> source = storedSlices(fromMember, fromNumber);
    if (!source)
        throw RequestError(404, "no slices to copy");
    const std::string relative = "slices/" + randomName();
    // Each record gets its own copy: slicing either one again deletes that record's previous
    // folder, which would take a shared one from the other.
    fs::copy(source->first, absolute(relative), fs::copy_options::recursive);
    if (const std::optional<std::string> previous = m_store.setSlicesFolder(toMember, toNumber, relative))
        removeQuietly(absolute(*previous));
}

} // namespace server
