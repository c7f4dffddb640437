// Small stateless questions that the rest of the system asks of the file system, the operating
// system and its own bundle. Every operation works on its arguments alone and may be called from
// any thread. Failures are results (false, 0, "", nullopt); nothing here writes a log line.
//
// The operations are grouped by area, and each area has a source file of its own
// (UtilityFiles.cpp for files and folders, UtilityText.cpp for text search, hashes and document
// checks, beside this header; platform/UtilitySystem.cpp for the operating system, the bundle,
// users and processes, and platform/UtilityNetwork.cpp for the network checks, which answer from
// the machine's own services and so live with them in platform/).
#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <optional>

class OsRelease;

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

    // ---- Text search, hashes and document checks (UtilityText.cpp) ------------------------

    // "" when fileExists is false; otherwise the file's text in the encoding its byte-order mark
    // names, else UTF-8; nullopt when it is no regular file or does not decode.
    static std::optional<QString> getFilePathContents(const QString& path);
    // Bytes read as getFilePathContents reads a file's: the encoding a byte-order mark names, else
    // UTF-8, else ISO-8859-1 (in which every byte decodes).
    static QString textOfFileBytes(const QByteArray& bytes);
    // The pattern (a regular expression, without regard to case) matches somewhere in the
    // regular file's text, decoded as UTF-8, else as UTF-16 (big-endian unless a byte-order
    // mark says otherwise). False when the file cannot be read or the pattern does not compile.
    static bool fileContainsText(const QString& path, const QString& pattern);
    // For a folder: every item of its tree, at any depth, that the file lookup cache lets through
    // and that is not a folder, which contains the pattern; `recursive` does not limit the depth.
    // For a file: the file when it contains the pattern.
    static QStringList egrep(const QString& pattern, const QString& filePath, bool recursive);
    // The same search by explicit recursion: folders are entered while depth is below
    // recursionDepth, or always when recursionDepth is negative.
    static QStringList egrepFilePathRecursionDepthDepth(const QString& pattern, const QString& filePath,
                                                        qint32 recursionDepth, qint32 depth);
    // The MD5 of a regular file's bytes as 32 lowercase hexadecimal characters; "" when it cannot
    // be read.
    static QString computeFilePathMD5(const QString& path);
    // An element is a text equal to the text (searchArrayWithString: without regard to case).
    static bool findNSStringInArray(const QVariantList& array, const QString& text);
    static bool searchArrayWithString(const QVariantList& array, const QString& text);

    // Well-formed XML with a root element. No external entity or DTD is ever loaded, and an
    // entity may not expand beyond a bounded size. isValidXMLFile reads regular files only.
    static bool isValidXMLFile(const QString& path);
    static bool isValidXMLData(const QByteArray& data);

    // ---- Operating system, bundle, users and processes (UtilitySystem.cpp) ------------------

    // The ids of the processes that hold the item at the path open; empty when nothing exists
    // there. Without root rights only the caller's own processes can be seen.
    QSet<qint64> pidsAccessingPath(const QString& path) const;

    // The OS's pretty name and the kernel release: "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)".
    static QString getSystemVersion();
    // NAME, VERSION_CODENAME and VERSION_ID as three numbers: "Debian GNU/Linux bookworm 12.0.0".
    static QString getSystemFriendlyVersion();
    // The process's locale identifier ("en_US").
    static QString getLanguage();
    // The kernel's boot information (its command line); "" when it cannot be read.
    static QString getBootVolume();
    // The file-system type of "/"; nullopt when the mount table does not tell.
    static std::optional<QString> getFileSystemVersion();
    // Always an absent value.
    static QVariant getVolumeStats();
    // Always "x64".
    static QString getSystemArchitecture();
    // The time since boot (CLOCK_BOOTTIME) as formatTimeInterval gives it; "" when unreadable.
    static QString getSystemUpTime();
    // "<days>d HH:MM:SS", each part truncated: 93784.9 s gives "1d 02:03:04".
    static QString formatTimeInterval(double seconds);

    // The real user is listed among the members of the admin group "sudo" (membership through
    // the primary group alone does not count); false when the user or the real group is unknown.
    static bool currentUserIsAdmin();
    static bool isCurrentUserRoot();  // the effective user is root
    // The effective user's login name, or its full name (the first field of its GECOS entry).
    static QString getUserName(bool full);

    // The main bundle's values (the build's: short version a.b.c, bundle version a.b.c.d).
    static QString getAppName();
    static QString getBundleID();
    static QString getAppVersion();
    static QString getRawAppVersion();
    static QString getProductVersion();
    // The text of a key in the main bundle's localized texts; the key itself, as there are none.
    static QString localizedString(const QString& key);

    // Opening items for a user has no place in a root daemon: they do nothing.
    static void openFilePath(const QString& path);
    static void openURL(const QUrl& url);

    // Writes "logCharacterSet: <characters>" to the system log, then the set's members in code
    // order from 0 to 65534, twenty to a line.
    static void logCharacterSet(const QString& characters);

    // Pure text builders behind the operations above.
    // "<PRETTY_NAME> (<kernel release>)"; without a pretty name the version's three numbers
    // ("x.x.x" without a version) in its place.
    static QString systemVersionText(const OsRelease& release, const QString& kernelRelease);
    static QString systemFriendlyVersionText(const OsRelease& release);
    // From the short version S and the bundle version B: "" when either is missing; B when it
    // holds a "."; else "<S>b<B>".
    static QString appVersionText(const std::optional<QString>& shortVersion,
                                  const std::optional<QString>& bundleVersion);
    // B when it holds a "."; else S.
    static std::optional<QString> rawAppVersionText(const std::optional<QString>& shortVersion,
                                                    const std::optional<QString>& bundleVersion);
    // B when it holds a "."; else "<S>.<B>" (a missing one written "(null)").
    static QString productVersionText(const std::optional<QString>& shortVersion,
                                      const std::optional<QString>& bundleVersion);

    // ---- Network checks (UtilityNetwork.cpp) -----------------------------------------------
    // They block the calling thread and run only on worker threads: on the main thread they
    // answer false (or leave the result empty) at once, without a request. Only http and https
    // URLs are fetched. Any completed HTTP response counts as an answer, whatever its status.

    // A request to the build's public endpoint answers within the time-out.
    static bool hasNetworkConnection(int timeoutMs = 5000);
    // The kernel has a route towards the build's public host.
    static bool isNetworkAvailable();
    // A request to the URL answers within the time-out.
    static bool canConnectToURL(const QString& url, int timeoutMs = 10000);
    // Fetches the URL; when an answer came and `results` is given, puts its body there decoded as
    // UTF-8. True when that text is not empty.
    static bool getURLPageContent(const QString& url, QString* results, int timeoutMs = 10000);
};
