/*
 * Looks up this computer's record in the directory service. The host name is turned into an
 * account name, and the first value of each matching record is taken in turn.
 */
#include "inventory/ActiveDirectory.h"

#include "foundation/SystemLogger.h"
#include "inventory/MachineInfo.h"
#include "platform/DirectoryService.h"

QString ActiveDirectory::machineUUID() {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("ActiveDirectory: Getting computer objectGUID..."));

    QString accountName = MachineInfo::getHostName().value_or(QString());
    // "Accounting-Mac-07" has 17 characters and becomes "accounting-mac-$", while a name of up to
    // 15 keeps its case. Without a host name only "$" is searched for.
    if (accountName.size() > 15) accountName = accountName.left(15).toLower();
    accountName += QLatin1Char('$');
    log.info(QStringLiteral("ActiveDirectory: AD computer name: %1"), accountName);

    QString guid;
    for (const QStringList& values : DirectoryService::current()->computerRecordGUIDs(accountName)) {
        if (values.isEmpty()) continue;
        guid = values.first();
        log.info(QStringLiteral("ActiveDirectory: Machine objectGUID: %1"), guid);
    }
    return guid;
}
