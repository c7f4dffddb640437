// What another connection sees in a queues' database: the rows that have been committed.
#pragma once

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

}  // namespace TestSupport
