#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <thread>

#include "foundation/QueueDatabase.h"
#include "support/CommittedRows.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::committedGuids;
using TestSupport::committedRows;

bool insertRow(QueueDatabase& database, const QString& guid, const QByteArray& record = "r") {
    return database.write([&](QueueDatabase::Transaction& transaction) {
        return bool(transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {guid, record}));
    });
}

}  // namespace

// Writes joined on one thread commit together; a write that fails inside the joint takes only its
// own statements back; after the joint ends each write commits alone again.
TEST(QueueDatabase, JoinedWritesCommitTogetherAndEachStandsOrFallsAlone) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    const QString path = database->path();
    {
        QueueDatabase::Joint joint(database);
        ASSERT_TRUE(insertRow(*database, "a"));
        EXPECT_FALSE(database->write([](QueueDatabase::Transaction& transaction) {
            transaction.exec("INSERT INTO requests(guid, record) VALUES('b', 'r')");
            return false;
        }));
        EXPECT_FALSE(database->write([](QueueDatabase::Transaction& transaction) {
            return transaction.exec("INSERT INTO no_such_table VALUES(1)");
        }));
        ASSERT_TRUE(insertRow(*database, "c"));
        // The thread reads what it has joined.
        qint64 seen = 0;
        database->read([&](QueueDatabase::Transaction& transaction) {
            seen = transaction.query("SELECT count(*) FROM requests").value(0).value(0).toLongLong();
        });
        EXPECT_EQ(seen, 2);
        EXPECT_TRUE(committedGuids(path).isEmpty());
        joint.end();
        EXPECT_EQ(committedGuids(path), QStringList({"a", "c"}));
        ASSERT_TRUE(insertRow(*database, "d"));
        EXPECT_EQ(committedGuids(path), QStringList({"a", "c", "d"}));
    }
    // A joint of another database, or an inner joint, joins nothing of this one's.
    const std::shared_ptr<QueueDatabase> other = QueueDatabase::open(folder.path() + "/other.db");
    QueueDatabase::Joint outer(other);
    QueueDatabase::Joint inner(database);
    ASSERT_TRUE(insertRow(*database, "e"));
    EXPECT_EQ(committedGuids(path), QStringList({"a", "c", "d", "e"}));
}

// Nobody waits for a joint: another thread's write or read commits what is joined, then goes on.
TEST(QueueDatabase, AnotherThreadsWriteCommitsTheJoinedWritesFirst) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    const QString path = database->path();
    QueueDatabase::Joint joint(database);
    ASSERT_TRUE(insertRow(*database, "joined"));
    std::thread([&] { EXPECT_TRUE(insertRow(*database, "other thread")); }).join();
    EXPECT_EQ(committedGuids(path), QStringList({"joined", "other thread"}));
    ASSERT_TRUE(insertRow(*database, "joined again"));
    qint64 seen = 0;
    std::thread([&] {
        database->read([&](QueueDatabase::Transaction& transaction) {
            seen = transaction.query("SELECT count(*) FROM requests").value(0).value(0).toLongLong();
        });
    }).join();
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(committedGuids(path).size(), 3);
}

// The log is copied back into the database by the database's own thread while it stays open: the
// committing connection never does it.
TEST(QueueDatabase, TheLogIsCopiedBackWhileTheDatabaseIsOpen) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    const QByteArray record(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i) ASSERT_TRUE(insertRow(*database, QString::number(i), record));
    // 10 MB written; the database file takes them without a close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (QFileInfo(database->path()).size() < 8 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(QFileInfo(database->path()).size(), 8 * 1024 * 1024);
    EXPECT_EQ(committedGuids(database->path()).size(), 160);
    database->close();
}

namespace {

// A change that inserts one row with its own id, as the stores make them.
QueueDatabase::Body insertion(QueueDatabase& database, const QString& guid, const QByteArray& record = "r") {
    const qint64 id = database.allocateId("requests");
    return [id, guid, record](QueueDatabase::Transaction& transaction) {
        return bool(transaction.insert("INSERT INTO requests(id, guid, record) VALUES(?, ?, ?)", {id, guid, record}));
    };
}


// 16 MB of rows written in one change and deleted in another: a drained queue.
bool fillAndDrain(QueueDatabase& database) {
    return database.write([](QueueDatabase::Transaction& transaction) {
        for (int i = 0; i < 2000; ++i) transaction.exec("INSERT INTO requests(guid, record) VALUES(?, ?)", {QString::number(i), QByteArray(8192, 'x')});
        return !transaction.failed();
    }) && database.write([](QueueDatabase::Transaction& transaction) { return transaction.exec("DELETE FROM requests"); });
}

// The set-aside damaged files in the folder (without their -wal and -shm files), oldest first.
QStringList setAsidesIn(const QString& folder) {
    QStringList names;
    for (const QString& name : QDir(folder).entryList({QueueDatabase::kFileName + ".corrupt-*"}, QDir::Files, QDir::Name)) {
        if (!name.endsWith("-wal") && !name.endsWith("-shm")) names.append(name);
    }
    return names;
}

}  // namespace

