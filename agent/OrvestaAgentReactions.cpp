// The reactions to the push channel, the scheduler's due tasks and the diagnostics command. Not
// built yet: due tasks are not run.
#include "agent/CommandQueue.h"
#include "agent/OrvestaAgent.h"

void OrvestaAgent::scheduledTaskShouldStart(const std::shared_ptr<ScheduledTaskView>&) {}

bool OrvestaAgent::isScheduledTaskQueued(const std::shared_ptr<ScheduledTaskView>& task) {
    return task && commandQueue_.isTaskQueued(*task);
}

bool OrvestaAgent::isScheduledTaskExecuting(const std::shared_ptr<ScheduledTaskView>&) { return false; }
