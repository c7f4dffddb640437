#include "plugins/AgentUpdateTrial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "platform/ProcessTable.h"
#include "plugins/PackageInstall.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kRecordFileName = QStringLiteral("agentUpdate.dat");
const QString kTrial = QStringLiteral("trial");
const QString kRefused = QStringLiteral("refused");
const QString kVersion = QStringLiteral("version");
const QString kPreviousVersion = QStringLiteral("previousVersion");
const QString kFailedStarts = QStringLiteral("failedStarts");
const QString kLogged = QStringLiteral("logged");

const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSDictionary"), QStringLiteral("NSString"),
                                          QStringLiteral("NSNumber")};
    return classes;
}

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString folderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

void syncFolder(const QString& folder) {
    const FileSystemCalls::Descriptor fd(::open(PathCodec::encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

QString textOf(const QVariantMap& map, const QString& key) { return map.value(key).toString(); }

}  // namespace

AgentUpdateTrial::AgentUpdateTrial(QString executable) : executable_(std::move(executable)) {}

AgentUpdateTrial AgentUpdateTrial::forRunningDaemon() { return AgentUpdateTrial(ProcessTable::ownExecutablePath()); }

QString AgentUpdateTrial::keptPath() const {
    return folderOf(executable_) + QStringLiteral("/.") + FileSystemCalls::lastPathComponent(executable_) +
           QStringLiteral(".previous");
}

QVariantMap AgentUpdateTrial::read() const {
    const StateFile::Contents contents = StateFile::readPlain(StateFile::dataFilePath(kRecordFileName), allowedClasses());
    if (contents.status == StateFile::Status::Failed)
        logger().error(QStringLiteral("AgentUpdater: The update record could not be read: %1"), contents.reason);
    return contents.ok() ? contents.root.toMap() : QVariantMap();
}

bool AgentUpdateTrial::write(const QVariantMap& record) {
    const QString path = StateFile::dataFilePath(kRecordFileName);
    if (record.isEmpty()) return StateFile::remove(path);
    QString reason;
    if (StateFile::writePlain(path, record, &reason)) return true;
    logger().error(QStringLiteral("AgentUpdater: The update record could not be saved: %1"), reason);
    return false;
}

bool AgentUpdateTrial::keepInstalled(QString* error) {
    // A second name of the installed file, made beside it and renamed over an older kept one.
    const QString link = PackageInstall::besidePath(executable_);
    if (::link(PathCodec::encode(executable_).constData(), PathCodec::encode(link).constData()) != 0 ||
        ::rename(PathCodec::encode(link).constData(), PathCodec::encode(keptPath()).constData()) != 0) {
        if (error) *error = systemError();
        ::unlink(PathCodec::encode(link).constData());
        return false;
    }
    syncFolder(folderOf(executable_));
    return true;
}

void AgentUpdateTrial::beginTrial(const QString& version, const QString& previousVersion) {
    write({{kTrial, QVariantMap{{kVersion, version}, {kPreviousVersion, previousVersion}, {kFailedStarts, qint64(0)}}}});
}

bool AgentUpdateTrial::restoreKept(QString* error) {
    if (::rename(PathCodec::encode(keptPath()).constData(), PathCodec::encode(executable_).constData()) != 0) {
        if (error) *error = systemError();
        return false;
    }
    syncFolder(folderOf(executable_));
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
    write({{kRefused, QVariantMap{{kVersion, trial.value(kVersion)},
                                  {kPreviousVersion, trial.value(kPreviousVersion)},
                                  {kLogged, false}}}});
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

std::optional<AgentUpdateTrial::Refusal> AgentUpdateTrial::refusal() const {
    const QVariantMap refused = read().value(kRefused).toMap();
    if (refused.isEmpty()) return std::nullopt;
    return Refusal{textOf(refused, kVersion), textOf(refused, kPreviousVersion)};
}

QVariantList AgentUpdateTrial::failedUpdates() const {
    const std::optional<Refusal> refused = refusal();
    if (!refused) return {};
    return {QVariantMap{{QStringLiteral("package"), QStringLiteral("zul.mac.daemon")},
                        {QStringLiteral("semver"), refused->version},
                        {QStringLiteral("installed"), false}}};
}

bool AgentUpdateTrial::refusesOffer(const QString& version) {
    QVariantMap record = read();
    const QVariantMap refused = record.value(kRefused).toMap();
    if (refused.isEmpty()) return false;
    if (textOf(refused, kVersion) == version) return true;
    record.remove(kRefused);
    write(record);
    return false;
}
