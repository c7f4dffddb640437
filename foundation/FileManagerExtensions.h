// Folder listings that leave symbolic links out, modification date and size queries that work for
// files and folders alike, and keeping the tail of a file in place.
//
// Every listing takes a folder path (a leading "~" is expanded) and gives full paths, each the
// folder's path joined with the entry's relative path. Hidden entries are included. Each folder's
// entries come sorted by the bytes of their names and deep listings are in pre-order, so that a
// listing (and a hash made from one) is the same on every machine. A folder that cannot be read
// gives an empty list. A deep listing enters subfolders but no folder reached through a link.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <optional>

namespace FileManagerExtensions {

// Every entry, file or folder, except symbolic links (broken ones included); without descent, or
// at every depth when recursive is true.
QStringList enumerateFilesAtPath(const QString& path, bool recursive);

// The same choice of depth. An entry that is not a link: a folder only when includeFolders is
// true, anything else always. A link: only when it leads to a folder and includeFolders is true.
QStringList enumerateFilesAtPathRecursiveIncludeFolders(const QString& path, bool recursive,
                                                        bool includeFolders);

// Every file of the folder and of its subfolders down to maxDepth (negative: no limit), folders
// themselves not listed. A folder entry, links followed, is entered with depth + 1 while depth is
// below maxDepth; a folder that is already on the current descent path (a link cycle) is not
// entered again. Any other entry is listed unless it is a symbolic link.
QStringList enumerateFilesAtPathRecursionDepthDepth(const QString& path, int32_t maxDepth,
                                                    int32_t depth);

// Every entry that leads to a folder (links to folders included); without descent or at every
// depth.
QStringList enumerateFoldersAtPath(const QString& path, bool recursive);

// The item's modification date (of a link itself), in UTC; nullopt when nothing exists at the
// path (links followed) or its status cannot be read.
std::optional<QDateTime> fileModifiedDate(const QString& path);

// For a folder (links followed) the folderSize of its tree; for any other existing item its own
// size (a link's own size); nullopt when nothing exists at the path.
std::optional<quint64> fileSize(const QString& path);

// The bytes of a file; for a folder the sum over its entries at every depth (hidden ones
// included), where a link counts its own size and a folder's own size is not counted. A link
// given as the path itself is followed. 0 when the status cannot be read.
quint64 folderSize(const QString& path);

// The extended attributes of the item (ExtendedFileAttributes::getAllValuesOnFile); nullopt when
// nothing exists at the path.
std::optional<QVariantMap> extendedAttributesOfItemAtPath(const QString& path);

// Keeps the last `size` bytes of a regular file: they are moved to the front in chunks and the
// file is cut in place (the same file, never a copy beside it). Bytes appended while they move
// are kept behind them. False, with the file untouched,
// when nothing exists at the path, it is not a regular file, or it is no longer than `size`;
// false also when a read or write fails.
bool truncateFileToEnd(const QString& path, qint64 size);

}  // namespace FileManagerExtensions
