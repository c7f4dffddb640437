/*
 * Turns marks left on disk into crash counts. Calls into a plugin are counted as they nest, so its
 * mark is written at the first call in and emptied at the last call out. The entry points of the
 * guard first run a one-time review, which has to see the marks folder before this process writes
 * into it. The counts then live in memory and are saved after a change. The methods ending in
 * "Locked" expect mutex_ to be held; it is not recursive, so they must not call the public
 * methods.
 */
#include "plugins/PluginCrashGuard.h"

#include <QUuid>
#include <QVariantMap>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "plugins/PluginModule.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kMarksFolderName = QStringLiteral("PluginCalls");
const QString kCountsFileName = QStringLiteral("pluginCrashes.dat");
// A mark holds a token; anything longer is not one of ours.
constexpr qsizetype kMarkCap = 64;

const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSDictionary"), QStringLiteral("NSString"),
                                          QStringLiteral("NSNumber")};
    return classes;
}

// Gives an empty mark when the file cannot be opened or read, which the review takes for a call
// that returned. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO at this path from blocking
// the start.
QByteArray readMark(const QString& path) {
    const FileSystemCalls::Descriptor fd(::open(PathCodec::encode(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return QByteArray();
    QByteArray bytes(kMarkCap, Qt::Uninitialized);
    const ssize_t got = ::read(fd.get(), bytes.data(), size_t(bytes.size()));
    return got > 0 ? bytes.left(got) : QByteArray();
}

}  // namespace

// A fresh UUID of 36 characters, within the 64 bytes that readMark takes. A process id would not
// do, since the system reuses them.
PluginCrashGuard::PluginCrashGuard() : token_(QUuid::createUuid().toByteArray(QUuid::WithoutBraces)) {}

// Closes the descriptors but leaves the files in the folder for the next review.
PluginCrashGuard::~PluginCrashGuard() {
    for (const int fd : std::as_const(markFiles_)) ::close(fd);
}

// The source gives up its guard, so that one enter is matched by exactly one leave.
PluginCrashGuard::Call::Call(Call&& other) noexcept : guard_(other.guard_), name_(std::move(other.name_)) {
    other.guard_ = nullptr;
}

PluginCrashGuard::Call::~Call() {
    if (guard_) guard_->leave(name_);
}

PluginCrashGuard::Call PluginCrashGuard::enter(const QString& name) {
    if (!PluginModule::isPlainPluginName(name)) return Call();
    std::lock_guard lock(mutex_);
    // Must come before the mark file is opened: O_TRUNC would wipe the mark that an earlier
    // process left for this same plugin.
    reviewLocked();
    // Two overlapping calls take the count 0, 1, 2; the mark is written just at the step from 0.
    if (callsInProgress_[name]++ == 0) {
        // The plugin's mark file is made at its first call and kept open; a call writes the token
        // into it and its end empties it, which touches no folder.
        int fd = markFiles_.value(name, -1);
        if (fd < 0) {
            const QString path = marksFolder_ + QLatin1Char('/') + name;
            fd = ::open(PathCodec::encode(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) markFiles_.insert(name, fd);
        }
        // pwrite at offset 0 does not depend on the descriptor's position, so the kept file can be
        // reused for call after call. A failure is logged and the call goes ahead unmarked.
        if (fd < 0 || ::pwrite(fd, token_.constData(), size_t(token_.size()), 0) != token_.size())
            logger().error(QStringLiteral("PluginManager: The call into %1 could not be marked: %2"), name,
                           QString::fromLocal8Bit(strerror(errno)));
    }
    return Call(this, name);
}

void PluginCrashGuard::leave(const QString& name) {
    std::lock_guard lock(mutex_);
    const auto it = callsInProgress_.find(name);
    // With two calls in progress the first to end leaves the count at 1 and the mark in place; the
    // second empties it.
    if (it == callsInProgress_.end() || --it.value() > 0) return;
    callsInProgress_.erase(it);
    const int fd = markFiles_.value(name, -1);
    if (fd >= 0 && ::ftruncate(fd, 0) != 0)
        logger().error(QStringLiteral("PluginManager: The mark of the call into %1 could not be cleared: %2"), name,
                       QString::fromLocal8Bit(strerror(errno)));
}

// Reads the bundle on disk at this moment, not the loaded module.
QString PluginCrashGuard::installedVersion(const QString& name) {
    return PluginModule::getPluginPalomirVersionForFilePath(PluginModule::getFilePathForPluginName(name));
}

void PluginCrashGuard::reviewLocked() {
    if (reviewed_) return;
    // Set before the work, so that a failed step does not make the review run again after this
    // process has written marks.
    reviewed_ = true;
    marksFolder_ = StateFile::dataFilePath(kMarksFolderName);
    FileSystemCalls::makePath(marksFolder_, 0700);

    const StateFile::Contents contents = StateFile::readPlain(StateFile::dataFilePath(kCountsFileName), allowedClasses());
    const QVariantMap stored = contents.ok() ? contents.root.toMap() : QVariantMap();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        const Count count{int(ValueReading::integerValue(entry.value(QStringLiteral("crashes")))),
                          entry.value(QStringLiteral("version")).toString()};
        // Entries with an unusable name or a count of 0 or less are not taken over.
        if (PluginModule::isPlainPluginName(it.key()) && count.crashes > 0) counts_.insert(it.key(), count);
    }

    // The marks another process left: the calls it never returned from.
    QStringList crashed;
    for (const QByteArray& entry : FileSystemCalls::sortedEntryNames(marksFolder_).value_or(QList<QByteArray>())) {
        const QString path = FileSystemCalls::joinPath(marksFolder_, entry);
        const QString name = PathCodec::decode(entry);
        const QByteArray mark = readMark(path);
        // A mark with this guard's own token stays; the others are removed once read, so that a
        // crash is not counted again at the next start.
        if (mark == token_) continue;
        ::unlink(PathCodec::encode(path).constData());
        // An empty mark is a call that returned.
        if (!mark.isEmpty() && PluginModule::isPlainPluginName(name)) crashed.append(name);
    }

    bool changed = false;
    // In a row: a plugin the last run ended in gains one; one it did not starts again from none,
    // unless it is set aside already.
    for (auto it = counts_.begin(); it != counts_.end();) {
        // With a limit of 2, a plugin at 1 that did not crash is forgotten, while one at 2 stays
        // set aside.
        if (!crashed.contains(it.key()) && it.value().crashes < kCrashesToSetAside) {
            it = counts_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    for (const QString& name : std::as_const(crashed)) {
        const QString version = installedVersion(name);
        Count& count = counts_[name];
        // Crashes add up for one version only: a count of 1 for version A and a crash in version B
        // give 1 for B, not 2.
        if (count.version != version) count = Count{0, version};
        ++count.crashes;
        changed = true;
        logger().error(QStringLiteral("PluginManager: The daemon ended inside the plugin %1 (version %2): crash %3 in a row."),
                       name, version, count.crashes);
    }
    if (changed) saveLocked();
}

void PluginCrashGuard::saveLocked() {
    const QString path = StateFile::dataFilePath(kCountsFileName);
    // No counts means no file, rather than a file with an empty table.
    if (counts_.isEmpty()) {
        StateFile::remove(path);
        return;
    }
    QVariantMap stored;
    for (auto it = counts_.cbegin(); it != counts_.cend(); ++it)
        stored.insert(it.key(), QVariantMap{{QStringLiteral("crashes"), qint64(it.value().crashes)},
                                            {QStringLiteral("version"), it.value().version}});
    QString reason;
    if (!StateFile::writePlain(path, stored, &reason))
        logger().error(QStringLiteral("PluginManager: The plugins' crash counts could not be saved: %1"), reason);
}

bool PluginCrashGuard::isSetAside(const QString& name) {
    std::lock_guard lock(mutex_);
    reviewLocked();
    const auto it = counts_.find(name);
    if (it == counts_.end()) return false;
    // Asking can change the state: a bundle replaced since the count was made loses its count here
    // and on disk.
    if (it.value().version != installedVersion(name)) {
        // Another version took its place: it starts with a clean slate.
        counts_.erase(it);
        saveLocked();
        return false;
    }
    return it.value().crashes >= kCrashesToSetAside;
}

int PluginCrashGuard::crashCount(const QString& name) {
    std::lock_guard lock(mutex_);
    reviewLocked();
    // An unknown plugin gives 0. The version is not compared here, as it is in isSetAside.
    return counts_.value(name).crashes;
}

QList<PluginCrashGuard::SetAside> PluginCrashGuard::setAsidePlugins() {
    std::lock_guard lock(mutex_);
    reviewLocked();
    QList<SetAside> plugins;
    // counts_ is a QMap, so walking it gives the name order. The version is the one the crashes
    // were counted against.
    for (auto it = counts_.cbegin(); it != counts_.cend(); ++it)
        if (it.value().crashes >= kCrashesToSetAside) plugins.append({it.key(), it.value().version});
    return plugins;
}

void PluginCrashGuard::keepOnly(const QStringList& names) {
    std::lock_guard lock(mutex_);
    reviewLocked();
    bool changed = false;
    for (auto it = counts_.begin(); it != counts_.end();) {
        // An empty list drops the counts of all plugins.
        if (names.contains(it.key())) {
            ++it;
        } else {
            it = counts_.erase(it);
            changed = true;
        }
    }
    if (changed) saveLocked();
}
