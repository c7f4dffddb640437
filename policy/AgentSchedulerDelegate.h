// What the scheduler asks of its delegate, the agent controller: to start a task that has fallen
// due (on the main thread), and whether a task's command is queued or running already.
#pragma once

#include <memory>

#include "agent/ScheduledTaskView.h"

class AgentSchedulerDelegate {
public:
    virtual ~AgentSchedulerDelegate() = default;

    virtual void scheduledTaskShouldStart(const std::shared_ptr<ScheduledTaskView>& task) = 0;
    virtual bool isScheduledTaskQueued(const std::shared_ptr<ScheduledTaskView>& task) = 0;
    virtual bool isScheduledTaskExecuting(const std::shared_ptr<ScheduledTaskView>& task) = 0;
};
