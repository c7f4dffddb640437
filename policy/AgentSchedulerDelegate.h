// The receiver of the scheduler's due tasks: the agent controller, which runs a task's command
// like a console job with the task's schedule id and etag.
#pragma once

#include <memory>

#include "agent/shared/ScheduledTaskView.h"

class AgentSchedulerDelegate {
public:
    virtual ~AgentSchedulerDelegate() = default;
    // On the main thread: the task fell due, or had an occurrence while the machine slept. Its
    // last hand-over time is already set. Optional.
    virtual void scheduledTaskShouldStart(const std::shared_ptr<ScheduledTaskView>& task) { (void)task; }
};
