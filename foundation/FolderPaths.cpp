/*
 * Builds the paths of system, user and agent folders by putting fixed absolute paths under one
 * root folder. The root is worked out once, kept behind a mutex and read again for each path, so
 * replacing it changes the paths built afterwards. Folder codes go through systemPath or
 * homeFolder, except the temporary folder, which comes straight from Qt. The questions about
 * users' homes list the users' folder anew on each call, so they follow accounts that come and go.
 */
#include "foundation/FolderPaths.h"
#include "foundation/UserDatabase.h"

#include <QDateTime>
#include <QDir>
#include <cmath>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"

namespace {

const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");
const QString kUsersFolder = QStringLiteral("/home");

// Allocated once and not deleted, like the root text below, so both can still be used while static
// objects are being destroyed at exit.
std::mutex& rootMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

QString& rootStorage() {
    static auto* root = new QString;
    return *root;
}

// A relative path is taken from the current folder. When realpath fails, for instance because the
// folder does not exist yet, the cleaned absolute path is used instead. Only "/" itself ends with
// a slash, which systemPath relies on when it appends.
QString canonicalRoot(const QString& requested) {
    if (requested.isEmpty()) return QStringLiteral("/");
    const QString absolute = QDir::cleanPath(QDir(requested).absolutePath());
    return FileSystemCalls::canonicalPath(absolute).value_or(absolute);
}

}  // namespace

QString FolderPaths::rootFolder() {
    std::lock_guard lock(rootMutex());
    QString& root = rootStorage();
    // An empty text means "not worked out yet". canonicalRoot gives at least "/", so the
    // environment is read only once.
    if (root.isEmpty()) root = canonicalRoot(PathCodec::decode(qgetenv("KELVORA_ROOT")));
    return root;
}

// An empty argument sets "/"; it does not bring the environment variable back.
void FolderPaths::setRootFolderForTesting(const QString& root) {
    std::lock_guard lock(rootMutex());
    rootStorage() = canonicalRoot(root);
}

// With the root "/r", both "/var/log" and "var/log" give "/r/var/log". With the root "/" the path
// comes back unchanged, which avoids "//var/log". A result must not be passed in again: "/r/var"
// would become "/r/r/var".
QString FolderPaths::systemPath(const QString& absolutePath) {
    const QString root = rootFolder();
    if (root == QLatin1String("/")) return absolutePath;
    if (absolutePath.isEmpty()) return root;
    if (absolutePath.startsWith(QLatin1Char('/'))) return root + absolutePath;
    return root + QLatin1Char('/') + absolutePath;
}

QString FolderPaths::homeFolder() {
    QString home;
    QByteArray buffer;
    struct passwd entry {};
    // The effective uid decides, so a process that runs as root gets root's home. Qt's home path
    // steps in when there is no entry or its folder is empty, and it is put under the root as
    // well.
    if (UserDatabase::userEntry(geteuid(), entry, buffer) && entry.pw_dir && *entry.pw_dir) {
        home = PathCodec::decode(entry.pw_dir);
    } else {
        home = QDir::homePath();
    }
    return systemPath(QDir::cleanPath(home));
}

QString FolderPaths::getSystemFolderPath(int32_t type) {
    const QString install = systemPath(kInstallFolder);
    switch (type) {
    case SystemFolderTypeUserTrash:
        return homeFolder() + QStringLiteral("/.local/share/Trash/files");
    case SystemFolderTypeTrash: {
        // The freedesktop Trash; "~/.Trash" only when no home folder is known.
        const QString home = homeFolder();
        return home.isEmpty() ? QDir::homePath() + QStringLiteral("/.Trash")
                              : home + QStringLiteral("/.local/share/Trash/files");
    }
    case SystemFolderTypeLocalLibrary:
        return systemPath(QStringLiteral("/Library"));
    case SystemFolderTypeUserLibrary:
        // homeFolder has already applied the root, so only the suffix is added here and in the
        // other user folders.
        return homeFolder() + QStringLiteral("/Library");
    case SystemFolderTypeUserDocuments:
        return homeFolder() + QStringLiteral("/Documents");
    case SystemFolderTypeTemporary: {
        // Not passed through systemPath: a test root does not move the temporary folder.
        QString temp = QDir::cleanPath(QDir::tempPath());
        return temp;
    }
    case SystemFolderTypeAgent:
        return install;
    case SystemFolderTypeAgentData:
        return install + QStringLiteral("/Data");
    case SystemFolderTypeAgentPlugIns:
        return install + QStringLiteral("/PlugIns");
    case SystemFolderTypeAgentLogs:
        return install + QStringLiteral("/Logs");
    case SystemFolderTypeAgentSettings:
        return install + QStringLiteral("/Settings");
    case SystemFolderTypeAgentQuarantine:
        return install + QStringLiteral("/Quarantine");
    case SystemFolderTypeAgentDiagnostics:
        return install + QStringLiteral("/Diagnostics");
    case SystemFolderTypeAgentTemp:
        return install + QStringLiteral("/Temp");
    case SystemFolderTypeUserAgentLogs:
        return homeFolder() +
               QStringLiteral("/Library/Application Support/Quelvane/Quelvane User Agent/Logs");
    default:
        return QString();
    }
}

QString FolderPaths::getTempFileName() { return getTempFileName(QStringLiteral("dat")); }

// One day after the reference moment, the extension "dat" gives "86400000.dat". Both texts go into
// a single arg call, so a "%1" inside the extension is not taken for a placeholder.
QString FolderPaths::getTempFileName(const QString& extension) {
    static const qint64 referenceMs =
        QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 ms = QDateTime::currentMSecsSinceEpoch() - referenceMs;
    return QStringLiteral("%1.%2").arg(QString::number(ms), extension);
}

QStringList FolderPaths::getUserFolderPaths() {
    // The home folders: the entries of the users' folder in name order, links left out.
    const QString users = systemPath(kUsersFolder);
    // A file system mounted as the users' folder can have this entry at its top, and it is
    // nobody's home.
    const QString lostAndFound = users + QStringLiteral("/lost+found");
    QStringList result;
    // The status is the entry's own, which is what lets S_ISLNK see a link. The result is not
    // looked at: an unreadable folder simply gives an empty list.
    FileSystemCalls::forEachEntry(users, [&](const QString& entry, const struct stat& st) {
        if (!S_ISLNK(st.st_mode) && entry != lostAndFound) result.append(entry);
    });
    return result;
}

// The paths are only put together; nothing checks that the folders exist.
QStringList FolderPaths::getUserLibraryFolderPaths() {
    QStringList result;
    for (const QString& home : getUserFolderPaths()) result.append(home + QStringLiteral("/Library"));
    return result;
}

bool FolderPaths::isInUserFolder(const QString& path) {
    for (const QString& home : getUserFolderPaths()) {
        if (path.startsWith(home)) return true;
    }
    return false;
}

QString FolderPaths::getUserFolderFromPath(const QString& path) {
    QString found;
    for (const QString& home : getUserFolderPaths()) {
        // The loop goes on after a match because a later one fits better. With the homes "/home/u"
        // and "/home/u2", the path "/home/u2/x" starts with both, and the longer name sorts later
        // and wins. No match gives an empty text.
        if (path.startsWith(home)) found = home;
    }
    return found;
}

void FolderPaths::debugFolderPaths() {}
