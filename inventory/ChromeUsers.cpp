/*
 * Reads the names of Chrome profiles out of one JSON file under a home folder, checking each level
 * from the outside in before it goes deeper. The path builders and the reader share the folder and
 * file name constants, but the reader opens the file through the folder walk, not through the
 * built path.
 */
#include "inventory/ChromeUsers.h"

#include <QVariantMap>

#include "foundation/FolderPaths.h"
#include "foundation/JSONSerialization.h"
#include "foundation/StrictUtf8.h"
#include "foundation/UserFolderWalk.h"

namespace {

constexpr qint64 kMaxStateBytes = 8 * 1024 * 1024;
const QString kStateFolder = QStringLiteral(".config/google-chrome");
const QString kStateFileName = QStringLiteral("Local State");

// A home folder of "/" becomes "", so the built path still starts with a single "/".
QString withoutTrailingSlashes(const QString& path) {
    QString trimmed = path;
    while (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    return trimmed;
}

}  // namespace

QString ChromeUsers::chromeStateFilePath() { return chromeStateFilePath(FolderPaths::homeFolder()); }

QString ChromeUsers::chromeStateFilePath(const QString& homeFolder) {
    return withoutTrailingSlashes(homeFolder) + QLatin1Char('/') + kStateFolder + QLatin1Char('/') + kStateFileName;
}

std::optional<QStringList> ChromeUsers::getChromeUsers(const QString& homeFolder) {
    const QStringList none;
    const auto file = UserFolderWalk(homeFolder).folder(kStateFolder).readFile(kStateFileName, kMaxStateBytes);
    // The decoded text is dropped; the call only sorts out bytes that are not UTF-8, before the
    // parser could turn them into nullopt.
    if (!file || !StrictUtf8::decode(file->bytes)) return none;
    const auto document = JSONSerialization::JSONObjectWithData(file->bytes);
    if (!document) return std::nullopt;
    if (document->typeId() != QMetaType::QVariantMap) return none;
    const QVariantMap top = document->toMap();
    // A missing key must be caught before its value is read: value() would give an invalid
    // QVariant, and the kind check below would answer with an empty list.
    if (!top.contains(QStringLiteral("profile"))) return std::nullopt;
    const QVariant profile = top.value(QStringLiteral("profile"));
    if (profile.typeId() != QMetaType::QVariantMap) return none;
    const QVariantMap profileMap = profile.toMap();
    if (!profileMap.contains(QStringLiteral("info_cache"))) return std::nullopt;
    const QVariant infoCache = profileMap.value(QStringLiteral("info_cache"));
    if (infoCache.typeId() != QMetaType::QVariantMap) return none;
    return infoCache.toMap().keys();
}

std::optional<QStringList> ChromeUsers::getChromeUsers() { return getChromeUsers(FolderPaths::homeFolder()); }
