// Utility: the operating system, the main bundle, users and processes.
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/BundleExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/LogFormat.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserDatabase.h"
#include "foundation/Utility.h"
#include "platform/Bundle.h"
#include "platform/MountTable.h"
#include "platform/OsRelease.h"
#include "platform/SystemProbe.h"

namespace {

// The group whose members may administer the machine.
constexpr char kAdminGroup[] = "sudo";

using UserDatabase::groupEntry;
using UserDatabase::userEntry;

QString kernelRelease(const SystemProbe& probe) {
    return probe.readText(QStringLiteral("/proc/sys/kernel/osrelease")).value_or(QString());
}

QString threeNumbers(const std::array<qint64, 3>& numbers) {
    return QStringLiteral("%1.%2.%3").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]);
}

// False for a missing version too, so a true answer also means that the optional may be
// dereferenced.
bool hasDot(const std::optional<QString>& text) { return text && text->contains(QLatin1Char('.')); }

std::optional<QString> mainShortVersion() { return Bundle::mainBundle().shortVersionString(); }
std::optional<QString> mainBundleVersion() { return BundleExtensions::bundleVersion(Bundle::mainBundle()); }

}  // namespace

// ---- processes ----------------------------------------------------------------------------------

QSet<qint64> Utility::pidsAccessingPath(const QString& path) const {
    // Finds the processes that hold the item open by going through the descriptor links under
    // /proc. Only open descriptors count: a process that merely has the item mapped or as its
    // working folder is not found. The set is a snapshot, as processes come and go during the
    // walk.
    QSet<qint64> pids;
    const auto target = FileSystemCalls::targetStatus(path);
    if (!target) return pids;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : processes) {
        bool numeric = false;
        const qint64 pid = name.toLongLong(&numeric);
        // /proc also has folders that are not processes, such as "sys"; only names that are
        // numbers are pids.
        if (!numeric) continue;
        const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(name);
        const auto descriptors = FileSystemCalls::sortedEntryNames(fdFolder);
        if (!descriptors) continue;  // gone, or another user's process
        for (const QByteArray& fd : *descriptors) {
            // The descriptor's link leads to the open item itself, whatever its path is now.
            const auto open = FileSystemCalls::targetStatus(FileSystemCalls::joinPath(fdFolder, fd));
            // Device and inode together identify an item, so a file opened through another hard
            // link or renamed since still matches. The inode alone would not do, because two file
            // systems can use the same number.
            if (open && open->st_dev == target->st_dev && open->st_ino == target->st_ino) {
                pids.insert(pid);
                break;
            }
        }
    }
    return pids;
}

// ---- operating system ---------------------------------------------------------------------------

QString Utility::systemVersionText(const OsRelease& release, const QString& kernelRelease) {
    // The pretty name comes first, then the three numbers, then the fixed "x.x.x". With no pretty
    // name, the numbers 12, 4, 0 and the kernel release "6.1.0" give "12.4.0 (6.1.0)".
    const std::optional<QString> pretty = release.prettyName();
    const std::optional<std::array<qint64, 3>> numbers = release.versionNumbers();
    const QString name = pretty && !pretty->isEmpty() ? *pretty
                         : numbers                     ? threeNumbers(*numbers)
                                                       : QStringLiteral("x.x.x");
    // Both texts go in with one arg call, so a "%2" inside the name is not taken for a place to
    // fill.
    return QStringLiteral("%1 (%2)").arg(name, kernelRelease);
}

QString Utility::systemFriendlyVersionText(const OsRelease& release) {
    // Missing parts do not shorten the pattern: numbers become 0.0.0, and a missing codename
    // leaves an empty text between its two spaces.
    const std::array<qint64, 3> numbers = release.versionNumbers().value_or(std::array<qint64, 3>{0, 0, 0});
    return QStringLiteral("%1 %2 %3")
        .arg(release.name().value_or(QString()), release.versionCodename().value_or(QString()), threeNumbers(numbers));
}

QString Utility::getSystemVersion() {
    // Held for both reads, so the release file and the kernel release come from the same probe.
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    return systemVersionText(OsRelease::read(*probe), kernelRelease(*probe));
}

QString Utility::getSystemFriendlyVersion() { return systemFriendlyVersionText(OsRelease::read(*SystemProbe::current())); }

QString Utility::getLanguage() { return QLocale::system().name(); }

QString Utility::getBootVolume() {
    return SystemProbe::current()->readText(QStringLiteral("/proc/cmdline")).value_or(QString());
}

std::optional<QString> Utility::getFileSystemVersion() {
    // Overwritten by each entry for "/", so the last one wins: "rootfs" followed by "ext4" gives
    // "ext4". Stays nullopt when the table has no such entry.
    std::optional<QString> type;
    // A later mount on "/" hides an earlier one.
    for (const MountEntry& entry : MountTable::read(*SystemProbe::current())) {
        if (entry.mountPoint == QLatin1String("/")) type = entry.fileSystemType;
    }
    return type;
}

QVariant Utility::getVolumeStats() { return QVariant(); }

QString Utility::getSystemArchitecture() { return QStringLiteral("x64"); }

QString Utility::getSystemUpTime() {
    timespec now{};
    // CLOCK_BOOTTIME also counts the time the machine was suspended, which CLOCK_MONOTONIC leaves
    // out.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return QString();
    return formatTimeInterval(double(now.tv_sec) + double(now.tv_nsec) / 1e9);
}

