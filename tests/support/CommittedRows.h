// What another connection sees in a queues' database: the rows that have been committed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace TestSupport {

// The guids of the request rows committed in the database at `path`, oldest first; and the same
// rows as "<id>:<guid>".
QStringList committedGuids(const QString& path);
QStringList committedRows(const QString& path);
// Writes one page (4 KiB) of garbage over the middle of the file.
bool damageMiddlePage(const QString& path);
// Damage that leads a scan of the requests back to earlier rows: the middle leaf page of the table
// is overwritten by a copy of its first leaf (a stale page, as a misdirected write leaves), and the
// leaf after it by garbage. False when the table has fewer than four leaves.
bool damageWithAStaleLeaf(const QString& path);

// The leaf pages of a table, in the order of its rows (numbered from 1, 4 KiB each).
QList<qint64> leafPagesOf(const QString& path, const QString& table = QStringLiteral("requests"));
// One page of the file, and one written over.
QByteArray readPage(const QString& path, qint64 page);
bool writePage(const QString& path, qint64 page, const QByteArray& bytes);
// Garbage over one page.
bool damagePage(const QString& path, qint64 page);
// The request rows of ids 1 to `largest` that read when each is looked up by its id, as
// "<id>:<guid>", in order; the ids whose lookup fails are counted in `unreadable`.
QStringList rowsThatReadById(const QString& path, qint64 largest, qint64* unreadable = nullptr);

}  // namespace TestSupport
