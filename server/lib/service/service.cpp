/*
 * Accounts, photos, records and analyses pass through here to the store and to files below the
 * data folder. An upload is checked on the analysis pool, then moved into "volumes" with a brain
 * file beside it; estimate() normally needs only that file, while slice() loads the volume too.
 * Rows hold paths relative to the data folder, and a file or folder is written before a row names
 * it. An estimate or slicing waits for its record's lock and then for a worker under one deadline,
 * and a wait that runs out becomes a RequestError 503.
 */
#include "service.h"

#include "brain_extraction.h"
#include "passwords.h"
#include "platform.h"
#include "private_files.h"
#include "slicer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace server {

namespace fs = std::filesystem;

namespace {

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For clean-up: the error code keeps a failed delete from throwing and so from replacing the error
// being handled. A missing path is no error, and a folder goes with all it holds.
void removeQuietly(const fs::path &path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The database file in the data folder, which is made first when missing, private to its owner: it will hold
// health data. An existing folder keeps its mode (see openToOthersWarning).
fs::path databaseIn(const fs::path &dataDir)
{
    std::error_code missing;
    if (!fs::exists(dataDir, missing))
        makePrivateFolder(dataDir);
    return dataDir / "mirandolen.sqlite";
}

// Eight digits and the ending zero fit the 16 bytes. The fixed width, year first, is what lets
// isFutureDate compare dates as text.
std::string todayDate()
{
    const std::tm local = localTime(std::time(nullptr));
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

bool startsWith(const std::string &bytes, std::string_view prefix)
{
    return bytes.size() >= prefix.size() && std::string_view(bytes).substr(0, prefix.size()) == prefix;
}

} // namespace

bool isCalendarDate(const std::string &text)
{
    if (text.size() != 8)
        return false;
    // Digits are checked before std::stoi, which would accept a leading sign or blank and throw on
    // letters.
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
    // 20240229 passes, as 29 <= 28 + 1. 19000229 fails: 1900 divides by 100 but not by 400, so
    // February keeps 28 days.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool isFutureDate(const std::string &date)
{
    return date > todayDate(); // both YYYYMMDD
}

// Both dates must already be valid, since nothing is checked here. Birth 19751105 and date
// 20240105 give 2024 - 1975 = 49, less one because "0105" sorts before "1105": 48. An earlier day
// in the birth year gives -1, which addRecord relies on to refuse the scan.
int completedYears(const std::string &birth, const std::string &date)
{
    const int years = std::stoi(date.substr(0, 4)) - std::stoi(birth.substr(0, 4));
    return date.substr(4) < birth.substr(4) ? years - 1 : years;
}

// Takes the brain by value so that mask and bias can be moved out instead of copied. The tissue
// order (csf, grey, white) must stay the one estimate() reads back by index.
static KeptBrain keptOf(Brain brain, const std::array<int, 3> &dims)
{
    KeptBrain kept;
    kept.dims = dims;
    kept.tissue = {brain.segmentation.csf, brain.segmentation.grey, brain.segmentation.white};
    kept.mask = std::move(brain.mask);
    kept.bias = std::move(brain.bias);
    return kept;
}

std::string keptBrainFile(const std::string &volumeFile)
{
    return volumeFile + ".brain";
}

bool isAccountId(const std::string &text)
{
    if (text.empty() || text.size() > 64 || text == "." || text == "..")
        return false;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass; as negative signed values
    // they would fall below 0x21 and be refused with the blanks and control characters.
    for (const unsigned char c : text) {
        if (c < 0x21 || c == 0x7f ||
            std::string_view("/\\?#%:*\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    return true;
}

// Members are initialised in the order the class declares them: m_config must come before m_store,
// because databaseIn reads its dataDir and makes the folder before the store opens the database in
// it.
Service::Service(ServerConfig config)
    : m_config(std::move(config))
    , m_store(databaseIn(m_config.dataDir))
    , m_pool(m_config.analysisWorkers)
{
    initCrypto();
    // Set on every start, so folders an older server made readable by all are closed too.
    for (const char *folder : {"incoming", "volumes", "photos", "slices"})
        makePrivateTree(m_config.dataDir / folder);
    if (const std::optional<std::string> warning = openToOthersWarning(m_config.dataDir))
        std::fprintf(stderr, "mirandolen-server: %s\n", warning->c_str());

    // Only the one service that uses the folder may take away what looks unfinished: for another (an
    // add-manager beside a running server) it may be work in progress.
    const fs::path lockFile = m_config.dataDir / "server.lock";
    m_folderLock = takeLockFile(lockFile);
    // Without the lock the service still runs; it merely leaves the leftovers alone.
    if (m_folderLock >= 0)
        removeLeftovers();
}

Service::~Service()
{
    releaseLockFile(m_folderLock);
}

void Service::removeLeftovers()
{
    // Files of uploads cut off by a stop.
    for (const auto &entry : fs::directory_iterator(m_config.dataDir / "incoming"))
        removeQuietly(entry.path());
    // Slice folders no record names: a slicing cut off by a stop, or replaced folders a download still held.
    std::set<fs::path> kept;
    for (const std::string &folder : m_store.slicesFolders())
        kept.insert(absolute(folder).lexically_normal());
    for (const auto &entry : fs::directory_iterator(m_config.dataDir / "slices")) {
        if (!kept.count(entry.path().lexically_normal()))
            removeQuietly(entry.path());
    }
}

std::optional<std::string> Service::signIn(Role role, const std::string &id, const std::string &password)
{
    const std::optional<std::string> hash = m_store.passwordHash(role, id);
    if (!hash) {
        // Spends the work of a password check although there is no account, so the answer's timing
        // does not tell which ids exist.
        verifyDummy(password);
        return std::nullopt;
    }
    if (!verifyPassword(*hash, password))
        return std::nullopt;
    const std::int64_t now = nowSeconds();
    m_store.dropExpiredSessions(now);
    std::string token = newToken();
    // The store gets only the digest; the token itself goes to the caller and cannot be read back
    // from the database. sessionFor must therefore digest what it is given in the same way.
    m_store.addSession(tokenDigest(token), Session{role, id}, now + m_config.sessionSeconds);
    return token;
}

std::optional<Session> Service::sessionFor(const std::string &token)
{
    // A token of the wrong length is turned away before any digest or database lookup.
    if (token.size() != 64)
        return std::nullopt;
    return m_store.session(tokenDigest(token), nowSeconds());
}

fs::path Service::incomingPath()
{
    return m_config.dataDir / "incoming" / (randomName() + ".part");
}

// The type is decided by the leading bytes alone, not by a name or a type the sender claims; the
// rest of the image is not decoded. The row that names the file is the caller's to write.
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
    try {
        writePrivateFile(absolute(relative), bytes);
    } catch (const StorageError &error) {
        removeQuietly(absolute(relative));
        std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
        if (error.diskFull())
            throw RequestError(507, "the server's disk is full: the profile picture was not stored");
        throw RequestError(500, "cannot store the profile picture");
    }
    return {relative, type};
}

// The insert itself reports a duplicate id, so there is no gap between a check and the insert for
// a second request to slip into.
void Service::addMember(const MemberRow &member)
{
    if (!m_store.addMember(member, hashPassword(member.birthdate)))
        throw RequestError(409, "a member with this id already exists");
}

// The cheap checks come first, so a refused date or member never takes a worker. From the rename
// on, the file is known as `named` and later as `relative`, and each failure path must remove it
// under the name it has by then.
int Service::addRecord(const std::string &memberId, const fs::path &upload, const std::string &date,
                       std::optional<int> mmse)
{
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
    if (isFutureDate(date)) {
        removeQuietly(upload);
        throw RequestError(400, "the scan date lies in the future");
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
    Brain brain;
    std::array<int, 3> dims{};
    // Taken before the wait for a worker, so the limit below covers queueing and checking
    // together.
    const auto arrived = AnalysisPool::Clock::now();
    try {
        runAnalysis(AnalysisPool::Lane::Short, Analysis::UploadCheck, startDeadline(Analysis::UploadCheck), [&] {
            const Volume volume = loadVolume(named, m_config.limits);
            dims = volume.dims;
            brain = findBrain(volume);
        });
    } catch (const VolumeError &error) {
        removeQuietly(named);
        throw RequestError(400, std::string("the volume is refused: ") + error.what());
    } catch (...) {
        removeQuietly(named);
        throw;
    }
    if (AnalysisPool::Clock::now() - arrived > m_config.uploadCheckWithin) {
        removeQuietly(named);
        throw RequestError(503, "the server took too long to check the volume and did not store it: try again in a "
                                "minute");
    }

    const std::string relative = "volumes/" + name;
    fs::rename(named, absolute(relative));
    // The row is added last: if the brain file or the insert fails, no record exists yet and
    // removing both files undoes the whole step.
    try {
        makePrivate(absolute(relative)); // a copied file keeps the mode of its source
        writeKeptBrain(absolute(keptBrainFile(relative)), keptOf(std::move(brain), dims));
        RecordRow record;
        record.scanDate = date;
        record.mmse = mmse;
        record.actualAge = age;
        record.volumeFile = relative;
        return m_store.addRecord(memberId, record);
    } catch (const StorageError &error) {
        removeQuietly(absolute(relative));
        removeQuietly(absolute(keptBrainFile(relative)));
        std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
        if (error.diskFull())
            throw RequestError(507, "the server's disk is full: the record was not stored");
        throw RequestError(500, "cannot store the record");
    } catch (...) {
        removeQuietly(absolute(relative));
        removeQuietly(absolute(keptBrainFile(relative)));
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

// Three cases end in finding the brain again: no file, an unreadable one, or dimensions that
// differ from the volume's. The last is noticed only when a volume is passed, so estimate(), which
// passes none, takes a readable file as it is.
KeptBrain Service::keptBrain(const RecordRow &record, const Volume *volume)
{
    const fs::path file = absolute(keptBrainFile(record.volumeFile));
    std::string reason;
    try {
        if (std::optional<KeptBrain> kept = readKeptBrain(file)) {
            if (!volume || kept->dims == volume->dims)
                return std::move(*kept);
            reason = "does not fit its volume";
        } else {
            reason = "is missing";
        }
    } catch (const VolumeError &error) {
        reason = error.what();
    }
    std::fprintf(stderr, "mirandolen-server: the brain file of %s %s: found again from the volume\n",
                 record.volumeFile.c_str(), reason.c_str());
    // Declared outside the block because `volume` points at it until the end of the method.
    Volume loaded;
    if (!volume) {
        loaded = loadVolume(absolute(record.volumeFile), m_config.limits);
        volume = &loaded;
    }
    KeptBrain kept = keptOf(findBrain(*volume), volume->dims);
    try {
        writeKeptBrain(file, kept);
    } catch (const StorageError &error) {
        // The answer needs the brain, not its file: it is found again next time.
        std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
    }
    return kept;
}

// The references fill the pair in place. The kept file has tissue counts but not the segmentation
// that the slicer takes, so the brain is segmented again here, while finding it is spared.
std::pair<Volume, Brain> Service::loadBrain(const RecordRow &record)
{
    std::pair<Volume, Brain> loaded;
    loaded.first = loadVolume(absolute(record.volumeFile), m_config.limits);
    const Volume &volume = loaded.first;
    Brain &brain = loaded.second;
    KeptBrain kept = keptBrain(record, &volume);
    if (!kept.mask.empty()) {
        brain.mask = std::move(kept.mask);
        brain.bias = std::move(kept.bias);
        // The order matters: the bias is corrected on the volume first, then the mask is applied,
        // and only then are tissues told apart. An empty mask means that nothing was extracted,
        // and the volume is segmented as it is.
        brain.segmentation = segment(maskedVolume(corrected(volume, brain.bias), brain.mask));
    } else {
        brain.segmentation = segment(volume);
    }
    return loaded;
}

AnalysisPool::Clock::time_point Service::startDeadline(Analysis analysis) const
{
    using std::chrono::milliseconds;
    constexpr milliseconds kAnswerWithin(25000); // the client gives up after 30 s without a byte
    const milliseconds lastRun(m_lastRunMs[static_cast<std::size_t>(analysis)].load());
    // With the default wait of 15 s: a last run of 18 s leaves 25 - 18 = 7 s; one of 40 s would
    // leave -15 s and is raised to 1 s; before any run the 25 s are cut to 15 s.
    const milliseconds wait =
        std::min(std::max(kAnswerWithin - lastRun, milliseconds(1000)), m_config.analysisStartWait);
    return AnalysisPool::Clock::now() + wait;
}

KeyedLocks::Guard Service::lockRecord(const char *analysis, const std::string &memberId, int number,
                                      AnalysisPool::Clock::time_point until)
{
    try {
        // The key looks like "slicing A123456789/2". As it begins with the kind of analysis, an
        // estimate and a slicing of one record do not block each other.
        return m_recordLocks.lock(std::string(analysis) + " " + memberId + "/" + std::to_string(number), until);
    } catch (const PoolBusy &) {
        throw RequestError(503, "this record is still being analysed: try again in a minute");
    }
}

// The job uses `work` and the callers' locals by reference, so it relies on the pool's run() not
// returning while the job is still running.
void Service::runAnalysis(AnalysisPool::Lane lane, Analysis analysis, AnalysisPool::Clock::time_point startBy,
                          const std::function<void()> &work)
{
    try {
        m_pool.run(lane, startBy, [&] {
            if (m_config.analysisStarted)
                m_config.analysisStarted(analysis);
            // The clock starts after the queue and the hook, so only the work counts. If the work
            // throws, the earlier figure stays and goes on setting the deadlines.
            const auto began = AnalysisPool::Clock::now();
            work();
            m_lastRunMs[static_cast<std::size_t>(analysis)] =
                std::chrono::duration_cast<std::chrono::milliseconds>(AnalysisPool::Clock::now() - began).count();
        });
    } catch (const PoolBusy &) {
        throw RequestError(503, "the server is busy with other analyses: try again in a minute");
    }
}

Estimate Service::estimate(const std::string &memberId, int number)
{
    const RecordRow record = requireRecord(memberId, number);
    // Fixed before the lock is taken: time spent waiting for the record is then missing from the
    // wait for a worker, and the two together stay within one deadline.
    const AnalysisPool::Clock::time_point startBy = startDeadline(Analysis::Estimate);
    const KeyedLocks::Guard recordLock = lockRecord("estimate", memberId, number, startBy);
    Estimate estimate;
    runAnalysis(AnalysisPool::Lane::Short, Analysis::Estimate, startBy, [&] {
        try {
            // The upload's check kept the brain's tissue counts: the volume need not be read again.
            const KeptBrain kept = keptBrain(record);
            Segmentation counts;
            counts.csf = kept.tissue[0];
            counts.grey = kept.tissue[1];
            counts.white = kept.tissue[2];
            estimate.parenchymalFraction = counts.parenchymalFraction();
            estimate.method = kept.mask.empty() ? kEstimateMethod : kEstimateMethodExtracted;
        } catch (const VolumeError &error) {
            // Turned into a RequestError inside the job, so the caller gets a 422 with the
            // volume's reason.
            throw RequestError(422, std::string("no estimate for this volume: ") + error.what());
        }
    });
    // Back on the calling thread, with the record's lock still held, so two estimates of one
    // record store their results one after the other. The score may be absent and is passed on as
    // such.
    estimate.brainAge = brainAgeFor(estimate.parenchymalFraction);
    estimate.riskScore = riskCategory(record.mmse, estimate.brainAge, record.actualAge);
    m_store.setEstimate(memberId, number, estimate.brainAge, estimate.riskScore, estimate.method);
    return estimate;
}

SliceCounts Service::slice(const std::string &memberId, int number)
{
    const RecordRow record = requireRecord(memberId, number);
    const AnalysisPool::Clock::time_point startBy = startDeadline(Analysis::Slicing);
    // One slicing of a record at a time: a second one waits for the first instead of racing it.
    const KeyedLocks::Guard recordLock = lockRecord("slicing", memberId, number, startBy);
    // A new folder for each slicing: readers keep the old slices until replaceSlices names this
    // one, and a failed run removes only its own folder. One cut off by a stop is named by no
    // record and goes at the next start.
    const std::string relative = "slices/" + randomName();
    SliceCounts counts{};
    try {
        runAnalysis(AnalysisPool::Lane::Long, Analysis::Slicing, startBy, [&] {
            // The grey slices show the head as uploaded, the heat-maps the brain.
            const auto [volume, brain] = loadBrain(record);
            const Slicer slicer(volume, brain.segmentation);
            counts = writeSlices(slicer, absolute(relative), m_config.sliceThreads);
        });
    } catch (const StorageError &error) {
        removeQuietly(absolute(relative));
        std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
        if (error.diskFull())
            throw RequestError(507, "the server's disk is full: the slices were not stored");
        throw RequestError(500, std::string("the slices could not be stored: ") + std::strerror(error.error()));
    } catch (...) {
        removeQuietly(absolute(relative));
        throw;
    }
    replaceSlices(memberId, number, relative);
    return counts;
}

void Service::replaceSlices(const std::string &memberId, int number, const std::string &folder)
{
    std::optional<std::string> previous;
    {
        std::lock_guard lock(m_sliceSwap);
        // Swaps the name and gets the old one in one step under the lock. A record without slices
        // has no previous folder, so there is nothing to retire.
        previous = m_store.setSlicesFolder(memberId, number, folder);
    }
    // Outside the lock: no new reader can reach the old folder now, and removing it takes a while.
    if (previous)
        m_sliceReaders.retire(absolute(*previous));
}

// Nothing is answered for an unknown record, for one not sliced yet, and for a folder whose index
// cannot be read.
std::optional<StoredSlices> Service::storedSlices(const std::string &memberId, int number)
{
    StoredSlices stored;
    {
        std::lock_guard lock(m_sliceSwap);
        const std::optional<RecordRow> record = m_store.record(memberId, number);
        if (!record || !record->slicesFolder)
            return std::nullopt;
        stored.folder = absolute(*record->slicesFolder);
        stored.hold = m_sliceReaders.hold(stored.folder);
    }
    // Read after the lock is released, so file access does not hold up other records; the hold
    // taken above keeps the folder in place meanwhile.
    const std::optional<SliceCounts> counts = readSliceIndex(stored.folder);
    if (!counts)
        return std::nullopt;
    stored.counts = *counts;
    return stored;
}

void Service::copySlices(const std::string &fromMember, int fromNumber, const std::string &toMember, int toNumber)
{
    // Stays alive to the end of the method, and with it the hold: the source folder cannot be
    // removed during the copy, even if its record is sliced again.
    const std::optional<StoredSlices> source = storedSlices(fromMember, fromNumber);
    if (!source)
        throw RequestError(404, "no slices to copy");
    const std::string relative = "slices/" + randomName();
    fs::copy(source->folder, absolute(relative), fs::copy_options::recursive);
    makePrivate(absolute(relative));
    // Comes last, so the target record never names a half-copied folder.
    replaceSlices(toMember, toNumber, relative);
}

} // namespace server