// Takes out days, hours and minutes in turn, each from what the larger unit left. 93784.9 seconds
// are 1 day with 7384.9 left, 2 hours with 184.9 left and 3 minutes with 4.9 left: "1d 02:03:04".
// The fraction is cut, not rounded, so the seconds cannot show 60. Negative and non-finite input
// gives "0d 00:00:00".
QString Utility::formatTimeInterval(double seconds) {
    // Whole numbers are taken from a finite, non-negative count that fits the conversion.
    double left = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 9.0e15) : 0.0;
    qint64 days = 0, hours = 0, minutes = 0;
    if (left >= 86400) {
        days = qint64(left / 86400);
        left -= double(days) * 86400;
    }
    if (left >= 3600) {
        hours = qint64(left / 3600);
        left -= double(hours) * 3600;
    }
    if (left >= 60) {
        minutes = qint64(left / 60);
        left -= double(minutes) * 60;
    }
    const auto twoDigits = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1d %2:%3:%4").arg(QString::number(days), twoDigits(hours), twoDigits(minutes),
                                              twoDigits(qint64(left)));
}

// ---- users --------------------------------------------------------------------------------------

bool Utility::currentUserIsAdmin() {
    passwd user{};
    group primary{}, admin{};
    QByteArray userBuffer, primaryBuffer, adminBuffer;
    // All three lookups must succeed; on a machine without the admin group the answer is false.
    if (!userEntry(getuid(), user, userBuffer) || !groupEntry(getgid(), primary, primaryBuffer) ||
        !groupEntry(kAdminGroup, admin, adminBuffer))
        return false;
    // gr_mem is an array of names that ends with a null pointer.
    for (char** member = admin.gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, user.pw_name) == 0) return true;
    }
    return false;
}

bool Utility::isCurrentUserRoot() { return geteuid() == 0; }

QString Utility::getUserName(bool full) {
    passwd user{};
    QByteArray buffer;
    if (!userEntry(geteuid(), user, buffer)) return QString();
    if (!full) return PathCodec::decode(user.pw_name);
    // The full name is the first comma-separated field of the GECOS text: "Mail Service,Room 5"
    // gives "Mail Service". A missing field gives an empty text.
    return QString::fromLocal8Bit(user.pw_gecos ? user.pw_gecos : "").section(QLatin1Char(','), 0, 0);
}

// ---- the main bundle ----------------------------------------------------------------------------

QString Utility::appVersionText(const std::optional<QString>& shortVersion,
                                const std::optional<QString>& bundleVersion) {
    // Both versions are required here, even though a dotted bundle version is then used alone.
    // Short version "2.4" with bundle version "117" gives "2.4b117"; with "2.4.117" it gives
    // "2.4.117".
    if (!shortVersion || !bundleVersion) return QString();
    if (hasDot(bundleVersion)) return *bundleVersion;
    return QStringLiteral("%1b%2").arg(*shortVersion, *bundleVersion);
}

std::optional<QString> Utility::rawAppVersionText(const std::optional<QString>& shortVersion,
                                                  const std::optional<QString>& bundleVersion) {
    // Never joins the two: "2.4" with "117" gives "2.4", and a missing short version stays nullopt
    // unless the bundle version has a dot.
    return hasDot(bundleVersion) ? bundleVersion : shortVersion;
}

QString Utility::productVersionText(const std::optional<QString>& shortVersion,
                                    const std::optional<QString>& bundleVersion) {
    if (hasDot(bundleVersion)) return *bundleVersion;
    // "2.4" with "117" gives "2.4.117". Unlike in appVersionText, a missing version does not end
    // in an empty text here; the optionals go to the formatter as they are.
    return LogFormat::format(QStringLiteral("%1.%2"), shortVersion, bundleVersion);
}

QString Utility::getAppName() { return Bundle::mainBundle().displayName().value_or(QString()); }

QString Utility::getBundleID() { return Bundle::mainBundle().bundleIdentifier().value_or(QString()); }

QString Utility::getAppVersion() { return appVersionText(mainShortVersion(), mainBundleVersion()); }

QString Utility::getRawAppVersion() { return rawAppVersionText(mainShortVersion(), mainBundleVersion()).value_or(QString()); }

QString Utility::getProductVersion() { return productVersionText(mainShortVersion(), mainBundleVersion()); }

QString Utility::localizedString(const QString& key) { return key; }

// ---- desktop and diagnostics ---------------------------------------------------------------------

void Utility::openFilePath(const QString&) {}

void Utility::openURL(const QUrl&) {}

// Logs the distinct characters of the text in code order, not in the order they appear: "banana"
// is logged as "abn".
void Utility::logCharacterSet(const QString& characters) {
    SystemLogger& log = SystemLogger::instance();
    log.logOutput(LogLevelInfo, QStringLiteral("logCharacterSet: %1").arg(characters));
    // One flag for each code from 0 to 0xFFFE. The check in the loop below keeps 0xFFFF out, which
    // would index one past the end.
    QList<bool> members(0xFFFF, false);
    for (const QChar c : characters) {
        if (c.unicode() < 0xFFFF) members[c.unicode()] = true;
    }
    QString line;
    for (int code = 0; code < 0xFFFF; ++code) {
        if (!members[code]) continue;
        line.append(QChar(char16_t(code)));
        // Full lines hold 20 characters, so 45 distinct ones make lines of 20, 20 and 5; the last
        // is logged after the loop.
        if (line.size() == 20) {
            log.logOutput(LogLevelInfo, line);
            line.clear();
        }
    }
    if (!line.isEmpty()) log.logOutput(LogLevelInfo, line);
}