// A change the disk refuses is kept, in its order, and committed with the next one that can be; a
// change refused for a fault of its own is dropped, and the others go on.
TEST(QueueDatabase, ChangesTheDiskRefusesAreKeptAndCommittedWithTheNext) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0);
    TestSupport::LogCapture log;

    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    const quint64 first = database->writeKept(insertion(*database, "a"));
    const quint64 second = database->writeKept(insertion(*database, "b"));
    EXPECT_FALSE(database->isDone(first));
    EXPECT_FALSE(database->isDone(second));
    EXPECT_TRUE(database->hasKeptWrites());
    EXPECT_TRUE(committedGuids(database->path()).isEmpty());
    // One line for the outage, however many changes wait.
    EXPECT_EQ(log.linesWith("changes cannot be stored now").size(), 1);
    // A change that only runs once fails at once while others wait, and is not kept.
    EXPECT_FALSE(insertRow(*database, "one-off"));

    database->setFaultForTesting({}, 0);
    const quint64 dropped = database->writeKept([](QueueDatabase::Transaction& transaction) {
        return transaction.exec("INSERT INTO no_such_table VALUES(1)");
    });
    const quint64 third = database->writeKept(insertion(*database, "c"));
    EXPECT_TRUE(database->isDone(first) && database->isDone(second) && database->isDone(dropped) && database->isDone(third));
    EXPECT_FALSE(database->hasKeptWrites());
    EXPECT_EQ(committedGuids(database->path()), QStringList({"a", "b", "c"}));
    EXPECT_EQ(log.linesWith("it is dropped").size(), 1);
    EXPECT_EQ(log.linesWith("changes are stored again").size(), 1);
}

// A file that cannot be opened for a cause of the disk is kept as it is, and opened again once a
// change can be stored.
TEST(QueueDatabase, AFileTheDiskCannotOpenIsKeptAndOpenedLater) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/" + QueueDatabase::kFileName;
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        for (int i = 0; i < 31; ++i) ASSERT_TRUE(insertRow(*database, QString::number(i)));
    }
    const QByteArray before = TestSupport::readFile(path);
    TestSupport::LogCapture log;
    std::shared_ptr<QueueDatabase> database;
    {
        // Its shared-memory file cannot grow.
        TestSupport::FileSizeLimit full(1024);
        database = QueueDatabase::open(path);
        EXPECT_FALSE(database->isOpen());
        EXPECT_EQ(database->generation(), 0u);
        database->setRetryWaitForTesting(0);
        const quint64 kept = database->writeKept([](QueueDatabase::Transaction& transaction) {
            return transaction.exec("INSERT INTO meta(key, value) VALUES('kept', 'yes')");
        });
        EXPECT_FALSE(database->isDone(kept));
    }
    EXPECT_EQ(log.linesWith("cannot be opened now").size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(setAsidesIn(folder.path()).isEmpty());
    EXPECT_EQ(TestSupport::readFile(path), before);

    ASSERT_TRUE(database->ensureOpen());
    EXPECT_EQ(database->generation(), 1u);
    // The kept change goes first; ids handed out now follow every row of the file.
    const quint64 later = database->writeKept(insertion(*database, "later"));
    EXPECT_TRUE(database->isDone(later));
    EXPECT_EQ(database->metaValue("kept"), QString("yes"));
    const QStringList guids = committedGuids(path);
    ASSERT_EQ(guids.size(), 32);
    EXPECT_EQ(guids.last(), "later");
}

