/*
 * Builds the inputs for tests with fixture plugins and reads back their results. The policy
 * document names the packages to load, and a package's policy object can carry the commands from
 * fixtureCommands(). What the plugins then log is filtered by label.
 */
#include "support/FixturePlugins.h"

#include <QVariantList>

#include "support/TestSupport.h"

namespace TestSupport {

QString fixturePluginBundle(const QString& name) {
    return binaryDir() + "/tests/fixtureplugins/" + name + ".plugin";
}

QVariantMap pluginPolicyDocument(const QList<std::pair<QString, QVariantMap>>& plugins) {
    QVariantList packages;
    for (const auto& [name, object] : plugins) {
        QVariantMap package{{"product_name", name},
                            {"palomir_os_packages", QVariantList{QVariantMap{{"operating_system", "mac"},
                                                                             {"palomir_package_name", name}}}}};
        if (!object.isEmpty()) package.insert("policy", object);
        packages.append(package);
    }
    return {{"name", "Test"}, {"etag", "etag-test"},
            {"contents", QVariantMap{{"status", "active"}, {"policy", QVariantMap{}}, {"packages", packages}}}};
}

QVariantMap fixtureCommands(const QStringList& commands, const QVariantMap& more) {
    QVariantMap object = more;
    // Inserted last, so these commands replace any "commands" entry already in more.
    object.insert("commands", commands);
    return object;
}

QStringList fixturePluginEvents(const QString& logPath, const QString& label) {
    QStringList list;
    const QString prefix = label + ": ";
    for (const QString& line : QString::fromUtf8(readFile(logPath)).split('\n'))
        if (line.startsWith(prefix)) list.append(line.mid(prefix.size()));
    return list;
}

}  // namespace TestSupport
