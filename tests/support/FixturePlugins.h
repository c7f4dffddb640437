// The fixture plugins of the test build (tests/fixtureplugins): their bundles, the policy that
// enables them, and what they wrote to their log file.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <utility>

namespace TestSupport {

// A built fixture bundle: "alpha" gives ".../alpha.plugin", "update-1.0.9/update" gives
// ".../update-1.0.9/update.plugin".
QString fixturePluginBundle(const QString& name);

// A policy document (the console's policy answer) enabling the plugin packages, each with its
// policy object when that is not empty.
QVariantMap pluginPolicyDocument(const QList<std::pair<QString, QVariantMap>>& plugins);

// A plugin's policy object that makes the fixture plugin answer with these commands.
QVariantMap fixtureCommands(const QStringList& commands, const QVariantMap& more = {});

// The events the fixture plugins of that label (the bundle's file name less ".plugin") wrote to
// the log file, in order.
QStringList fixturePluginEvents(const QString& logPath, const QString& label);

}  // namespace TestSupport
