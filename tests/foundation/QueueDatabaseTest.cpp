#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>

#include "foundation/QueueDatabase.h"
#include "support/CommittedRows.h"

namespace {

using TestSupport::committedGuids;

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
