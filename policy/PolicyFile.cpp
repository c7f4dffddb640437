/*
 * Holds the current policy in two forms: the JSON text, which save writes to the file, and a
 * Values snapshot derived from it, which the queries read. load reads the text, parsePolicyJSON
 * turns it into a dictionary, and parsePolicyJSONDictionary derives a new snapshot and publishes
 * it with setValues. Parsing neither stores the text nor saves it: a caller with a new policy also
 * has to call setPolicyJSON and then save. mutex_ guards both forms, and a published snapshot is
 * not altered but replaced by a changed copy.
 */
#include "policy/PolicyFile.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "agent/shared/RecordFields.h"
#include "foundation/DictionaryExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "policy/DocumentReading.h"
#include "policy/ScheduledTask.h"

namespace {

const QString kFileName = QStringLiteral("policy.dat");
const QString kMacOSName = QStringLiteral("mac");

// Gives up the whole document: the helpers below run inside the try of parsePolicyJSONDictionary,
// whose catch logs this text and returns false with the previous values still in place.
[[noreturn]] void fault(const QString& text) { throw std::runtime_error(text.toStdString()); }

// The dictionary under the key; nothing when the key is absent; a fault for any other kind.
std::optional<QVariantMap> objectForKey(const QVariantMap& dictionary, const QString& key) {
    const auto found = dictionary.constFind(key);
    if (found == dictionary.constEnd()) return std::nullopt;
    if (found->typeId() != QMetaType::QVariantMap) fault(QStringLiteral("\"%1\" is not an object").arg(key));
    return found->toMap();
}

// The list under the key; empty when the key is absent; a fault for any other kind.
QVariantList listForKey(const QVariantMap& dictionary, const QString& key) {
    const auto found = dictionary.constFind(key);
    if (found == dictionary.constEnd()) return {};
    if (found->typeId() != QMetaType::QVariantList) fault(QStringLiteral("\"%1\" is not a list").arg(key));
    return found->toList();
}

// Has no default for an absent key, which would be passed on as an invalid value, so both callers
// check first that the key is there.
bool flagForKey(const QVariantMap& dictionary, const QString& key) {
    const std::optional<bool> flag = DocumentReading::flagValue(dictionary.value(key));
    if (!flag) fault(QStringLiteral("\"%1\" is not a flag").arg(key));
    return *flag;
}

// The document's body: "contents" as an object, or as a text holding the JSON of one.
std::optional<QVariantMap> bodyOf(const QVariantMap& document) {
    // A body that is missing, of another kind or not readable as JSON gives nothing and no fault.
    // The document then still parses, with its name and etag, an empty plugin list and the default
    // update interval.
    const QVariant contents = document.value(QStringLiteral("contents"));
    if (contents.typeId() == QMetaType::QVariantMap) return contents.toMap();
    if (contents.typeId() != QMetaType::QString) return std::nullopt;
    const std::optional<QVariant> parsed = JSONSerialization::JSONObjectWithData(contents.toString().toUtf8());
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) return std::nullopt;
    return parsed->toMap();
}

}  // namespace

PolicyFile& PolicyFile::instance() {
    // Never destroyed: plugin threads may still read it while the process ends.
    static PolicyFile* store = new PolicyFile;
    return *store;
}

// values_ needs its empty Values before load runs, since load starts by copying what it points to.
PolicyFile::PolicyFile(const QString& dataFolder) : dataFolder_(dataFolder), values_(std::make_shared<Values>()) {
    load();
}

QString PolicyFile::policyFilePath() { return StateFile::dataFilePath(kFileName); }

QString PolicyFile::filePath() const {
    return dataFolder_.isEmpty() ? policyFilePath() : dataFolder_ + QLatin1Char('/') + kFileName;
}

// ---- File ---------------------------------------------------------------------------------------

