#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <sqlite3.h>

#include "foundation/QueueDatabase.h"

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
