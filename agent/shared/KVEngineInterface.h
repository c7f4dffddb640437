// The host's fetch service for plugins: a plugin reads from the console, asks whether a scheduled
// task exists or adds one of its own. The controller implements it; plugins get it from the
// plugin manager.
#pragma once

#include <QString>
#include <QVariant>
#include <memory>

class PluginModule;

class KVEngineInterface {
public:
    virtual ~KVEngineInterface() = default;

    // Accepts the request at once and answers it later on another thread through the plugin's
    // orvestaFetchResults, handing the fetch identifier back unchanged. The plugin is held weakly:
    // the answer for a plugin that has been unloaded by then is dropped.
    virtual bool fetchFromOrvesta(const QVariant& fetchID, const QString& url, const std::weak_ptr<PluginModule>& plugin) = 0;
};