// A damaged file is replaced by a new one that holds every row that still reads, in order and with
// its id; each damaged file is kept aside under a name of its own, the newest three of them.
TEST(QueueDatabase, ADamagedFileKeepsTheRowsThatReadAndEachSetAside) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/" + QueueDatabase::kFileName;
    QStringList written;
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        for (int i = 0; i < 60; ++i) {
            ASSERT_TRUE(insertRow(*database, QString::number(i), QByteArray(2048, char('a' + i % 26))));
            written.append(QString("%1:%2").arg(i + 1).arg(i));
        }
    }
    ASSERT_EQ(committedRows(path), written);
    // One page of garbage in the middle of the table.
    ASSERT_TRUE(TestSupport::damageMiddlePage(path));
    TestSupport::LogCapture log;
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        ASSERT_TRUE(database->isOpen());
        const QStringList lines = log.linesWith("rows were kept");
        ASSERT_EQ(lines.size(), 1) << log.lines().join('\n').toStdString();
    }
    const QStringList kept = committedRows(path);
    EXPECT_GE(kept.size(), 50);
    EXPECT_LT(kept.size(), 60);
    // What was kept is what was written, in order, with the same ids.
    qsizetype at = 0;
    for (const QString& row : kept) {
        at = written.indexOf(row, at);
        ASSERT_GE(at, 0) << row.toStdString();
    }
    QStringList asides = setAsidesIn(folder.path());
    ASSERT_EQ(asides.size(), 1);
    const QByteArray first = TestSupport::readFile(folder.path() + "/" + asides.first());

    // Later damage never replaces an earlier set-aside; the newest three stay.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(TestSupport::writeFile(path, QByteArray("not a database ").repeated(100) + QByteArray::number(round)));
        ASSERT_TRUE(QueueDatabase::open(path)->isOpen());
        if (round == 0) {
            asides = setAsidesIn(folder.path());
            ASSERT_EQ(asides.size(), 2);
            EXPECT_EQ(TestSupport::readFile(folder.path() + "/" + asides.first()), first);
        }
    }
    asides = setAsidesIn(folder.path());
    ASSERT_EQ(asides.size(), 3);
    EXPECT_NE(TestSupport::readFile(folder.path() + "/" + asides.first()), first);
    EXPECT_TRUE(committedRows(path).isEmpty());
}

// The log is copied back and emptied once the queues are idle, and at close.
TEST(QueueDatabase, TheLogIsEmptiedWhenIdleAndAtClose) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    const QString log = database->path() + "-wal";
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(insertRow(*database, QString::number(i), QByteArray(4096, 'x')));
    EXPECT_GT(QFileInfo(log).size(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (QFileInfo(log).size() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(QFileInfo(log).size(), 0);
    EXPECT_EQ(committedGuids(database->path()).size(), 50);

    ASSERT_TRUE(insertRow(*database, "last"));
    database->close();
    EXPECT_EQ(QFileInfo(log).size(), 0);
    EXPECT_EQ(committedGuids(database->path()).size(), 51);
}

// A writer that never pauses keeps the log within its bound.
TEST(QueueDatabase, TheLogStaysWithinItsBoundUnderAWriterThatNeverPauses) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    const QString log = database->path() + "-wal";
    qint64 largest = 0;
    // 60 MB of rows, one commit each.
    for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(insertRow(*database, QString::number(i), QByteArray(40 * 1024, 'x')));
        largest = std::max(largest, QFileInfo(log).size());
    }
    EXPECT_LE(largest, 20 * 1024 * 1024);
}

// A damaged page that leads the scan back to earlier rows (a stale copy of a page, garbage after
// it): the repair ends, copies each id at most once and in order, and counts what does not read.
TEST(QueueDatabase, ARepairEndsWhateverOrderTheDamagedScanGives) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/" + QueueDatabase::kFileName;
    QStringList written;
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        for (int i = 0; i < 60; ++i) {
            ASSERT_TRUE(insertRow(*database, QString::number(i), QByteArray(600, char('a' + i % 26))));
            written.append(QString("%1:%2").arg(i + 1).arg(i));
        }
    }
    ASSERT_TRUE(TestSupport::damageWithAStaleLeaf(path));
    TestSupport::LogCapture log;
    // A repair that never ends holds its thread for ever: it runs beside the test.
    auto opened = std::async(std::launch::async, [&] { return QueueDatabase::open(path)->isOpen(); });
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the repair did not end";
        std::_Exit(1);
    }
    ASSERT_TRUE(opened.get());
    const QStringList kept = committedRows(path);
    qsizetype at = -1;
    for (const QString& row : kept) {
        const qsizetype found = written.indexOf(row);
        ASSERT_GT(found, at) << row.toStdString() << " was not written, or not in order";
        at = found;
    }
    EXPECT_GE(kept.size(), 40);
    EXPECT_LT(kept.size(), 60);
    const QStringList lines = log.linesWith("rows were kept");
    ASSERT_EQ(lines.size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(lines.first().contains(QString(": %1 rows were kept").arg(kept.size()))) << lines.first().toStdString();
    EXPECT_FALSE(lines.first().contains(", 0 could not be read")) << lines.first().toStdString();
}

