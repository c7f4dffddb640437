// Small stateless questions that the rest of the system asks of the file system, the operating
// system and its own bundle. Every operation works on its arguments alone and may be called from
// any thread. Failures are results (false, 0, "", nullopt); nothing here writes a log line.
//
// The operations are grouped by area, and each area has a source file of its own
// (UtilityFiles.cpp for files and folders).
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

class Utility {
public:
    // ---- Files and folders (UtilityFiles.cpp) ------------------------------------------------

    // An item exists at the path; a link counts by what it points to (a broken link: false).
    static bool fileExists(const QString& path);
    // fileExists for the URL's local path; any other URL is tested by its text.
    static bool fileURLExists(const QUrl& url);
    // A folder exists at the path, links followed.
    static bool folderExists(const QString& path);
    // An item that is not a folder exists at the path, links followed.
    static bool isFile(const QString& path);
    // The path is not a folder, or its listing without descent (links left out) is empty.
    static bool folderIsEmpty(const QString& path);
    // The item exists and is a link itself, or the path leads through a link: it differs from
    // the same path with every link resolved.
    static bool isSymbolicLink(const QString& path);
    // The item (links followed) is a named pipe / a socket; false when its status cannot be read.
    static bool isFIFOFile(const QString& path);
    static bool isSocketFile(const QString& path);
    // Always false: Linux has no alias files.
    static bool isFileAlias(const QString& path);
    // The text holds one of \ ? % * | " < >.
    static bool filePathContainsInvalidCharacters(const QString& text);
    // The text begins with "http://", "https://" or "www.".
    static bool isURL(const QString& text);
    // The path is a regular file whose bytes parse as JSON.
    static bool isValidJSONFile(const QString& path);

    // The item's own size in bytes (a link's own size); 0 when fileExists is false.
    static qint64 fileSize(const QString& path);
    // The item's permission bits plus 0x8000 (whatever its kind); 0 when its status cannot be read.
    static quint32 filePermissions(const QString& path);
    // Sets the permission bits (the low 12 bits of the value) of the item itself; a link is not
    // followed and gives false.
    static bool setFilePermissions(const QString& path, quint32 permissions);
    // The item (a regular file or a folder, never through a link) carries the immutable flag.
    static bool isFileLocked(const QString& path);
    // Clears the immutable flag when it is set; failures are ignored.
    static void unlockFile(const QString& path);
    // Clears the parent folder's immutable flag when it carries one, otherwise the item's; true
    // when the flag is clear afterwards.
    static bool setFileMutability(const QString& path);
    // The file URLs directly inside the folder, hidden items and folders left out, in name order;
    // an entry whose status cannot be read ends the listing.
    static QList<QUrl> getFilesFoldersToUnlock(const QString& folderPath);

    // Creates the folder and its missing parents with default attributes; failures are ignored.
    static void ensureFolderPathExists(const QString& path);
    // Copies the item, a folder with its whole tree, to a destination that must not exist yet.
    // Links are copied as links, never followed; modes, owners (when allowed) and times are kept.
    // nullopt on success, otherwise the error's text.
    static std::optional<QString> copyDirectory(const QString& source, const QString& destination);
    // For a path that begins with the folder's text: the folder when the path's parent is the
    // folder, else the path's ancestor directly inside the folder; nullopt otherwise, and when the
    // walk up reaches the top without meeting the folder.
    static std::optional<QString> getNextFolderLevelPath(const QString& path, const QString& folder);
    // The path of the first folder, from the path upwards, whose path ends in ".app"; nullopt
    // when there is none.
    static std::optional<QString> findAppBundleFromPath(const QString& path);
};
