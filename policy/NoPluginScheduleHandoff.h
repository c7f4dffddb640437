// The hand-off used while no plugin can be asked: every schedule item stays with the scheduler.
#pragma once

#include "policy/PluginScheduleHandoff.h"

class NoPluginScheduleHandoff : public PluginScheduleHandoff {
public:
    bool handOffSchedule(const QString& command, const QVariantMap& item) override {
        (void)command;
        (void)item;
        return false;
    }
};