// When another thread's joined writes commit just before a change that the disk then refuses, that
// change is not counted done with them; it is once its own commit comes.
TEST(QueueDatabase, ARefusedChangeNeverCountsDoneWithAnotherThreadsCommit) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    ASSERT_TRUE(insertRow(*database, "finished"));
    database->setRetryWaitForTesting(0);

    std::promise<void> joined;
    std::promise<void> refused;
    std::thread other([&] {
        QueueDatabase::Joint joint(database);
        database->writeKept(insertion(*database, "joined"));
        joined.set_value();
        refused.get_future().wait();
    });
    joined.get_future().wait();
    database->setFaultForTesting("DELETE FROM requests", SQLITE_FULL);
    const quint64 deletion = database->writeKept([](QueueDatabase::Transaction& transaction) {
        return transaction.exec("DELETE FROM requests WHERE guid = 'finished'");
    });
    EXPECT_FALSE(database->isDone(deletion));
    EXPECT_FALSE(database->allStored());
    EXPECT_EQ(committedGuids(database->path()), QStringList({"finished", "joined"}));
    refused.set_value();
    other.join();

    database->setFaultForTesting({}, 0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->isDone(deletion); }, 10000));
    EXPECT_EQ(committedGuids(database->path()), QStringList({"joined"}));
}

// Kept changes are tried again by the database itself as the wait allows, with no other change to
// carry them, and a file that could not be opened is opened so; the listeners hear of both.
TEST(QueueDatabase, KeptChangesAreStoredOnTheirOwnOnceTheDiskTakesWrites) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/" + QueueDatabase::kFileName;
    std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.05);
    std::atomic<int> heard{0};
    const std::shared_ptr<void> subscription = database->onStored([&] { ++heard; });

    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    const quint64 kept = database->writeKept(insertion(*database, "a"));
    // Tried again and refused again while the disk refuses.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(database->isDone(kept));
    EXPECT_EQ(heard.load(), 0);
    database->setFaultForTesting({}, 0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->isDone(kept); }, 10000));
    EXPECT_EQ(committedGuids(path), QStringList({"a"}));
    EXPECT_TRUE(TestSupport::waitUntil([&] { return heard.load() >= 1; }, 5000));
    database->close();
    database.reset();

    // A file the disk cannot open now: opened once it can, and its kept change stored, unasked.
    std::shared_ptr<void> reopened;
    std::atomic<int> opened{0};
    {
        TestSupport::FileSizeLimit full(1024);
        database = QueueDatabase::open(path);
        EXPECT_FALSE(database->isOpen());
        reopened = database->onStored([&] { ++opened; });
        database->setRetryWaitForTesting(0.05);
        database->writeKept([](QueueDatabase::Transaction& transaction) {
            return transaction.exec("INSERT INTO requests(guid, record) VALUES('b', 'r')");
        });
    }
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
    EXPECT_EQ(committedGuids(path), QStringList({"a", "b"}));
    // The listeners are called once the lock is let go, just after.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return opened.load() >= 1; }, 5000));
}

