/*
 * Each query reads the record file afresh and each change rewrites the whole map, so short-lived
 * objects for the same package agree without sharing memory. A version moves through the record by
 * key: recordTrial files it as the trial, refusedRecord builds the map that files it as refused,
 * and refusesOffer drops that entry once another version is offered. Reading and writing back are
 * separate steps, so two callers must not interleave.
 */
#include "plugins/UpdateTrial.h"

#include <QSet>

#include "foundation/FileSystemCalls.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSDictionary"), QStringLiteral("NSString"),
                                          QStringLiteral("NSNumber")};
    return classes;
}

QString textOf(const QVariantMap& map, const QString& key) { return map.value(key).toString(); }

}  // namespace

const QString UpdateTrial::kTrial = QStringLiteral("trial");
const QString UpdateTrial::kRefused = QStringLiteral("refused");
const QString UpdateTrial::kVersion = QStringLiteral("version");
const QString UpdateTrial::kPreviousVersion = QStringLiteral("previousVersion");
const QString UpdateTrial::kFailedStarts = QStringLiteral("failedStarts");

UpdateTrial::UpdateTrial(QString installed, QString recordFileName, QString package, QString logPrefix)
    : installed_(FileSystemCalls::withoutTrailingSlashes(installed)),
      recordFileName_(std::move(recordFileName)),
      package_(std::move(package)),
      logPrefix_(std::move(logPrefix)) {}

// The installed path was stripped of trailing slashes on construction, so its last component is
// the item's name: /opt/a/Agent gives /opt/a/.Agent.previous.
QString UpdateTrial::keptPath() const {
    return FileSystemCalls::parentFolder(installed_) + QStringLiteral("/.") + FileSystemCalls::lastPathComponent(installed_) +
           QStringLiteral(".previous");
}

void UpdateTrial::syncFolder() const { FileSystemCalls::syncFolder(FileSystemCalls::parentFolder(installed_)); }

QVariantMap UpdateTrial::read() const {
    // A record that cannot be read is logged and then looks like an absent one: callers get an
    // empty map, which means no trial and no refusal.
    const StateFile::Contents contents = StateFile::readPlain(StateFile::dataFilePath(recordFileName_), allowedClasses());
    if (contents.status == StateFile::Status::Failed)
        logger().error(QStringLiteral("%1: The update record could not be read: %2"), logPrefix_, contents.reason);
    return contents.ok() ? contents.root.toMap() : QVariantMap();
}

bool UpdateTrial::write(const QVariantMap& record) {
    const QString path = StateFile::dataFilePath(recordFileName_);
    if (record.isEmpty()) return StateFile::remove(path);
    QString reason;
    if (StateFile::writePlain(path, record, &reason)) return true;
    logger().error(QStringLiteral("%1: The update record could not be saved: %2"), logPrefix_, reason);
    return false;
}

void UpdateTrial::recordTrial(const QString& version, const QString& previousVersion, const QVariantMap& more) {
    QVariantMap trial{{kVersion, version}, {kPreviousVersion, previousVersion}, {kFailedStarts, qint64(0)}};
    // Fields in `more` win over the three above when the keys are equal.
    trial.insert(more);
    // The map replaces the record instead of joining it, so a refusal still on file ends when a
    // new trial begins.
    write({{kTrial, trial}});
}

QVariantMap UpdateTrial::refusedRecord(const QVariantMap& trial, const QVariantMap& more) {
    QVariantMap refused{{kVersion, trial.value(kVersion)}, {kPreviousVersion, trial.value(kPreviousVersion)}};
    refused.insert(more);
    return {{kRefused, refused}};
}

std::optional<UpdateTrial::Refusal> UpdateTrial::refusal() const {
    const QVariantMap refused = read().value(kRefused).toMap();
    if (refused.isEmpty()) return std::nullopt;
    return Refusal{textOf(refused, kVersion), textOf(refused, kPreviousVersion)};
}

QVariantList UpdateTrial::failedUpdates() const {
    const std::optional<Refusal> refused = refusal();
    if (!refused) return {};
    return {QVariantMap{{QStringLiteral("package"), package_},
                        {QStringLiteral("semver"), refused->version},
                        {QStringLiteral("installed"), false}}};
}

// Versions are compared as exact text. With 2.1 refused, an offer of 2.1 answers true; an offer of
// 2.2 erases the refusal, and from then on even 2.1 is accepted again.
bool UpdateTrial::refusesOffer(const QString& version) {
    QVariantMap record = read();
    const QVariantMap refused = record.value(kRefused).toMap();
    if (refused.isEmpty()) return false;
    if (textOf(refused, kVersion) == version) return true;
    // Other entries stay; when none is left, the write deletes the file.
    record.remove(kRefused);
    write(record);
    return false;
}
