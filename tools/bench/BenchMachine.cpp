/*
 * Saves the settings, a policy and the update service's address in turn, before a daemon is
 * started on them. The console must already be listening, because its port goes into the saved
 * URL.
 */
#include "BenchMachine.h"

#include <QFile>
#include <QVariantMap>

#include "agent/shared/AgentSettings.h"
#include "foundation/FolderPaths.h"
#include "policy/PolicyFile.h"

std::optional<QString> Bench::prepareRegisteredMachine(int consolePort) {
    if (consolePort == 0) return QStringLiteral("the test console did not start");
    AgentSettings settings;
    settings.load();
    settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1/").arg(consolePort));
    settings.setAuthToken(QStringLiteral("auth-bench"));
    settings.setRefreshToken(QStringLiteral("refresh-bench"));
    // Kept equal to the stored policy's etag below, which the rows' sync answers repeat where they
    // carry one.
    settings.setPolicyETAG(QStringLiteral("pe-0"));
    settings.save();
    PolicyFile policy;
    const QVariantMap stored{{"name", "Stored"}, {"etag", "pe-0"}};
    policy.parsePolicyJSONDictionary(stored);
    policy.setPolicyJSONDictionary(stored);
    policy.save();
    QFile service(FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + "/update_service.txt");
    // WriteOnly truncates, so a repeated call replaces the line instead of adding another.
    if (!service.open(QIODevice::WriteOnly) || service.write("url=http://127.0.0.1:9/\n") < 0)
        return QStringLiteral("the update service file could not be written");
    return std::nullopt;
}
