#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <future>
#include <sqlite3.h>
#include <thread>

#include "foundation/QueueDatabase.h"
#include "support/CommittedRows.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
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
    EXPECT_GE(opened.load(), 1);
}

// A file whose pages are mostly free gives them back: a new one a slice at a time at an idle
// moment; one made before that was possible is rewritten once.
TEST(QueueDatabase, AFileOfMostlyFreePagesGivesItsSpaceBack) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
        for (int i = 0; i < 2000; ++i) transaction.exec("INSERT INTO requests(guid, record) VALUES(?, ?)", {QString::number(i), QByteArray(8192, 'x')});
        return !transaction.failed();
    }));
    ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) { return transaction.exec("DELETE FROM requests"); }));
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
