/*
 * Reads request rows and raw pages of a SQLite database file, and damages chosen pages so that
 * tests can see how readers cope. The row and leaf queries open their own read-only connection,
 * while the page functions bypass SQLite and work on the file with offsets that assume 4096-byte
 * pages. Page numbers from leafPagesOf can be passed straight to readPage, writePage and
 * damagePage.
 */
#include "support/CommittedRows.h"

#include <QFile>
#include <sqlite3.h>

namespace TestSupport {

namespace {

QStringList rowsOf(const QString& path, bool withIds) {
    QStringList rows;
    sqlite3* db = nullptr;
    // A read-only open never creates a missing database, so a wrong path gives an empty list and
    // leaves no file behind.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, guid FROM requests ORDER BY id", -1, &statement, nullptr);
        // The statement stays null when the prepare fails, for example without a requests table,
        // and the result is then empty. A step error part way ends the loop and keeps the rows
        // read so far.
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            const QString guid = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
            rows.append(withIds ? QString("%1:%2").arg(sqlite3_column_int64(statement, 0)).arg(guid) : guid);
        }
        // Finalizing comes first, since sqlite3_close refuses to close a connection that still has
        // statements.
        sqlite3_finalize(statement);
    }
    // Closed outside the if because a failed open usually still hands back a handle to release.
    sqlite3_close(db);
    return rows;
}

}  // namespace

QStringList committedGuids(const QString& path) { return rowsOf(path, false); }

QStringList committedRows(const QString& path) { return rowsOf(path, true); }

bool damageMiddlePage(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) return false;
    // Integer division rounds down to a page boundary: 40960 bytes are 10 pages, so the write
    // starts at 5 * 4096 = 20480, the sixth page.
    return file.seek((file.size() / 4096 / 2) * 4096) && file.write(QByteArray(4096, char(0xA5))) == 4096;
}

bool damageWithAStaleLeaf(const QString& path) {
    QList<qint64> leaves;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        // Ordering by path gives the leaves in key order, which can differ from their order in the
        // file.
        sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'requests' AND pagetype = 'leaf' ORDER BY path", -1,
                           &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) leaves.append(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    // With four leaves, index 2 gets the stale copy and index 3 the garbage, which leaves index 1
    // intact between the first leaf and its copy.
    if (leaves.size() < 4) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) return false;
    // Pages count from 1, so page 3 starts at byte 8192.
    const auto offset = [](qint64 page) { return (page - 1) * 4096; };
    const qint64 middle = leaves.at(leaves.size() / 2);
    if (!file.seek(offset(leaves.first()))) return false;
    const QByteArray stale = file.read(4096);
    return stale.size() == 4096 && file.seek(offset(middle)) && file.write(stale) == 4096 &&
           file.seek(offset(leaves.at(leaves.size() / 2 + 1))) && file.write(QByteArray(4096, char(0xA5))) == 4096;
}

QList<qint64> leafPagesOf(const QString& path, const QString& table) {
    QList<qint64> leaves;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY path", -1, &statement, nullptr);
        const QByteArray name = table.toUtf8();
        sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) leaves.append(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return leaves;
}

QByteArray readPage(const QString& path, qint64 page) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek((page - 1) * 4096)) return {};
    return file.read(4096);
}

bool writePage(const QString& path, qint64 page, const QByteArray& bytes) {
    QFile file(path);
    // The size is checked before the file is opened, so bytes of the wrong length leave it
    // untouched.
    return bytes.size() == 4096 && file.open(QIODevice::ReadWrite) && file.seek((page - 1) * 4096) && file.write(bytes) == 4096;
}

bool damagePage(const QString& path, qint64 page) { return writePage(path, page, QByteArray(4096, char(0xA5))); }

// Looks up each id by a separate search, so a damaged leaf costs only the ids that lead to it,
// where a scan would stop at the first error.
QStringList rowsThatReadById(const QString& path, qint64 largest, qint64* unreadable) {
    QStringList rows;
    if (unreadable) *unreadable = 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT guid FROM requests WHERE id = ?", -1, &statement, nullptr);
        for (qint64 id = 1; statement && id <= largest; ++id) {
            // A statement that has been stepped must be reset before it takes a new binding, also
            // after a failed step.
            sqlite3_reset(statement);
            sqlite3_bind_int64(statement, 1, id);
            const int code = sqlite3_step(statement);
            // SQLITE_DONE means that no row has this id: it is neither listed nor counted as
            // unreadable.
            if (code == SQLITE_ROW)
                rows.append(QString("%1:%2").arg(id).arg(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)))));
            else if (code != SQLITE_DONE && unreadable)
                ++*unreadable;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

}  // namespace TestSupport
