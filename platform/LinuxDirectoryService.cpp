/*
 * Answers each lookup with an empty list, ignoring the account name.
 */
#include "platform/LinuxDirectoryService.h"

QList<QStringList> LinuxDirectoryService::computerRecordGUIDs(const QString& accountName) {
    Q_UNUSED(accountName);
    return {};
}
