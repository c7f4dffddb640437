/*
 * Reads a bundle's Info.plist on first demand and answers questions about it from the resulting Qt
 * map. The reading starts in infoDictionary, which runs it once for the data shared between
 * copies; the file's size is checked, libplist parses the bytes, and mapOf and valueOf convert the
 * tree by calling each other down to a depth limit. The typed getters end in the same dictionary
 * lookup. The main bundle skips the reading, since its dictionary is filled from build values
 * before the object is handed out.
 */
#include "platform/Bundle.h"

#include <BuildConfig.h>
#include <plist/plist.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QVariantList>
#include <mutex>

#include "foundation/FileSystemCalls.h"

namespace {

// An Info.plist is a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxInfoPlistSize = 1024 * 1024;
// Nesting beyond this is dropped from the dictionary.
constexpr int kMaxInfoDepth = 32;
// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr qint64 kPlistEpochOffset = 978307200;

QVariant valueOf(plist_t node, int depth);

QString textOf(plist_t node) {
    // The pointer form reads strings with their length: a string holding U+0000 is kept whole.
    uint64_t length = 0;
    const char* bytes = plist_get_string_ptr(node, &length);
    if (!bytes || length > uint64_t(kMaxInfoPlistSize)) return QString();
    // The bytes belong to the node and must not be freed; fromUtf8 makes the copy that outlives
    // the tree.
    return QString::fromUtf8(bytes, qsizetype(length));
}

QVariantMap mapOf(plist_t node, int depth) {
    QVariantMap map;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    if (!iterator) return map;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        // A null key marks the end of the dictionary. Each key handed out is a copy to be freed
        // here, while the item stays part of the tree.
        if (!key) break;
        QVariant value = valueOf(item, depth + 1);
        // A value that converts to nothing, by its type or its depth, is left out together with
        // its key.
        if (value.isValid()) map.insert(QString::fromUtf8(key), value);
        free(key);
    }
    free(iterator);
    return map;
}

QVariant valueOf(plist_t node, int depth) {
    // The top dictionary has depth 0 and its values depth 1, so a value at depth 33 comes back
    // invalid and its parent drops it. This bounds the recursion however deep the file nests.
    if (!node || depth > kMaxInfoDepth) return QVariant();
    switch (plist_get_node_type(node)) {
    case PLIST_DICT:
        return mapOf(node, depth);
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            QVariant value = valueOf(plist_array_get_item(node, i), depth + 1);
            if (value.isValid()) list.append(value);
        }
        return list;
    }
    case PLIST_STRING:
    case PLIST_KEY:
        return textOf(node);
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return bool(value);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return qint64(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // A stored 0 gives 978307200000 ms, the start of 2001 in UTC. Widening to qint64 comes
        // before the sum and the product, which would not fit in 32 bits.
        const qint64 ms = (qint64(seconds) + kPlistEpochOffset) * 1000 + microseconds / 1000;
        return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        // QByteArray copies the bytes, so the buffer from libplist can be freed at once.
        QByteArray data(bytes, qsizetype(length));
        free(bytes);
        return data;
    }
    default:
        return QVariant();
    }
}

std::optional<QVariantMap> readInfoPlist(const QString& path) {
    // Bundles of running applications lie in users' folders: a pipe or device in place of the
    // Info.plist must not keep the reader waiting.
    QFile file;
    if (!FileSystemCalls::openRegularFile(path, file)) return std::nullopt;
    // One byte beyond the limit is asked for: a file of exactly 1048576 bytes passes, while a
    // larger one shows up as 1048577 bytes and is refused.
    const QByteArray bytes = file.read(kMaxInfoPlistSize + 1);
    if (bytes.isEmpty() || bytes.size() > kMaxInfoPlistSize) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    std::optional<QVariantMap> info;
    // A root of another type leaves info absent. The map holds copies, so the tree can be freed
    // right after.
    if (plist_get_node_type(root) == PLIST_DICT) info = mapOf(root, 0);
    plist_free(root);
    return info;
}

}  // namespace