// A file whose pages are mostly free gives them back: a new one a slice at a time at an idle
// moment; one made before that was possible is rewritten once.
TEST(QueueDatabase, AFileOfMostlyFreePagesGivesItsSpaceBack) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    ASSERT_TRUE(fillAndDrain(*database));
    // Idle: the pages go back and the next copy of the log shrinks the file.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return QFileInfo(database->path()).size() < 1024 * 1024; }, 30000))
        << QFileInfo(database->path()).size();
    ASSERT_TRUE(insertRow(*database, "after"));
    EXPECT_EQ(committedGuids(database->path()), QStringList({"after"}));
    database->close();

    // An older file, without the slices: rewritten once, and able to give back slices from then on.
    const QString older = folder.path() + "/older.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(older).constData(), &db), SQLITE_OK);
    for (const char* sql : {"PRAGMA journal_mode=WAL",
                            "CREATE TABLE requests(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, record BLOB NOT NULL)",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                            "INSERT INTO requests(guid, record) SELECT i, zeroblob(8192) FROM n",
                            "DELETE FROM requests WHERE id < 1000", "PRAGMA wal_checkpoint(TRUNCATE)"})
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    const std::shared_ptr<QueueDatabase> reopened = QueueDatabase::open(older);
    ASSERT_TRUE(reopened->isOpen());
    EXPECT_TRUE(reopened->giveSpaceBackForTesting());
    reopened->close();
    EXPECT_LT(QFileInfo(older).size(), 1024 * 1024);
    EXPECT_EQ(committedGuids(older), QStringList({"1000"}));
    ASSERT_EQ(sqlite3_open(QFile::encodeName(older).constData(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA auto_vacuum", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

namespace {

// Copies of the files of a database and its log, kept aside and put back.
void copySet(const QString& from, const QString& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QFile::remove(to + suffix);
        if (QFile::exists(from + suffix)) QFile::copy(from + suffix, to + suffix);
    }
}

// A damaged file whose log holds rows of its own: 40 rows in the file, 20 more committed in its
// -wal, and a page of garbage in the file's middle.
void makeDamagedFileWithALog(const QString& path) {
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(insertRow(*database, QString::number(i), QByteArray(1500, char('a' + i % 26))));
        database->close();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    // The log stays as it is when this connection closes.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 40; i < 60; ++i) {
        const QByteArray sql = "INSERT INTO requests(guid, record) VALUES('" + QByteArray::number(i) + "', zeroblob(1500))";
        ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
    ASSERT_GT(QFileInfo(path + "-wal").size(), 0);
    ASSERT_TRUE(TestSupport::damageMiddlePage(path));
}

}  // namespace

// A repair killed at any of its steps loses no row that read: the next open finds either the
// damaged file in its place (and repairs it again) or its complete copy, which takes the place; the
// damaged file, with its log, is set aside once, and never opened with the copy.
TEST(QueueDatabase, ARepairKilledAtAnyStepLosesNoRowThatRead) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/" + QueueDatabase::kFileName;
    const QString fixture = folder.path() + "/fixture.db";
    makeDamagedFileWithALog(fixture);
    if (HasFatalFailure()) return;
    const QByteArray damaged = TestSupport::readFile(fixture);
    const QByteArray damagedLog = TestSupport::readFile(fixture + "-wal");

    // What a repair that runs to its end keeps.
    copySet(fixture, path);
    ASSERT_TRUE(QueueDatabase::open(path)->isOpen());
    const QStringList whole = committedRows(path);
    ASSERT_GE(whole.size(), 50);
    ASSERT_EQ(whole.last(), "60:59");

    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        for (const QString& name : QDir(folder.path()).entryList({QueueDatabase::kFileName + "*"}, QDir::Files))
            QFile::remove(folder.path() + "/" + name);
        copySet(fixture, path);
        EXPECT_EXIT(
            {
                QueueDatabase::setRepairStepHookForTesting([step](int at) {
                    if (at == step) ::_exit(7);
                });
                QueueDatabase::open(path);
                ::_exit(0);
            },
            ::testing::ExitedWithCode(7), "");
        TestSupport::LogCapture log;
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        ASSERT_TRUE(database->isOpen());
        database->close();
        EXPECT_EQ(committedRows(path), whole);
        EXPECT_FALSE(QFile::exists(path + ".new"));
        // The damaged file is set aside once, with the log that belongs to it.
        const QStringList asides = setAsidesIn(folder.path());
        ASSERT_EQ(asides.size(), 1) << asides.join(", ").toStdString();
        const QString aside = folder.path() + "/" + asides.last();
        EXPECT_EQ(TestSupport::readFile(aside), damaged);
        if (step > 1 && step < 5) {
            EXPECT_EQ(TestSupport::readFile(aside + "-wal"), damagedLog);
            EXPECT_EQ(log.linesWith("a repair was cut short").size(), 1) << log.lines().join('\n').toStdString();
        }
    }
}

// Opens the damaged file at `path`: its repair keeps exactly the rows that read by their ids, and
// its line counts the others.
void expectRepairKeeps(const QString& path, const QStringList& readable, qint64 unreadable) {
    TestSupport::LogCapture log;
    ASSERT_TRUE(QueueDatabase::open(path)->isOpen());
    EXPECT_EQ(committedRows(path), readable);
    const QStringList lines = log.linesWith("rows were kept");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QString(": %1 rows were kept, %2 could not be read").arg(readable.size()).arg(unreadable)))
        << lines.first().toStdString();
}

