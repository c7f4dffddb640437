// The scheduler's plugin hand-off through the plugin manager: a console schedule item goes to the
// loaded plugin that registered its command when that plugin keeps its schedules itself. Called by
// the scheduler's intake on the main thread, where the plugin manager is used.
#pragma once

#include <memory>

#include "policy/PluginScheduleHandoff.h"

class PluginManagerService;

class PluginManagerScheduleHandoff : public PluginScheduleHandoff {
public:
    explicit PluginManagerScheduleHandoff(std::shared_ptr<PluginManagerService> pluginManager);

    bool handOffSchedule(const QString& command, const QVariantMap& item) override;

private:
    const std::shared_ptr<PluginManagerService> pluginManager_;
};