// The state that copies of a Bundle share. The path and executable are set before the object is
// handed out; info is settled under the once flag and read after it, so concurrent readers need no
// lock.
struct Bundle::Data {
    QString path;
    QString executable;  // set for the main bundle only
    std::once_flag once;
    std::optional<QVariantMap> info;
};

Bundle::Bundle(const QString& path) : d_(std::make_shared<Data>()) { d_->path = path; }

Bundle::Bundle(std::shared_ptr<Data> data) : d_(std::move(data)) {}

const Bundle& Bundle::mainBundle() {
    static const Bundle* main = [] {
        auto data = std::make_shared<Data>();
        const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        data->executable = executable;
        data->path = QFileInfo(executable).absolutePath();
        const QString version = QString::fromLatin1(BuildConfig::kVersion);
        const QString shortVersion = QStringLiteral("%1.%2.%3")
                                         .arg(BuildConfig::kVersionMajor)
                                         .arg(BuildConfig::kVersionMinor)
                                         .arg(BuildConfig::kVersionPatch);
        QVariantMap info;
        info.insert(QStringLiteral("CFBundleShortVersionString"), shortVersion);
        info.insert(QStringLiteral("CFBundleVersion"), version);
        info.insert(QStringLiteral("CFBundleIdentifier"), QString::fromUtf8(BuildConfig::kBundleIdentifier));
        info.insert(QStringLiteral("CFBundleDisplayName"), QString::fromUtf8(BuildConfig::kDisplayName));
        info.insert(QStringLiteral("CFBundleExecutable"), QFileInfo(executable).fileName());
        // With info already set, infoDictionary does not look for an Info.plist next to the
        // program.
        data->info = info;
        return new Bundle(std::move(data));  // never destroyed: other threads may read it at exit
    }();
    return *main;
}

const QString& Bundle::bundlePath() const { return d_->path; }

QString Bundle::infoPlistPath() const { return d_->path + QStringLiteral("/Contents/Info.plist"); }

QVariantMap Bundle::infoDictionary() const {
    std::call_once(d_->once, [this] {
        // A failed read uses up the flag as well: later calls get the same empty answer without
        // trying the disk again, even if the file has appeared since.
        if (!d_->info && !d_->path.isEmpty()) d_->info = readInfoPlist(infoPlistPath());
    });
    return d_->info.value_or(QVariantMap());
}

bool Bundle::hasInfoDictionary() const {
    // Called for its effect: info may be looked at only after the once flag has run.
    infoDictionary();
    return d_->info.has_value();
}

QVariant Bundle::objectForInfoDictionaryKey(const QString& key) const { return infoDictionary().value(key); }

std::optional<QString> Bundle::stringForInfoDictionaryKey(const QString& key) const {
    const QVariant value = objectForInfoDictionaryKey(key);
    // The type is tested first because QVariant's toString would also turn a number or a date into
    // text.
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

std::optional<QString> Bundle::bundleIdentifier() const {
    return stringForInfoDictionaryKey(QStringLiteral("CFBundleIdentifier"));
}

std::optional<QString> Bundle::shortVersionString() const {
    return stringForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString"));
}

std::optional<QString> Bundle::displayName() const {
    return stringForInfoDictionaryKey(QStringLiteral("CFBundleDisplayName"));
}

QString Bundle::executablePath() const {
    // Only the main bundle has this set, so its real path is given even when the program does not
    // lie in a "Contents/MacOS" folder.
    if (!d_->executable.isEmpty()) return d_->executable;
    const QString name = stringForInfoDictionaryKey(QStringLiteral("CFBundleExecutable")).value_or(QString());
    // The name becomes the last part of a path, so "." and ".." are refused like a slash; a U+0000
    // would cut the path short in a system call.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String("..") || name.contains(QChar(0)))
        return QString();
    return d_->path + QStringLiteral("/Contents/MacOS/") + name;
}