// After damage the copy goes on from the next id that reads: every row that reads by its id is
// kept, and the line counts only the ids that do not read.
TEST(QueueDatabase, EveryRowThatReadsByItsIdIsKeptPastDamagedLeaves) {
    for (const int damagedLeaves : {1, 3}) {
        SCOPED_TRACE(damagedLeaves);
        QTemporaryDir folder;
        const QString path = folder.path() + "/" + QueueDatabase::kFileName;
        constexpr int kRows = 400;
        {
            const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
            ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
                for (int i = 0; i < kRows; ++i)
                    transaction.exec("INSERT INTO requests(guid, record) VALUES(?, ?)", {QString::number(i), QByteArray(300, 'r')});
                return !transaction.failed();
            }));
            database->close();
        }
        const QList<qint64> leaves = TestSupport::leafPagesOf(path);
        ASSERT_GE(leaves.size(), 20);
        for (int i = 1; i <= damagedLeaves; ++i) ASSERT_TRUE(TestSupport::damagePage(path, leaves.at(leaves.size() * i / (damagedLeaves + 1))));
        qint64 unreadable = 0;
        const QStringList readable = TestSupport::rowsThatReadById(path, kRows, &unreadable);
        ASSERT_GT(unreadable, 0);
        ASSERT_EQ(readable.size() + unreadable, kRows);

        expectRepairKeeps(path, readable, unreadable);
    }
}

// A damaged first leaf after a long drain (every id before it long deleted): the ids looked up are
// those of rows that existed, so the repair ends quickly and its line counts only the rows that were
// on the damaged page, not every id below it.
TEST(QueueDatabase, ADamagedLeafAfterALongDrainCountsOnlyTheRowsItHeld) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/" + QueueDatabase::kFileName;
    constexpr int kRows = 200000;
    constexpr int kDrained = 190000;
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
            for (int i = 0; i < kRows; ++i)
                transaction.exec("INSERT INTO requests(guid, record) VALUES(?, ?)", {QString::number(i), QByteArray(100, 'r')});
            return !transaction.failed();
        }));
        ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
            return transaction.exec("DELETE FROM requests WHERE id <= ?", {kDrained});
        }));
        database->close();
    }
    ASSERT_TRUE(TestSupport::damagePage(path, TestSupport::leafPagesOf(path).first()));
    const QStringList readable = TestSupport::rowsThatReadById(path, kRows);
    ASSERT_LT(readable.size(), kRows - kDrained);
    // Checked whole at open, as a small file is.
    QueueDatabase::setWholeCheckBytesForTesting(qint64(1) << 40);
    expectRepairKeeps(path, readable, kRows - kDrained - readable.size());
    QueueDatabase::setWholeCheckBytesForTesting(32 * 1024 * 1024);
}

// The page of the file that roots a table or index.
qint64 rootPageOf(const QString& path, const char* name) {
    sqlite3* db = nullptr;
    qint64 page = 0;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
            if (sqlite3_step(statement) == SQLITE_ROW) page = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return page;
}

// An index left over from an older state of the file lists only the first rows, all on a damaged
// leaf: the rows past that leaf, which the index never listed, still read by their ids and are kept.
TEST(QueueDatabase, AStaleIndexHidesNoRowThatReadsPastADamagedLeaf) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/" + QueueDatabase::kFileName;
    const auto add = [&](int from, int to) {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        ASSERT_TRUE(database->write([&](QueueDatabase::Transaction& transaction) {
            for (int i = from; i < to; ++i)
                transaction.exec("INSERT INTO requests(guid, record) VALUES(?, ?)", {QString::number(i), QByteArray(200, 'r')});
            return !transaction.failed();
        }));
        database->close();
    };
    add(0, 5);
    const qint64 indexRoot = rootPageOf(path, "requests_by_guid");
    ASSERT_GT(indexRoot, 0);
    const QByteArray staleIndex = TestSupport::readPage(path, indexRoot);
    add(5, 200);
    ASSERT_EQ(rootPageOf(path, "requests_by_guid"), indexRoot);
    ASSERT_TRUE(TestSupport::writePage(path, indexRoot, staleIndex));
    const QList<qint64> leaves = TestSupport::leafPagesOf(path);
    ASSERT_GE(leaves.size(), 4);
    ASSERT_TRUE(TestSupport::damagePage(path, leaves.first()));
    qint64 unreadable = 0;
    const QStringList readable = TestSupport::rowsThatReadById(path, 200, &unreadable);
    ASSERT_GT(unreadable, 5);
    ASSERT_GT(readable.size(), 150);

    expectRepairKeeps(path, readable, unreadable);
}

