// What the command queue asks of a scheduled task: the command it runs and its id, which the
// task's queued runs carry as their context's schedule id.
#pragma once

#include <QString>
#include <optional>

class ScheduledTaskIdentity {
public:
    virtual ~ScheduledTaskIdentity() = default;
    virtual std::optional<QString> command() const = 0;
    virtual std::optional<QString> taskID() const = 0;
};
