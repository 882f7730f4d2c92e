// The service under concurrent analyses, its files on disk and its refusals: the analysis pool, private files,
// leftovers of a stop, slice folders kept for a running download, a full disk, an unusable data folder and scan
// dates in the future, and a data folder named in Chinese.

#include "analysis_pool.h"
#include "brain_extraction.h"
#include "demo.h"
#include "passwords.h"
#include "platform.h"
#include "private_files.h"
#include "routes.h"
#include "test_http_client.h"

#include <SQLiteCpp/Database.h>

#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A door a worker waits at until the test opens it.
class Gate {
public:
    void arriveAndWait()
    {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Waits until `count` callers arrived; false after a generous bound, so a broken build fails instead of hanging.
    bool waitForArrivals(int count = 1)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_arrived >= count; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int arrived()
    {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

// Opens a gate when the test leaves, also by a failed check: declared after what waits at the gate, it opens it
// before they are waited for, so a failure fails instead of hanging.
struct OpenOnExit {
    Gate &gate;
    ~OpenOnExit() { gate.open(); }
};

unsigned modeOf(const fs::path &path)
{
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

std::string dateIn(int days)
{
    const std::time_t when = std::time(nullptr) + days * 24 * 60 * 60;
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

int statusOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const RequestError &error) {
        return error.status();
    }
    return 200;
}

std::string messageOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &error) {
        return error.what();
    }
    return {};
}

// What the code under test writes to standard error.
class StderrCapture {
public:
    StderrCapture() : m_file(std::tmpfile())
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(m_file);
    }
    std::string text()
    {
        restore();
        std::rewind(m_file);
        std::string all;
        char buffer[512];
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, m_file))
            all.append(buffer, got);
        return all;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    std::FILE *m_file;
    int m_saved = -1;
};

} // namespace

class TestServerService : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    fs::path m_volume; // the demo volume, the built-in template head at 2 mm

    fs::path root() const { return fs::path(m_dir.path().toStdString()); }

    ServerConfig configIn(const fs::path &dataDir) const
    {
        ServerConfig config;
        config.dataDir = dataDir;
        config.analysisWorkers = 2;
        return config;
    }

    // Manager m1 with member A1 (born 1960), and one record of the demo volume per number asked for.
    void addMemberWithRecords(Service &service, int records) const
    {
        QVERIFY(service.store().addManager({"m1", "Dr Lin", "Neurology", {}, {}}, "hash"));
        service.addMember({"A1", "m1", "Wang", "F", "19600101", {}, {}, 0});
        for (int n = 1; n <= records; ++n)
            QCOMPARE(addScan(service, "20240101"), n);
    }

    int addScan(Service &service, const std::string &date) const
    {
        const fs::path upload = service.incomingPath();
        fs::copy_file(m_volume, upload);
        return service.addRecord("A1", upload, date, 28);
    }

