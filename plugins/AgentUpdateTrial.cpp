#include "plugins/AgentUpdateTrial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "platform/ProcessTable.h"
#include "plugins/PackageInstall.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kLogged = QStringLiteral("logged");

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString textOf(const QVariantMap& map, const QString& key) { return map.value(key).toString(); }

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
        if (refused.isEmpty() || refused.value(kLogged).toBool()) return Start::Normal;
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
    if (!restoreKept(&error)) {
        // Nothing to go back to: the executable stays, and is no longer on trial.
        logger().error(QStringLiteral("Kelvora: Version %1 did not complete its start-up %2 times, and the previous "
                                      "executable cannot be restored: %3"),
                       textOf(trial, kVersion), failedStarts, error);
        write({});
        return Start::Normal;
    }
    logger().error(QStringLiteral("Kelvora: Version %1 did not complete its start-up %2 times: version %3 is restored."),
                   textOf(trial, kVersion), failedStarts, textOf(trial, kPreviousVersion));
    write(refusedRecord(trial, {{kLogged, false}}));
    return Start::RolledBack;
}

void AgentUpdateTrial::startupCompleted() {
    QVariantMap record = read();
    if (!record.contains(kTrial)) return;
    const QVariantMap trial = record.take(kTrial).toMap();
    ::unlink(PathCodec::encode(keptPath()).constData());
    write(record);
    logger().info(QStringLiteral("Kelvora: Version %1 completed its start-up: the update is confirmed."), textOf(trial, kVersion));
}

