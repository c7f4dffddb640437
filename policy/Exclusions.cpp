/*
 * Keeps the console's exclusions in memory and on disk and answers whether a path is excluded. New
 * items go through parseExclusionData, also when load reads them from the file: it builds a new
 * Lists, swaps it in with setLists, then saves and logs what it published. Readers take the
 * current snapshot through lists() and use it without a lock. mutex_ guards the snapshot pointer
 * and saveMutex_ puts file writes in sequence; save takes mutex_ while it holds saveMutex_, so
 * code holding mutex_ must not call save.
 */
#include "policy/Exclusions.h"

#include <utility>

#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "policy/StorableFields.h"

namespace {

const QString kFileName = QStringLiteral("exclusions.dat");
// Type of the items whose value is a file or folder path.
constexpr qint32 kFilePathType = 1;

const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSArray"), QStringLiteral("NSDictionary"),
                                          QStringLiteral("NSString"), QStringLiteral("NSNumber"),
                                          QStringLiteral("NSNull")};
    return classes;
}

// Appends the item's record and gives its path when the item excludes a file path from malware
// protection; a malformed item adds nothing and says why in `fault`.
std::optional<QString> filePathOf(const QVariant& element, Exclusions::Lists& lists, QString& fault) {
    if (element.typeId() != QMetaType::QVariantMap) {
        fault = QStringLiteral("it is not a dictionary");
        return std::nullopt;
    }
    const QVariantMap item = element.toMap();
    const std::optional<ExcludedItem> record = ExcludedItem::initWithDictionary(item, &fault);
    if (!record) return std::nullopt;
    std::optional<QString> path;
    // An item without "value" is no fault: it gives a record and no path.
    if (record->excludeFromMalwareProtection() && record->type() == kFilePathType && item.contains(QStringLiteral("value"))) {
        const QVariant value = item.value(QStringLiteral("value"));
        if (value.typeId() != QMetaType::QString) {
            fault = QStringLiteral("the value of a file exclusion is not a text");
            return std::nullopt;
        }
        if (!Exclusions::isWindowsPath(value.toString()) && !Exclusions::pathHasWildcard(value.toString()))
            path = value.toString();
    }
    // Appended after the last check, so an item that failed leaves no record behind.
    lists.excludedItems.append(*record);
    return path;
}

}  // namespace

Exclusions& Exclusions::instance() {
    // Never destroyed: plugin threads may still ask while the process ends.
    static Exclusions* exclusions = new Exclusions;
    return *exclusions;
}

// lists_ must point at an empty Lists before it is used, because reset and the readers dereference
// it without a null check.
Exclusions::Exclusions(const QString& dataFolder) : dataFolder_(dataFolder), lists_(std::make_shared<Lists>()) { load(); }

QString Exclusions::exclusionsFilePath() { return StateFile::dataFilePath(kFileName); }

QString Exclusions::filePath() const {
    return dataFolder_.isEmpty() ? exclusionsFilePath() : dataFolder_ + QLatin1Char('/') + kFileName;
}

// A missing file returns before the parse, so nothing is saved. Otherwise parseExclusionData runs,
// and its save writes the file again or removes it when no items are left.
void Exclusions::load() {
    setLists(std::make_shared<Lists>());
    const StateFile::Contents contents = StateFile::read(filePath(), allowedClasses());
    if (contents.status == StateFile::Status::Missing) return;
    // A file that cannot be read counts as an empty list.
    const bool readable = contents.ok() && contents.root.typeId() == QMetaType::QVariantList;
    parseExclusionData(readable ? contents.root : QVariant(QVariantList()));
}

void Exclusions::save() {
    SystemLogger& log = SystemLogger::instance();
    // Taken before the items are fetched: of two saves at once, the later one fetches its list
    // after the first has finished, so an older list cannot overwrite a newer one on disk.
    std::lock_guard saveLock(saveMutex_);
    const QString path = filePath();
    const QVariantList items = exclusionsArray();
    if (items.isEmpty()) {
        StateFile::remove(path);
        return;
    }
    if (!StateFile::write(path, items)) log.error(QStringLiteral("Exclusions: Exclusions were not saved."));
}