private slots:
    void initTestCase()
    {
        m_volume = root() / "head.nii.gz";
        writeDemoVolume(m_volume);
        fs::permissions(m_volume, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
    }

    // Short work runs while every worker it may not use is held by long work; long work past its share waits
    // and, once its deadline passes, is dropped without running.
    void poolKeepsAWorkerForShortWork()
    {
        AnalysisPool pool(3);
        QCOMPARE(pool.workers(), 3);
        QCOMPARE(pool.longLimit(), 2);
        Gate gate;
        std::vector<std::future<void>> held;
        for (int n = 0; n < 2; ++n)
            held.push_back(std::async(std::launch::async, [&] {
                pool.run(AnalysisPool::Lane::Long, AnalysisPool::Clock::now() + 60s, [&] { gate.arriveAndWait(); });
            }));
        const OpenOnExit opener{gate};
        QVERIFY(gate.waitForArrivals(2));

        bool shortRan = false;
        pool.run(AnalysisPool::Lane::Short, AnalysisPool::Clock::now() + 60s, [&] { shortRan = true; });
        QVERIFY(shortRan);

        bool longRan = false;
        QVERIFY_THROWS_EXCEPTION(
            PoolBusy, pool.run(AnalysisPool::Lane::Long, AnalysisPool::Clock::now() + 200ms, [&] { longRan = true; }));
        QVERIFY(!longRan);

        gate.open();
        for (auto &job : held)
            job.get();
        QVERIFY_THROWS_EXCEPTION(std::logic_error, pool.run(AnalysisPool::Lane::Long, AnalysisPool::Clock::now() + 60s,
                                                            [] { throw std::logic_error("from the job"); }));
        QCOMPARE(AnalysisPool(1).workers(), 2);
    }

    // While a slicing holds the long lane, an upload check and an estimate still finish, and further slicings
    // (another record, or the same one again) are answered 503 in time instead of waiting on.
    void estimatesAndUploadsPassAHeldSlicing()
    {
        Gate gate;
        ServerConfig config = configIn(root() / "held");
        config.analysisStartWait = 500ms;
        config.analysisStarted = [&gate](Analysis analysis) {
            if (analysis == Analysis::Slicing)
                gate.arriveAndWait();
        };
        Service service(config);
        addMemberWithRecords(service, 1);

        auto slicing = std::async(std::launch::async, [&] { return service.slice("A1", 1); });
        const OpenOnExit opener{gate};
        QVERIFY(gate.waitForArrivals());

        QCOMPARE(addScan(service, "20240601"), 2);
        const Estimate estimate = service.estimate("A1", 2);
        QVERIFY(estimate.brainAge >= 18 && estimate.brainAge <= 100);
        QVERIFY(service.store().record("A1", 2)->brainAge);

        QCOMPARE(statusOf([&] { service.slice("A1", 2); }), 503);
        QCOMPARE(statusOf([&] { service.slice("A1", 1); }), 503);
        QCOMPARE(gate.arrived(), 1); // neither ran

        gate.open();
        const SliceCounts counts = slicing.get();
        QVERIFY(counts[0] > 0);
        QCOMPARE(service.storedSlices("A1", 1)->counts, counts);
    }

    // Given an existing data folder open to all, every file and folder the server writes is its owner's only
    // (including what an older server left readable), and a line on standard error says the folder is open.
    void writesPrivateFilesInAnOpenFolder()
    {
        const fs::path data = root() / "open";
        // What an older server left: folders and files readable by all.
        fs::create_directories(data / "photos");
        std::ofstream(data / "photos" / "old.png") << "picture";
        {
            SQLite::Database(data / "mirandolen.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        }
        for (const char *path : {"", "photos", "photos/old.png", "mirandolen.sqlite"})
            chmod((data / path).c_str(), std::string(path).find('.') == std::string::npos ? 0755 : 0644);
        {
            StderrCapture capture;
            Service service(configIn(data));
            const std::string printed = capture.text();
            QVERIFY2(printed.find("the data folder " + data.string() + " is open to others (mode 0755)") !=
                         std::string::npos,
                     printed.c_str());
            QCOMPARE(std::count(printed.begin(), printed.end(), '\n'), std::ptrdiff_t(1));

            addMemberWithRecords(service, 1);
            service.keepPhoto(avatarPng(0x336699));
            service.slice("A1", 1);
            QVERIFY(fs::exists(data / "mirandolen.sqlite-wal"));
            int checked = 0;
            for (const auto &entry : fs::recursive_directory_iterator(data)) {
                const unsigned wanted = entry.is_directory() ? 0700 : 0600;
                QVERIFY2(modeOf(entry.path()) == wanted,
                         qPrintable(QString::fromStdString(entry.path().string()) +
                                    QStringLiteral(" has mode %1").arg(modeOf(entry.path()), 0, 8)));
                ++checked;
            }
            QVERIFY(checked > 100);
        }
        QCOMPARE(modeOf(data), 0755u); // the owner's choice, reported, not changed

        QVERIFY(!openToOthersWarning(root() / "held"));
        chmod(data.c_str(), 0750);
        QVERIFY(openToOthersWarning(data));
    }

    // A stop during slicing leaves a folder no record names; the next start removes it, unless another service
    // still uses the data folder (for it the folder may be work in progress).
    void startRemovesOrphanSliceFolders()
    {
        const fs::path data = root() / "orphans";
        const auto plant = [&](const char *name) {
            fs::create_directories(data / "slices" / name);
            std::ofstream(data / "slices" / name / "axial_0.png") << "png";
        };
        {
            Service service(configIn(data));
            addMemberWithRecords(service, 1);
            plant("kept");
            QVERIFY(!service.store().setSlicesFolder("A1", 1, "slices/kept"));
            plant("cut-off");
            {
                Service beside(configIn(data)); // an add-manager while the server runs
                QVERIFY(fs::exists(data / "slices" / "cut-off"));
            }
        }
        Service restarted(configIn(data));
        QVERIFY(fs::exists(data / "slices" / "kept" / "axial_0.png"));
        QVERIFY(!fs::exists(data / "slices" / "cut-off"));
    }

    // A download that began before the record was sliced again reads the earlier slices to the end; their folder
    // goes when the download ends.
    void downloadKeepsItsFolderThroughAReslice()
    {
        Service service(configIn(root() / "reslice"));
        addMemberWithRecords(service, 1);
        service.slice("A1", 1);
        std::optional<StoredSlices> stored = service.storedSlices("A1", 1);
        QVERIFY(stored);
        const fs::path earlier = stored->folder;
        auto writer = std::make_unique<SliceAnswerWriter>(stored->folder, stored->counts, stored->hold);
        stored.reset();
        std::string answer = *writer->next();

        service.slice("A1", 1);
        QVERIFY(service.storedSlices("A1", 1)->folder != earlier);
        QVERIFY(fs::exists(earlier));
        while (const std::optional<std::string> piece = writer->next())
            answer += *piece;
        const nlohmann::json parsed = nlohmann::json::parse(answer);
        QCOMPARE(parsed.size(), kViews.size());

        writer.reset();
        QVERIFY(!fs::exists(earlier));
        // Without a reader the replaced folder goes at once.
        const fs::path second = service.storedSlices("A1", 1)->folder;
        service.slice("A1", 1);
        QVERIFY(!fs::exists(second));
    }

    // An upload whose check ends after the client's wait is answered 503 and leaves neither a record nor a file.
    void slowUploadCheckStoresNothing()
    {
        using namespace std::chrono_literals;
        ServerConfig config = configIn(root() / "slow-check");
        config.uploadCheckWithin = 50ms;
        config.analysisStarted = [](Analysis analysis) {
            if (analysis == Analysis::UploadCheck)
                std::this_thread::sleep_for(100ms);
        };
        Service service(config);
        addMemberWithRecords(service, 0);
        QCOMPARE(statusOf([&] { addScan(service, "20240101"); }), 503);
        QVERIFY(!service.store().record("A1", 1));
        for (const char *folder : {"volumes", "incoming"}) {
            const fs::path path = root() / "slow-check" / folder;
            QVERIFY(!fs::exists(path) || fs::is_empty(path));
        }
    }

    // What the upload's check kept beside a volume is found again from the volume when it is damaged, cut short,
    // missing or of another volume: the estimate and the slicing answer as for the intact file, and the file is
    // whole again afterwards.
    void damagedBrainFileIsFoundAgain_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("garbage") << QStringLiteral("garbage");
        QTest::newRow("cut short") << QStringLiteral("cut");
        QTest::newRow("missing") << QStringLiteral("missing");
        QTest::newRow("another volume's") << QStringLiteral("other");
    }
    void damagedBrainFileIsFoundAgain()
    {
        QFETCH(QString, damage);
        const fs::path data = root() / ("kept-" + damage.toStdString());
        Service service(configIn(data));
        addMemberWithRecords(service, 1);
        const Estimate intact = service.estimate("A1", 1);
        const fs::path kept = data / (service.store().record("A1", 1)->volumeFile + ".brain");
        const std::uintmax_t size = fs::file_size(kept);
        if (damage == QStringLiteral("garbage")) {
            std::ofstream(kept, std::ios::binary | std::ios::trunc) << "not a brain file";
        } else if (damage == QStringLiteral("cut")) {
            fs::resize_file(kept, size / 2);
        } else if (damage == QStringLiteral("missing")) {
            fs::remove(kept);
        } else {
            KeptBrain other = *readKeptBrain(kept);
            other.dims[0] += 1;
            writeKeptBrain(kept, other);
        }
        // Slicing checks the file against the volume; the estimate reads its counts alone.
        if (damage == QStringLiteral("other"))
            QVERIFY(service.slice("A1", 1)[0] > 0);
        const Estimate again = service.estimate("A1", 1);
        QCOMPARE(again.brainAge, intact.brainAge);
        QCOMPARE(again.parenchymalFraction, intact.parenchymalFraction);
        QVERIFY(service.slice("A1", 1)[0] > 0);
        QCOMPARE(fs::file_size(kept), size);
    }

    // A full disk is named as such, in the writer and in the slicing's answer, and leaves no partial folder.
    void fullDiskIsSaid()
    {
        try {
            writePrivateFile("/dev/full", "bytes");
            QFAIL("writing to /dev/full succeeded");
        } catch (const StorageError &error) {
            QVERIFY(error.diskFull());
            QVERIFY2(std::string(error.what()).find("/dev/full: No space left on device") != std::string::npos,
                     error.what());
        }

        ServerConfig config = configIn(root() / "full");
        config.analysisStarted = [](Analysis analysis) {
            if (analysis == Analysis::Slicing)
                throw StorageError(ENOSPC, "cannot write slices/x/axial_0.png: No space left on device");
        };
        Service service(config);
        addMemberWithRecords(service, 1);
        int status = 0;
        try {
            service.slice("A1", 1);
        } catch (const RequestError &error) {
            status = error.status();
            QVERIFY2(std::string(error.what()).find("disk is full") != std::string::npos, error.what());
        }
        QCOMPARE(status, 507);
        QVERIFY(fs::is_empty(root() / "full" / "slices"));

        // A write that fails once slices were written (the index, written last, meets a folder in its place):
        // the folder the slicing began is removed. A watcher plants the folder as soon as the slicing's folder
        // appears; should the slicing win the race, it is tried again.
        const fs::path slices = root() / "midway" / "slices";
        std::thread watcher;
        ServerConfig midway = configIn(root() / "midway");
        midway.analysisStarted = [&](Analysis analysis) {
            if (analysis != Analysis::Slicing)
                return;
            watcher = std::thread([slices] {
                for (const auto until = std::chrono::steady_clock::now() + 10s;
                     std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
                    std::error_code ignored;
                    for (const auto &entry : fs::directory_iterator(slices, ignored)) {
                        if (fs::create_directory(entry.path() / "index.txt", ignored))
                            return;
                    }
                }
            });
        };
        Service failing(midway);
        addMemberWithRecords(failing, 1);
        const auto folders = [&] {
            std::error_code ignored;
            const auto entries = fs::directory_iterator(slices, ignored);
            return std::distance(fs::begin(entries), fs::end(entries));
        };
        int midwayStatus = 200;
        auto before = folders();
        for (int attempt = 0; attempt < 5 && midwayStatus == 200; ++attempt) {
            before = folders();
            midwayStatus = statusOf([&] { failing.slice("A1", 1); });
            if (watcher.joinable())
                watcher.join();
        }
        QCOMPARE(midwayStatus, 500);
        QCOMPARE(folders(), before);
    }

    // A server destroyed while another thread serves waits for that thread to leave listen().
    void serverDestroyedWhileListening()
    {
        auto server = std::make_unique<AnalysisServer>(configIn(root() / "listening"));
        server->bind("127.0.0.1", 0);
        AnalysisServer *serving = server.get();
        std::thread listening([serving] { serving->listen(); });
        server->waitUntilReady();
        server.reset();
        listening.join();
    }

    // A pool destroyed with callers waiting in its queue drops their jobs; each caller hears PoolBusy and has
    // left before the pool is gone.
    void poolDestroyedWithCallersWaiting()
    {
        auto pool = std::make_unique<AnalysisPool>(2);
        AnalysisPool *raw = pool.get();
        Gate gate;
        std::vector<std::future<bool>> callers;
        for (int n = 0; n < 6; ++n) {
            callers.push_back(std::async(std::launch::async, [raw, &gate] {
                try {
                    raw->run(AnalysisPool::Lane::Short, AnalysisPool::Clock::now() + 60s,
                             [&] { gate.arriveAndWait(); });
                    return false;
                } catch (const PoolBusy &) {
                    return true;
                }
            }));
        }
        const OpenOnExit opener{gate};
        QVERIFY(gate.waitForArrivals(2));
        std::this_thread::sleep_for(100ms); // the other four queue meanwhile
        std::thread destroying([&pool] { pool.reset(); });
        std::this_thread::sleep_for(100ms);
        gate.open();
        destroying.join();
        int busy = 0;
        for (auto &caller : callers)
            busy += caller.get();
        QCOMPARE(busy, 4);
    }

    // A data folder the server cannot use is named with the reason, not "unable to open database file".
    void unusableDataFolderIsNamed_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file where the folder goes") << QStringLiteral("file") << QString::fromUtf8(strerror(ENOTDIR));
        QTest::newRow("the database is a folder")
            << QStringLiteral("database folder") << QString::fromUtf8(strerror(EISDIR));
        QTest::newRow("read-only folder")
            << QStringLiteral("read-only") << QStringLiteral("its folder cannot be written");
    }
    void unusableDataFolderIsNamed()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, reason);
        const fs::path base = root() / (std::string("unusable ") + QTest::currentDataTag());
        fs::create_directories(base);
        fs::path data = base / "data";
        fs::path named = data / "mirandolen.sqlite";
        if (setUp == QStringLiteral("file")) {
            std::ofstream(base / "file") << "x";
            data = base / "file" / "data";
            named = data;
        } else if (setUp == QStringLiteral("database folder")) {
            fs::create_directories(named);
        } else {
            if (geteuid() == 0)
                QSKIP("root writes into read-only folders");
            {
                Service first(configIn(data));
            }
            chmod(data.c_str(), 0500);
        }
        const std::string message = messageOf([&] { Service service(configIn(data)); });
        chmod(data.c_str(), 0700);
        QVERIFY2(message.find(named.string()) != std::string::npos, message.c_str());
        QVERIFY2(message.find(reason.toStdString()) != std::string::npos, message.c_str());
    }

    // A scan date after today is refused like any other malformed field, by the upload endpoint before the file
    // is stored, and by the service itself; today is accepted.
    // A data folder whose name is not ASCII (a Windows user profile named in Chinese, say) holds the database,
    // the volumes and the slices, and the server finds them again when it starts anew. The volume's own name is
    // Chinese too, as a user's file would be when the demo reads it.
    void chineseDataFolderHoldsEverything()
    {
        const fs::path dataDir = root() / pathFromUtf8("使用者 王小明") / pathFromUtf8("資料");
        const fs::path volume = root() / pathFromUtf8("腦部掃描.nii.gz");
        fs::copy_file(m_volume, volume, fs::copy_options::overwrite_existing);
        QCOMPARE(loadVolume(volume).dims, loadVolume(m_volume).dims);
        {
            Service service(configIn(dataDir));
            addMemberWithRecords(service, 1);
            QVERIFY(service.estimate("A1", 1).brainAge > 0);
            QCOMPARE(service.slice("A1", 1)[0], 91);
        }
        Service again(configIn(dataDir));
        const std::optional<RecordRow> record = again.store().record("A1", 1);
        QVERIFY(record && record->brainAge);
        QVERIFY(fs::exists(again.absolute(record->volumeFile)));
        QCOMPARE(loadVolume(again.absolute(record->volumeFile)).dims, loadVolume(m_volume).dims);
        const std::optional<StoredSlices> slices = again.storedSlices("A1", 1);
        QVERIFY(slices);
        QVERIFY(fs::exists(sliceFile(slices->folder, 0, 45)));
        QCOMPARE(utf8Path(slices->folder).rfind(utf8Path(dataDir), 0), std::size_t(0));
    }

    void futureScanDatesAreRefused()
    {
        const fs::path data = root() / "dates";
        AnalysisServer server(configIn(data));
        const int port = server.bind("127.0.0.1", 0);
        std::thread serving([&] { server.listen(); });
        server.waitUntilReady();
        Service &service = server.service();
        QVERIFY(service.store().addManager({"m1", "Dr Lin", "Neurology", {}, {}}, hashPassword("first-manager")));
        service.addMember({"A1", "m1", "Wang", "F", "19600101", {}, {}, 0});
        const std::string token = *service.signIn(Role::Manager, "m1", "first-manager");
        std::ifstream in(m_volume, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();

        testhttp::Client client("127.0.0.1", port);
        client.setTimeout(std::chrono::seconds(60));
        const struct {
            std::string date;
            int status;
        } cases[] = {{"22000101", 400}, {dateIn(2), 400}, {dateIn(0), 200}};
        for (const auto &scan : cases) {
            const auto res =
                client.post("/ai/upload/Record",
                            testhttp::FormParts{{"managerToken", token, "", ""},
                                                {"member_id", "A1", "", ""},
                                                {"date", scan.date, "", ""},
                                                {"image_file", bytes.str(), "brain.nii.gz", "application/gzip"}});
            QVERIFY(res);
            QCOMPARE(res->status, scan.status);
            if (scan.status == 400)
                QCOMPARE(nlohmann::json::parse(res->body).at("error").get<std::string>(),
                         std::string("the scan date lies in the future"));
        }
        QCOMPARE(service.store().records("A1").size(), std::size_t(1));
        QCOMPARE(statusOf([&] { addScan(service, "22000101"); }), 400);
        QVERIFY(fs::is_empty(data / "incoming"));
        server.stop();
        serving.join();
    }
};

QTEST_APPLESS_MAIN(TestServerService)
#include "test_server_service.moc"