bool PolicyFile::load() {
    SystemLogger& log = SystemLogger::instance();
    {
        // Just the interval and the text go back to their starting state; the other values stay as
        // they were until a parse succeeds. The block ends before the parse because setValues and
        // setPolicyJSON take mutex_ themselves, and it cannot be locked twice by one thread.
        std::lock_guard lock(mutex_);
        auto values = std::make_shared<Values>(*values_);
        values->updateInterval = kDefaultUpdateInterval;
        values_ = std::move(values);
        policyJSON_.reset();
    }
    try {
        const StateFile::Contents contents = StateFile::readText(filePath());
        if (contents.status == StateFile::Status::Missing) {
            log.debug(QStringLiteral("PolicyFile: No policy.dat file exists...cannot load"));
            return false;
        }
        log.info(QStringLiteral("PolicyFile: Loading policy.dat file."));
        // A file that cannot be read or decrypted is no policy; it has no line of its own.
        if (!contents.ok()) return false;
        const QString text = contents.root.toString();
        // The text is stored after the parse has accepted it, so a file with a malformed policy
        // leaves no text behind for a later save to write.
        if (!parsePolicyJSON(text)) return false;
        setPolicyJSON(text);
        return true;
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("PolicyFile: load: exception: %1"), e.what());
        return false;
    }
}

void PolicyFile::save() {
    SystemLogger& log = SystemLogger::instance();
    try {
        // Taken before the text is fetched, so that of two saves at once the second writes the
        // text current at its own turn and an older text cannot land last.
        std::lock_guard saveLock(saveMutex_);
        const QString path = filePath();
        const std::optional<QString> text = policyJSON();
        // No policy is kept on disk as no file, which load reports as missing, rather than as an
        // empty one.
        if (!text || text->isEmpty()) {
            StateFile::remove(path);
            return;
        }
        // The new file replaces the old one whole, so a failed write leaves the previous policy.
        QString reason;
        if (!StateFile::writeText(path, *text, &reason))
            log.error(QStringLiteral("PolicyFile: Policy file was not saved, error: %1"), reason);
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("PolicyFile: save: exception: %1"), e.what());
    }
}

// The empty text makes save remove the file. The derived values are not cleared, so queries go on
// answering from the last parsed policy until another parse replaces it.
void PolicyFile::reset() {
    setPolicyJSON(QString(""));
    save();
}

// ---- Parsing ------------------------------------------------------------------------------------

bool PolicyFile::parsePolicyJSON(const QString& text) {
    SystemLogger& log = SystemLogger::instance();
    if (text.isEmpty()) return false;
    try {
        const QByteArray bytes = text.toUtf8();
        const std::optional<QVariant> parsed = JSONSerialization::JSONObjectWithData(bytes);
        if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
            QJsonParseError error{};
            // The first parse reports no reason, so the text is parsed again just to get one for
            // the log. A text such as [1] is valid JSON and yields no error here, hence the second
            // wording.
            QJsonDocument::fromJson(bytes, &error);
            const QString reason = error.error != QJsonParseError::NoError ? error.errorString()
                                                                           : QStringLiteral("the text holds no JSON object");
            log.error(QStringLiteral("PolicyFile: Failed to convert policy JSON to a dictionary, error: %1"), reason);
            return false;
        }
        return parsePolicyJSONDictionary(parsed->toMap());
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("PolicyFile: parsePolicyJSON: %1"), e.what());
        return false;
    }
}

