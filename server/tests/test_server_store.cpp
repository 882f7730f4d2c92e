/*
 * Exercises the server's SQLite store on real database files: the migration of an older schema,
 * the refusal of a newer one, the numbering of records and the expiry of sessions. Each test makes
 * its own temporary directory, so no rows pass from one test to another. Two tests first prepare
 * the file through a raw SQLite connection, which closes at the end of an inner block before a
 * Store opens the same path.
 */
#include "store.h"

#include <SQLiteCpp/Database.h>

#include <QTemporaryDir>
#include <QTest>

using namespace server;
namespace fs = std::filesystem;

class TestServerStore : public QObject {
    Q_OBJECT

private:
    static fs::path file(const QTemporaryDir &dir) { return fs::path(dir.path().toStdString()) / "db.sqlite"; }

private slots:
    // A database left by the first schema keeps its rows and gains the later columns.
    void migratesAnOlderDatabase()
    {
        QTemporaryDir dir;
        {
            SQLite::Database db(file(dir).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            // Stops at version 1, whose columns the positional INSERTs below match; a row with
            // another number of values would fail.
            Store::migrate(db, 1);
            db.exec("INSERT INTO managers VALUES ('m1', 'hash', 'Dr Lin', 'Neurology', NULL, NULL)");
            db.exec("INSERT INTO members VALUES ('A1', 'm1', 'Wang', 'F', '19600101', 'hash', NULL, NULL)");
            db.exec("INSERT INTO records VALUES ('A1', 1, '20200101', 28, 60, 'volumes/x.nii', 61.5, 'CN(正常認知)')");
            QCOMPARE(db.execAndGet("PRAGMA user_version").getInt(), 1);
        }
        // The first opening migrates the file and writes a folder; the second must read that
        // folder back from disk.
        for (int opening = 0; opening < 2; ++opening) {
            Store store(file(dir));
            QCOMPARE(store.schemaVersion(), Store::kSchemaVersion);
            const std::optional<RecordRow> record = store.record("A1", 1);
            QVERIFY(record);
            QCOMPARE(record->brainAge, std::optional<double>(61.5));
            QCOMPARE(record->riskScore, std::optional<std::string>("CN(正常認知)"));
            QCOMPARE(store.member("A1")->recordCount, 1);
            if (opening == 0) {
                QVERIFY(!record->slicesFolder);
                QVERIFY(!store.setSlicesFolder("A1", 1, "slices/abc"));
            } else {
                QCOMPARE(record->slicesFolder, std::optional<std::string>("slices/abc"));
            }
        }
    }

    void refusesANewerDatabase()
    {
        QTemporaryDir dir;
        {
            SQLite::Database db(file(dir).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            db.exec("PRAGMA user_version = 99");
        }
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Store{file(dir)});
    }

    void recordsAreNumberedPerMember()
    {
        QTemporaryDir dir;
        Store store(file(dir));
        QVERIFY(store.addManager({"m1", "Dr", "Neuro", {}, {}}, "hash"));
        QVERIFY(!store.addManager({"m1", "Other", "Neuro", {}, {}}, "hash"));
        for (const char *id : {"A1", "B2"})
            QVERIFY(store.addMember({id, "m1", "Name", "F", "19600101", {}, {}, 0}, "hash"));
        // A taken manager id is reported as false, but a member of an unknown manager ends in an
        // exception.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 store.addMember({"C3", "nobody", "Name", "F", "19600101", {}, {}, 0}, "hash"));
        RecordRow record;
        record.scanDate = "20240101";
        record.volumeFile = "volumes/v.nii";
        QCOMPARE(store.addRecord("A1", record), 1);
        QCOMPARE(store.addRecord("A1", record), 2);
        QCOMPARE(store.addRecord("B2", record), 1);
        QCOMPARE(store.records("A1").size(), std::size_t(2));
        QCOMPARE(store.memberCount("m1"), 2);
    }

    void sessionsExpire()
    {
        QTemporaryDir dir;
        Store store(file(dir));
        store.addSession("digest", Session{Role::Member, "A1"}, 1000);
        QCOMPARE(store.session("digest", 999)->accountId, std::string("A1"));
        // The expiry time itself is already too late: with 1000 stored, 999 still finds the
        // session and 1000 does not.
        QVERIFY(!store.session("digest", 1000));
        QVERIFY(!store.session("other", 0));
        store.dropExpiredSessions(1000);
        // Time 0 lies before the expiry, so a row still stored would be found here; the empty
        // answer shows that it was deleted.
        QVERIFY(!store.session("digest", 0));
    }
};

QTEST_APPLESS_MAIN(TestServerStore)
#include "test_server_store.moc"
