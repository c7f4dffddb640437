/*
 * Moves a version from trial to confirmed or refused by combining the record with what lies at the
 * installed and kept paths. An install calls clearKept before it and beginTrial after it; later
 * onTrial, startFailed and startupCompleted all begin with settledRecord, so an interrupted
 * roll-back is completed before they answer. A roll-back runs in a fixed order: exchange the
 * folders, sync, write the refusal, delete the failed bundle.
 */
#include "plugins/UserAgentUpdateTrial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/ValueReading.h"
#include "plugins/UserAgentUpdater.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kKeptIdentity = QStringLiteral("keptIdentity");

QString textOf(const QVariantMap& map, const QString& key) { return map.value(key).toString(); }

// The folder's device and inode; nullopt when no folder is there.
std::optional<QString> folderIdentity(const QString& path) {
    // A rename within a file system changes a folder's path but not its device and inode, so this
    // pair still identifies a bundle after the exchange.
    const std::optional<struct stat> status = FileSystemCalls::itemStatus(path);
    if (!status || !S_ISDIR(status->st_mode)) return std::nullopt;
    return QStringLiteral("%1:%2").arg(quint64(status->st_dev)).arg(quint64(status->st_ino));
}

}  // namespace

UserAgentUpdateTrial::UserAgentUpdateTrial(QString bundle)
    : UpdateTrial(std::move(bundle), QStringLiteral("userAgentUpdate.dat"), QStringLiteral("zul.mac.useragent"),
                  QStringLiteral("UserAgentUpdater")) {}

UserAgentUpdateTrial UserAgentUpdateTrial::forInstalledUserAgent() {
    return UserAgentUpdateTrial(UserAgentUpdater::userAgentFilePath());
}

void UserAgentUpdateTrial::clearKept() { UserFolderWalk::removeTree(keptPath()); }

void UserAgentUpdateTrial::beginTrial(const QString& version, const QString& previousVersion) {
    if (const std::optional<QString> kept = folderIdentity(keptPath())) {
        recordTrial(version, previousVersion, {{kKeptIdentity, *kept}});
        return;
    }
    // Without a kept folder an older trial must not survive, as it would count starts against the
    // wrong version. A refusal in the record is left alone.
    QVariantMap record = read();
    if (record.remove(kTrial) > 0) write(record);
}

QVariantMap UserAgentUpdateTrial::settledRecord() {
    const QVariantMap record = read();
    const QVariantMap trial = record.value(kTrial).toMap();
    const QString kept = textOf(trial, kKeptIdentity);
    // If the trial noted 66:120 and the installed folder is 66:200, no exchange has happened and
    // the record stands. If the installed folder is 66:120, the kept bundle is already in place
    // and only the rest of the roll-back remains. A missing installed folder matches nothing.
    if (kept.isEmpty() || folderIdentity(installed()) != kept) return record;
    return finishRollBack(trial);
}

QVariantMap UserAgentUpdateTrial::finishRollBack(const QVariantMap& trial) {
    const QVariantMap record = refusedRecord(trial);
    write(record);
    // After the exchange the kept path holds the failed bundle, which no record names any more.
    UserFolderWalk::removeTree(keptPath());
    // The limit is logged, not the stored count: startFailed never saves the last failure, so the
    // record still holds one less.
    logger().error(QStringLiteral("UserAgentUpdater: User agent version %1 did not complete its start-up %2 times: "
                                  "version %3 is restored."),
                   textOf(trial, kVersion), kFailedStartsToRollBack, textOf(trial, kPreviousVersion));
    return record;
}

// More than a query: settling can write the record and delete the failed bundle.
bool UserAgentUpdateTrial::onTrial() { return settledRecord().contains(kTrial); }

UserAgentUpdateTrial::AfterFailure UserAgentUpdateTrial::startFailed() {
    QVariantMap record = settledRecord();
    if (!record.contains(kTrial)) return AfterFailure::NotOnTrial;
    QVariantMap trial = record.value(kTrial).toMap();
    // A new trial holds 0: the first failure gives 1, below the limit of 2, and is saved; the
    // second gives 2 and goes on to the exchange.
    const qint64 failedStarts = ValueReading::integerValue(trial.value(kFailedStarts)) + 1;
    if (failedStarts < kFailedStartsToRollBack) {
        trial.insert(kFailedStarts, failedStarts);
        record.insert(kTrial, trial);
        write(record);
        logger().info(QStringLiteral("UserAgentUpdater: User agent version %1 did not complete its start-up (%2 of %3 "
                                     "starts): it is started again."),
                      textOf(trial, kVersion), failedStarts, kFailedStartsToRollBack);
        return AfterFailure::StartAgain;
    }
    const QByteArray kept = PathCodec::encode(keptPath());
    const QByteArray bundle = PathCodec::encode(installed());
    // The exchange swaps both folders in one step, so the installed path is at no moment empty. It
    // needs both to exist, so a missing kept bundle ends up in this branch.
    if (::renameat2(AT_FDCWD, kept.constData(), AT_FDCWD, bundle.constData(), RENAME_EXCHANGE) != 0) {
        // Nothing to go back to: the bundle stays, and is no longer on trial.
        logger().error(QStringLiteral("UserAgentUpdater: User agent version %1 did not complete its start-up %2 times, "
                                      "and the previous bundle cannot be restored: %3"),
                       textOf(trial, kVersion), failedStarts, QString::fromLocal8Bit(std::strerror(errno)));
        record.remove(kTrial);
        write(record);
        return AfterFailure::NotOnTrial;
    }
    // Synced before the refusal is written: otherwise a power loss could leave a record without a
    // trial while the failed bundle is still installed.
    syncFolder();
    finishRollBack(trial);
    return AfterFailure::RolledBack;
}

void UserAgentUpdateTrial::startupCompleted() {
    QVariantMap record = settledRecord();
    if (!record.contains(kTrial)) return;
    const QVariantMap trial = record.take(kTrial).toMap();
    // The trial is erased before the kept bundle is deleted. In the other order, an interruption
    // could leave a trial whose kept bundle is half deleted, and later failures would exchange it
    // into place.
    write(record);
    UserFolderWalk::removeTree(keptPath());
    logger().info(QStringLiteral("UserAgentUpdater: User agent version %1 completed its start-up: the update is confirmed."),
                  textOf(trial, kVersion));
}