// Returns true once the new snapshot is published. A fault on the way leaves the previous snapshot
// in force, so a document is taken whole or not at all.
bool PolicyFile::parsePolicyJSONDictionary(const std::optional<QVariantMap>& document) {
    if (!document) return false;
    SystemLogger& log = SystemLogger::instance();
    try {
        log.info(QStringLiteral("PolicyFile: Policy: %1"), DocumentReading::loggable(*document));
        // Everything is derived into a new snapshot; it replaces the current one only when the
        // whole document was read.
        auto values = std::make_shared<Values>();
        const std::optional<QVariantMap> body = bodyOf(*document);
        values->policyName = RecordFields::textForKey(*document, QStringLiteral("name"));
        values->policyETAG = RecordFields::textForKey(*document, QStringLiteral("etag"));
        if (body) {
            values->status = RecordFields::textForKey(*body, QStringLiteral("status"));
            values->schemaVersion = RecordFields::textForKey(*body, QStringLiteral("schema_version"));
        }
        QList<PackageInfo> packages;
        QStringList plugins;

        // Without "policy" the interface flags keep the defaults of Values and there is no update
        // schedule; the packages below are still read, as they belong to the body and not to this
        // object.
        const std::optional<QVariantMap> policy = body ? objectForKey(*body, QStringLiteral("policy")) : std::nullopt;
        if (policy) {
            if (const std::optional<QVariantMap> options = objectForKey(*policy, QStringLiteral("endpoint_interface_options"))) {
                // Pairs each key with the Values member it sets, so one loop reads, checks and
                // logs them alike. A further flag needs just a further row.
                const std::pair<const char*, bool Values::*> flags[] = {
                    {"show_tray_icon", &Values::showTrayIcon},
                    {"allow_run_threat_scan", &Values::allowRunThreatScan},
                    {"display_rtp_events", &Values::displayRTPNotifications},
                };
                for (const auto& [key, field] : flags) {
                    const QString name = QLatin1String(key);
                    // An absent key keeps the member's default; a key that is there with a value
                    // of the wrong kind rejects the document.
                    if (!options->contains(name)) continue;
                    (*values).*field = flagForKey(*options, name);
                    log.info(QStringLiteral("PolicyFile: %1 = %2"), name, (*values).*field);
                }
            }
            values->updateSchedule = RecordFields::textForKey(*policy, QStringLiteral("palomir_update_schedule"));
        }
        // Has to follow the reading of the schedule above, from which it is derived; with no
        // schedule it gives the default interval.
        values->updateInterval = updateIntervalForSchedule(values->updateSchedule);

        for (const QVariant& element : body ? listForKey(*body, QStringLiteral("packages")) : QVariantList()) {
            if (element.typeId() != QMetaType::QVariantMap) fault(QStringLiteral("a package is not an object"));
            const QVariantMap package = element.toMap();
            // A package without "enabled" counts as enabled. The order of the two tests matters,
            // as flagForKey must not be asked for an absent key.
            const bool enabled = !package.contains(QStringLiteral("enabled")) || flagForKey(package, QStringLiteral("enabled"));
            PackageInfo info;
            info.productName = RecordFields::textForKey(package, QStringLiteral("product_name"));
            info.schemaVersion = RecordFields::textForKey(package, QStringLiteral("schema_version"));
            log.info(QStringLiteral("PolicyFile: Package: %1 - enabled: %2"), info.productName, enabled);
            // Skipped before its entries and its policy object are looked at, so a malformed entry
            // in a disabled package does not reject the document.
            if (!enabled) {
                log.info(QStringLiteral("PolicyFile: Ignoring item: %1 : not enabled"), info.productName);
                continue;
            }
            for (const QVariant& entryValue : listForKey(package, QStringLiteral("palomir_os_packages"))) {
                if (entryValue.typeId() != QMetaType::QVariantMap) fault(QStringLiteral("a package entry is not an object"));
                const QVariantMap entry = entryValue.toMap();
                PalomirPackageInfo osPackage;
                osPackage.osName = RecordFields::textForKey(entry, QStringLiteral("operating_system"));
                osPackage.palomirPackageName = RecordFields::textForKey(entry, QStringLiteral("palomir_package_name"));
                // The comparison is exact, and an entry without a system name differs too, so
                // "Mac" and a missing name are both passed over.
                if (osPackage.osName != kMacOSName) {
                    log.debug(QStringLiteral("PolicyFile: Ignoring non-Mac plugin package: %1/%2"), osPackage.osName,
                              osPackage.palomirPackageName);
                    continue;
                }
                log.debug(QStringLiteral("PolicyFile: Mac plugin package: %1"), osPackage.palomirPackageName);
                // Checked after the system filter, so a missing name matters just for the entries
                // that are used. The fault also protects the dereference on the next line.
                if (!osPackage.palomirPackageName) fault(QStringLiteral("a package entry has no package name"));
                // The name goes into the flat list that isPluginEnabled searches, and the entry
                // into its package, where policyForPluginPackageName looks. A package with one
                // "mac" and one "windows" entry adds one name and one entry.
                plugins.append(*osPackage.palomirPackageName);
                info.palomirOSPackages.append(osPackage);
            }
            // A package with nothing for this system is dropped before its "policy" is read, so a
            // wrong kind there does no harm to the rest.
            if (info.palomirOSPackages.isEmpty()) continue;
            info.policyInfo = objectForKey(package, QStringLiteral("policy"));
            packages.append(std::move(info));
        }
        values->packages = std::move(packages);
        values->plugins = std::move(plugins);
        // Has to come before setValues, which takes the pointer over and leaves `values` null.
        log.debug(QStringLiteral("PolicyFile: Policy plugins: %1"), QVariant(*values->plugins));
        setValues(std::move(values));
        return true;
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("PolicyFile: parsePolicyJSONDictionary: %1"), e.what());
        return false;
    }
}

