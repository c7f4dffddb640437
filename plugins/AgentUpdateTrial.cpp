#include "plugins/AgentUpdateTrial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "platform/ProcessTable.h"
#include "plugins/PackageInstall.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kLogged = QStringLiteral("logged");
// In a refusal while the kept executable is being put back.
const QString kRestoring = QStringLiteral("restoring");

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString textOf(const QVariantMap& map, const QString& key) { return map.value(key).toString(); }

// Whether something is at the path (a link counts as itself); why not when nothing is.
bool itemExists(const QString& path, QString* error) {
    struct stat status;
    if (::lstat(PathCodec::encode(path).constData(), &status) == 0) return true;
    if (error) *error = systemError();
    return false;
}

}  // namespace

AgentUpdateTrial::AgentUpdateTrial(QString executable)
    : UpdateTrial(std::move(executable), QStringLiteral("agentUpdate.dat"), QStringLiteral("zul.mac.daemon"),
                  QStringLiteral("AgentUpdater")) {}

AgentUpdateTrial AgentUpdateTrial::forRunningDaemon() { return AgentUpdateTrial(ProcessTable::ownExecutablePath()); }

bool AgentUpdateTrial::keepInstalled(QString* error) {
    // A second name of the installed file, made beside it and renamed over an older kept one.
    const QString link = PackageInstall::besidePath(installed());
    if (::link(PathCodec::encode(installed()).constData(), PathCodec::encode(link).constData()) != 0 ||
        ::rename(PathCodec::encode(link).constData(), PathCodec::encode(keptPath()).constData()) != 0) {
        if (error) *error = systemError();
        ::unlink(PathCodec::encode(link).constData());
        return false;
    }
    syncFolder();
    return true;
}

bool AgentUpdateTrial::restoreKept(QString* error) {
    if (::rename(PathCodec::encode(keptPath()).constData(), PathCodec::encode(installed()).constData()) != 0) {
        if (error) *error = systemError();
        return false;
    }
    syncFolder();
    return true;
}

AgentUpdateTrial::Start AgentUpdateTrial::beginStart() {
    QVariantMap record = read();
    if (!record.contains(kTrial)) {
        QVariantMap refused = record.value(kRefused).toMap();
        if (refused.isEmpty()) return Start::Normal;
        if (refused.value(kRestoring).toBool()) {
            // A roll-back that ended before its last step. While the kept executable waits beside
            // this one, this is the refused executable: the roll-back goes on.
            QString error;
            if (itemExists(keptPath(), &error)) {
                if (finishRollBack(refused, &error)) return Start::RolledBack;
                cannotRestore(textOf(refused, kVersion), kFailedStartsToRollBack, error);
                return Start::Normal;
            }
            // The kept executable is back in place: this start is its own.
            refused.remove(kRestoring);
        }
        if (refused.value(kLogged).toBool()) return Start::Normal;
        logger().error(QStringLiteral("Kelvora: The update to version %1 did not complete its start-up %2 times: version %3 "
                                      "was restored and runs again."),
                       textOf(refused, kVersion), kFailedStartsToRollBack, textOf(refused, kPreviousVersion));
        refused.insert(kLogged, true);
        record.insert(kRefused, refused);
        write(record);
        return Start::Restored;
    }
    QVariantMap trial = record.value(kTrial).toMap();
    const qint64 failedStarts = ValueReading::integerValue(trial.value(kFailedStarts));
    if (failedStarts < kFailedStartsToRollBack) {
        trial.insert(kFailedStarts, failedStarts + 1);
        write({{kTrial, trial}});
        return Start::Normal;
    }
    QString error;
    if (!itemExists(keptPath(), &error)) {
        cannotRestore(textOf(trial, kVersion), failedStarts, error);
        return Start::Normal;
    }
    // The refusal first: from here on, a process ended at any step leaves the version refused.
    const QVariantMap refused = refusedRecord(trial, {{kLogged, false}, {kRestoring, true}}).value(kRefused).toMap();
    write({{kRefused, refused}});
    rollBackStepDone(RollBackStep::Refused);
    if (finishRollBack(refused, &error)) return Start::RolledBack;
    cannotRestore(textOf(trial, kVersion), failedStarts, error);
    return Start::Normal;
}

bool AgentUpdateTrial::finishRollBack(const QVariantMap& refused, QString* error) {
    if (!restoreKept(error)) return false;
    logger().error(QStringLiteral("Kelvora: Version %1 did not complete its start-up %2 times: version %3 is restored."),
                   textOf(refused, kVersion), kFailedStartsToRollBack, textOf(refused, kPreviousVersion));
    rollBackStepDone(RollBackStep::KeptPutBack);
    QVariantMap settled = refused;
    settled.remove(kRestoring);
    write({{kRefused, settled}});
    rollBackStepDone(RollBackStep::Settled);
    return true;
}

void AgentUpdateTrial::cannotRestore(const QString& version, qint64 failedStarts, const QString& error) {
    // Nothing to go back to: the executable stays, and is neither on trial nor refused.
    logger().error(QStringLiteral("Kelvora: Version %1 did not complete its start-up %2 times, and the previous "
                                  "executable cannot be restored: %3"),
                   version, failedStarts, error);
    write({});
}

void AgentUpdateTrial::startupCompleted() {
    QVariantMap record = read();
    if (!record.contains(kTrial)) return;
    const QVariantMap trial = record.take(kTrial).toMap();
    ::unlink(PathCodec::encode(keptPath()).constData());
    write(record);
    logger().info(QStringLiteral("Kelvora: Version %1 completed its start-up: the update is confirmed."), textOf(trial, kVersion));
}

