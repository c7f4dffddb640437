// What the controller reads of a scheduled task that has fallen due, to decide whether to run it
// and to build the run's context: its name, its command with the command's data, the console's
// schedule id and etag, its RRULE text and when it was last handed over for running.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "agent/shared/ScheduledTaskIdentity.h"

class ScheduledTaskView : public ScheduledTaskIdentity {
public:
    virtual std::optional<QString> name() const = 0;
    virtual std::optional<QString> data() const = 0;
    virtual std::optional<QString> etag() const = 0;
    virtual std::optional<QString> rrule() const = 0;
    virtual std::optional<QDateTime> lastExecuteTime() const = 0;
};
