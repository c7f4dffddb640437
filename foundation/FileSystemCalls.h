// Thin wrappers over the POSIX file calls that the file helpers share: paths go in and out as
// QString (the file system's bytes through QFile::encodeName/decodeName), failures are nullopt.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <sys/stat.h>

namespace FileSystemCalls {

// The status of the item itself (a link's own status).
std::optional<struct stat> itemStatus(const QString& path);
// The status of what the path leads to (links followed).
std::optional<struct stat> targetStatus(const QString& path);

// The names in a folder without "." and "..", sorted by their bytes, so that every machine lists
// a folder in the same order; nullopt when the folder cannot be read.
std::optional<QList<QByteArray>> sortedEntryNames(const QString& folder);

// The folder's path joined with an entry's name: "/a/" and "/a" both give "/a/name", "/" gives
// "/name".
QString joinPath(const QString& folder, const QByteArray& name);

}  // namespace FileSystemCalls