// On a nearly full disk a burst of changes never lets the log take the room its own copy back
// needs: every change is stored, and the log is emptied as it goes.
TEST(QueueDatabase, TheLogNeverTakesTheRoomItsCopyBackNeeds) {
    QTemporaryDir folder;
    TestSupport::SmallDisk disk(folder.path() + "/disk", 3 * 1024 * 1024);
    SKIP_UNLESS_SMALL_DISK(disk);
    TestSupport::LogCapture log;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(disk.folder());
    ASSERT_TRUE(database->isOpen());
    // 2 MB of rows, one change each, on a disk of 3 MB: the rows and a log of them do not both fit.
    quint64 last = 0;
    for (int i = 0; i < 128; ++i) last = database->writeKept(insertion(*database, QString::number(i), QByteArray(16 * 1024, 'x')));
    EXPECT_TRUE(database->isDone(last));
    EXPECT_TRUE(database->allStored());
    EXPECT_TRUE(log.linesWith("cannot be stored now").isEmpty()) << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.linesWith("the log is copied back after each change").size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_EQ(committedGuids(database->path()).size(), 128);
    EXPECT_LT(QFileInfo(database->path() + "-wal").size(), 512 * 1024);
}

// A change the full disk refused is stored as soon as the disk has room again, long before the
// wait after the failure has passed.
TEST(QueueDatabase, AKeptChangeIsStoredAsSoonAsTheDiskHasRoomAgain) {
    QTemporaryDir folder;
    TestSupport::SmallDisk disk(folder.path() + "/disk", 4 * 1024 * 1024);
    SKIP_UNLESS_SMALL_DISK(disk);
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(disk.folder());
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(600, true);
    std::atomic<int> heard{0};
    const std::shared_ptr<void> subscription = database->onStored([&] { ++heard; });
    ASSERT_TRUE(disk.fill());
    const quint64 kept = database->writeKept(insertion(*database, "kept", QByteArray(64 * 1024, 'k')));
    ASSERT_FALSE(database->isDone(kept));
    disk.empty();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return database->isDone(kept); }, 10000));
    EXPECT_TRUE(TestSupport::waitUntil([&] { return heard.load() >= 1; }, 5000));
    EXPECT_EQ(committedGuids(database->path()), QStringList({"kept"}));
}

// A plain write that the disk refused is not kept (its caller keeps it), but the database finds out
// on its own when writes are taken again and tells its listeners, so that the caller writes it
// again; no other change is needed.
TEST(QueueDatabase, ARefusedPlainWriteIsHeardOfOnceTheDiskTakesWritesAgain) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.05);
    std::atomic<int> heard{0};
    const std::shared_ptr<void> subscription = database->onStored([&] { ++heard; });
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    const quint64 before = database->doneThrough();
    EXPECT_FALSE(insertRow(*database, "refused"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(heard.load(), 0);
    database->setFaultForTesting({}, 0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return heard.load() >= 1; }, 10000));
    EXPECT_GT(database->doneThrough(), before);
    EXPECT_TRUE(insertRow(*database, "again"));
    EXPECT_EQ(committedGuids(database->path()), QStringList({"again"}));
}

