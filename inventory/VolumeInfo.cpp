/*
 * Copies the record into a dictionary; labels and sizes are written even when empty or zero, so
 * only the path and URL keys can be missing.
 */
#include "inventory/VolumeInfo.h"

QVariantMap VolumeInfo::dictionary() const {
    QVariantMap map;
    if (path_) map.insert(QStringLiteral("path"), *path_);
    if (url_) map.insert(QStringLiteral("url"), *url_);
    map.insert(QStringLiteral("labelName"), labelName_);
    map.insert(QStringLiteral("formatType"), formatType_);
    map.insert(QStringLiteral("totalSpace"), totalSpace_);
    map.insert(QStringLiteral("freeSpace"), freeSpace_);
    map.insert(QStringLiteral("usedSpace"), usedSpace_);
    return map;
}
