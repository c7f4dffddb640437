// How the scheduler hands a console schedule item to the plugin that owns the item's command when
// that plugin keeps its schedules itself. The plugin manager provides it; until plugins can be
// loaded, NoPluginScheduleHandoff stands in and no plugin takes an item.
#pragma once

#include <QString>
#include <QVariantMap>

class PluginScheduleHandoff {
public:
    virtual ~PluginScheduleHandoff() = default;
    // When a plugin owns the command and answers YES to handlesScheduling, passes it the whole
    // item as received (its setSchedule) and answers true; false when no plugin owns the command
    // or its plugin does not take schedules. Called with no lock of the scheduler held.
    virtual bool handOffSchedule(const QString& command, const QVariantMap& item) = 0;
};