// The free pages of a file with much that is live are given back a slice at a time, at the idle
// moment, by the database's own thread; a write that waits for a slice gets the lock before the next
// one: no write waits for the whole give-back.
TEST(QueueDatabase, AWriteWaitsForOneSliceAtMostWhileSpaceIsGivenBack) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    std::mutex mutex;
    std::atomic<bool> written{false};
    std::thread writer;
    std::thread::id giving;
    bool waited = false;
    std::optional<bool> writtenBeforeTheNext;
    database->setSliceHookForTesting([&](int slice) {
        std::lock_guard lock(mutex);
        if (slice == 1 && !writer.joinable()) {
            // A write comes while the first slice holds the lock.
            giving = std::this_thread::get_id();
            writer = std::thread([&] {
                EXPECT_TRUE(insertRow(*database, "w"));
                written = true;
            });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (database->waitingForTesting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            waited = database->waitingForTesting() > 0;
        } else if (slice == 2 && std::this_thread::get_id() == giving && !writtenBeforeTheNext) {
            writtenBeforeTheNext = written.load();
        }
    });
    // 32 MB of rows, two of every three then deleted: 11 MB live (too much to rewrite), 21 MB free.
    ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
        for (int i = 0; i < 4000; ++i)
            transaction.exec("INSERT INTO requests(guid, record) VALUES(?, ?)", {QString::number(i), QByteArray(8000, 'x')});
        return !transaction.failed();
    }));
    ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) { return transaction.exec("DELETE FROM requests WHERE id % 3 <> 0"); }));
    const bool checked = TestSupport::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return writtenBeforeTheNext.has_value();
        },
        60000);
    // No later slice calls into this test's frame.
    database->setSliceHookForTesting(nullptr);
    std::thread joined;
    {
        std::lock_guard lock(mutex);
        joined = std::move(writer);
    }
    if (joined.joinable()) joined.join();
    ASSERT_TRUE(checked) << "no give-back of two slices came";
    EXPECT_TRUE(waited);
    EXPECT_TRUE(*writtenBeforeTheNext);
    EXPECT_EQ(committedGuids(database->path()).filter("w").size(), 1);
}

// A give-back the disk refused is made once the disk takes writes again, without another change to
// bring the next idle moment.
TEST(QueueDatabase, SpaceTheDiskRefusedIsGivenBackOnceItTakesWritesAgain) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.2);
    TestSupport::LogCapture log;
    database->setFaultForTesting("VACUUM", SQLITE_FULL);
    ASSERT_TRUE(fillAndDrain(*database));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !log.linesWith("its free space cannot be given back now").isEmpty(); }, 20000));
    EXPECT_GT(QFileInfo(database->path()).size(), 8 * 1024 * 1024);
    database->setFaultForTesting({}, 0);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return QFileInfo(database->path()).size() < 1024 * 1024; }, 20000))
        << QFileInfo(database->path()).size();
    EXPECT_TRUE(committedGuids(database->path()).isEmpty());
}

// Writers that never pause for a second (a job every half second) still leave the file its
// moment: a drained file gives its space back under them.
TEST(QueueDatabase, ADrainedFileGivesItsSpaceBackUnderWritersThatNeverPause) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    ASSERT_TRUE(fillAndDrain(*database));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int written = 0;
    while (QFileInfo(database->path()).size() > 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(insertRow(*database, QString("w%1").arg(written++)));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_LT(QFileInfo(database->path()).size(), 1024 * 1024);
    EXPECT_EQ(committedGuids(database->path()).size(), written);
}

// A give-back the disk refused is tried again only while there is one to make: once the file can
// give nothing back (an older file, too full of live pages to be rewritten), the retrying thread
// stops waking up for it.
TEST(QueueDatabase, ARefusedGiveBackIsNotTriedForeverOnceNoneCanBeMade) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/older.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    // Made before the file could give pages back a slice at a time; mostly free pages, few live.
    for (const char* sql : {"PRAGMA journal_mode=WAL",
                            "CREATE TABLE requests(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, record BLOB NOT NULL)",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                            "INSERT INTO requests(guid, record) SELECT i, zeroblob(4000) FROM n",
                            "DELETE FROM requests", "PRAGMA wal_checkpoint(TRUNCATE)"})
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.05);
    database->setFaultForTesting("VACUUM", SQLITE_FULL);
    EXPECT_FALSE(database->giveSpaceBackForTesting());
    // The queue fills again: more live pages than a rewrite takes, still half of the file free.
    ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
        for (int i = 0; i < 2200; ++i) transaction.exec("INSERT INTO requests(guid, record) VALUES(?, ?)", {QString::number(i), QByteArray(4000, 'x')});
        return !transaction.failed();
    }));
    database->setFaultForTesting({}, 0);
    EXPECT_FALSE(database->giveSpaceBackForTesting());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // While a write holds the lock, no thread comes for it.
    int waiting = 0;
    ASSERT_TRUE(database->write([&](QueueDatabase::Transaction&) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (waiting == 0 && std::chrono::steady_clock::now() < until) {
            waiting = database->waitingForTesting();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }));
    EXPECT_EQ(waiting, 0);
}
