// What another connection sees in a queues' database: the rows that have been committed.
#pragma once

#include <QString>
#include <QStringList>

namespace TestSupport {

// The guids of the request rows committed in the database at `path`, oldest first.
QStringList committedGuids(const QString& path);

}  // namespace TestSupport