// A published Lists is immutable, so the change is made on a copy, with the lock held from copy to
// swap so that a parse in between is not undone. The inner block frees mutex_ before save, which
// takes it again through lists() and would otherwise deadlock.
void Exclusions::reset() {
    {
        std::lock_guard lock(mutex_);
        auto lists = std::make_shared<Lists>(*lists_);
        lists->exclusionsArray.clear();
        lists_ = std::move(lists);
    }
    save();
}

bool Exclusions::parseExclusionData(const QVariant& items) {
    SystemLogger& log = SystemLogger::instance();
    // Nothing and null count as an empty list, which clears the exclusions; another kind of value
    // returns before the lists are touched.
    const bool absent = !items.isValid() || items.isNull();
    if (!absent && items.typeId() != QMetaType::QVariantList) {
        log.exception(QStringLiteral("Exclusions: parseScheduleData: %1"), QStringLiteral("the exclusion list is not a list"));
        return false;
    }
    const QVariantList given = absent ? QVariantList() : items.toList();
    auto lists = std::make_shared<Lists>();
    // An empty list gives false, although it does replace the lists.
    bool parsed = !given.isEmpty();
    for (qsizetype i = 0; i < given.size(); ++i) {
        // What the file cannot hold never enters the list: every later save would fail on it.
        if (const std::optional<QString> field = StorableFields::unstorableField(given.at(i))) {
            log.error(QStringLiteral("Exclusions: The %1 of exclusion item %2 cannot be stored; the item is left out."),
                      field->isEmpty() ? QStringLiteral("text") : *field, i + 1);
            continue;
        }
        // Kept before it is read, so a malformed item still reaches the file and is read again at
        // the next load.
        lists->exclusionsArray.append(given.at(i));
        // A malformed item is skipped alone: the others stay in force.
        QString fault;
        const std::optional<QString> path = filePathOf(given.at(i), *lists, fault);
        if (!fault.isEmpty()) {
            log.error(QStringLiteral("Exclusions: Exclusion item %1 is skipped: %2"), i + 1, fault);
            parsed = false;
        } else if (path) {
            lists->excludedFilePaths.append(*path);
        }
    }
    // Published before save and debugExclusions, as both read the lists back from the current
    // snapshot.
    setLists(std::move(lists));
    save();
    debugExclusions();
    return parsed;
}

// One snapshot serves both checks, even when a parse swaps the lists meanwhile. With /opt/tools
// listed, /opt/tools/run is not excluded: the whole string must match.
bool Exclusions::isFilePathExcluded(const QString& path) const {
    const std::shared_ptr<const Lists> current = lists();
    return !current->excludedFilePaths.isEmpty() && current->excludedFilePaths.contains(path);
}

// %TEMP% counts as a Windows path, while %TEMP%/x does not, as its last character is not "%".
bool Exclusions::isWindowsPath(const QString& text) {
    return text.contains(QLatin1Char('\\')) || text.contains(QLatin1Char(':')) ||
           (text.startsWith(QLatin1Char('%')) && text.endsWith(QLatin1Char('%'))) || text.startsWith(QLatin1String("HKU"));
}

bool Exclusions::pathHasWildcard(const QString& text) { return text.contains(QLatin1Char('*')); }

// Works from the path list alone, so the line for no exclusions can appear while records without a
// path exist.
void Exclusions::debugExclusions() const {
    SystemLogger& log = SystemLogger::instance();
    const QStringList paths = excludedFilePaths();
    if (paths.isEmpty()) {
        log.info(QStringLiteral("Exclusions: *** NO EXCLUSIONS ***"));
        return;
    }
    log.info(QStringLiteral("Exclusions: EXCLUSIONS:"));
    for (const QString& path : paths) log.info(QStringLiteral("Exclusions: >> %1"), PathCodec::display(path));
}

// The caller's copy of the pointer keeps that snapshot alive after setLists has replaced it.
std::shared_ptr<const Exclusions::Lists> Exclusions::lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
}

void Exclusions::setLists(std::shared_ptr<const Lists> lists) {
    std::lock_guard lock(mutex_);
    lists_ = std::move(lists);
}