// Brings the interval in line with the stored schedule, so it belongs after setUpdateSchedule,
// which changes the schedule alone. The lock is held from copy to swap so that a change made in
// between is not lost; updateIntervalForSchedule therefore must not take mutex_.
void PolicyFile::updateScheduleInterval() {
    std::lock_guard lock(mutex_);
    auto values = std::make_shared<Values>(*values_);
    values->updateInterval = updateIntervalForSchedule(values->updateSchedule);
    values_ = std::move(values);
}

// Gives the interval in seconds. An hourly rule with interval 4 gives 3600 * 4 = 14400. An
// interval of 0 or less counts as 1, so the result cannot drop to zero. A rule that is not by
// minute, hour or day falls back to the default.
double PolicyFile::updateIntervalForSchedule(const std::optional<QString>& schedule) {
    if (!schedule || schedule->isEmpty()) return kDefaultUpdateInterval;
    const std::shared_ptr<ScheduledTask> task = ScheduledTask::init();
    task->parseRRule(schedule);
    const double n = double(std::max<qint64>(task->interval(), 1));
    if (task->isMinutely()) return 60 * n;
    if (task->isHourly()) return 3600 * n;
    if (task->isDaily()) return 86400 * n;
    return kDefaultUpdateInterval;
}

// ---- Queries ------------------------------------------------------------------------------------

bool PolicyFile::isPluginEnabled(const QString& packageName) const {
    // The local pointer keeps one snapshot for both tests. Before the first successful parse there
    // may be no plugin list, and the answer is then false.
    const std::shared_ptr<const Values> current = values();
    return current->plugins && current->plugins->contains(packageName);
}

// The loop runs to the end, so when several packages name the plugin the last one decides, even if
// it has no policy object and the result is nothing. Nothing is also the answer for a name that no
// package has.
std::optional<QVariantMap> PolicyFile::policyForPluginPackageName(const QString& packageName) const {
    const std::shared_ptr<const Values> current = values();
    std::optional<QVariantMap> policy;
    for (const PackageInfo& package : current->packages.value_or(QList<PackageInfo>())) {
        const bool named = std::any_of(package.palomirOSPackages.cbegin(), package.palomirOSPackages.cend(),
                                       [&](const PalomirPackageInfo& entry) { return entry.palomirPackageName == packageName; });
        if (named) policy = package.policyInfo;
    }
    return policy;
}

// Replaces the text alone: the values are not parsed again and the file is not written until save
// is called.
void PolicyFile::setPolicyJSONDictionary(const QVariantMap& dictionary) {
    setPolicyJSON(policyJSONStringFromDictionary(dictionary));
}

QString PolicyFile::policyJSONStringFromDictionary(const QVariantMap& dictionary) {
    return DictionaryExtensions::jsonString(dictionary);
}

// ---- Accessors ----------------------------------------------------------------------------------

std::shared_ptr<const PolicyFile::Values> PolicyFile::values() const {
    // Copies the pointer under the lock. Several fields read through one returned pointer belong
    // to the same policy, while separate calls may straddle a parse.
    std::lock_guard lock(mutex_);
    return values_;
}

void PolicyFile::setValues(std::shared_ptr<const Values> values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
}

// Changes the schedule on a copy, since readers may still hold the current snapshot. The interval
// keeps its old value until updateScheduleInterval is called.
void PolicyFile::setUpdateSchedule(const std::optional<QString>& schedule) {
    std::lock_guard lock(mutex_);
    auto values = std::make_shared<Values>(*values_);
    values->updateSchedule = schedule;
    values_ = std::move(values);
}

std::optional<QString> PolicyFile::policyJSON() const {
    std::lock_guard lock(mutex_);
    return policyJSON_;
}

// Touches neither the file nor the values. An empty or absent text makes the next save remove the
// file.
void PolicyFile::setPolicyJSON(const std::optional<QString>& text) {
    std::lock_guard lock(mutex_);
    policyJSON_ = text;
}
