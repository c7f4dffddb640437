#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <sqlite3.h>

#include "foundation/QueueDatabase.h"
#include "foundation/WriteTurns.h"

namespace {

bool insertRow(QueueDatabase& database, const QString& guid, const QByteArray& record = "r") {
    return database.write([&](QueueDatabase::Transaction& transaction) {
        return bool(transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {guid, record}));
    });
}

// The guids as another connection sees them: what has been committed.
QStringList committedGuids(const QString& path) {
    QStringList guids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT guid FROM requests ORDER BY id", -1, &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            guids.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return guids;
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

// A thread that holds the database across joined writes commits them before it waits for a store's
// write turn: the writer holding the earlier turn, which waits for the database, can go on.
TEST(QueueDatabase, AJointNeverHoldsUpTheWriterOfAnEarlierTurn) {
    QTemporaryDir folder;
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(folder.path());
    ASSERT_TRUE(database->isOpen());
    WriteTurns turns;
    QueueDatabase::Joint joint(database);
    ASSERT_TRUE(insertRow(*database, "joined"));

    std::promise<void> taken;
    auto worker = std::async(std::launch::async, [&] {
        WriteTurns::Turn earlier = turns.take();
        earlier.begin();
        taken.set_value();
        // Waits for the database, which the joint holds.
        return insertRow(*database, "earlier turn");
    });
    taken.get_future().wait();
    auto mine = std::async(std::launch::deferred, [&] {
        WriteTurns::Turn later = turns.take();
        later.begin();
        return insertRow(*database, "later turn");
    });
    // Run on this thread, which holds the joint; the worker ends with its turn.
    ASSERT_TRUE(mine.get());
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(worker.get());
    joint.end();
    EXPECT_EQ(committedGuids(database->path()), QStringList({"joined", "earlier turn", "later turn"}));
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
