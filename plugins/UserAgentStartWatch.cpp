/*
 * Follows one start at a time: startMade or resume arms the poll timer, and the watch ends in
 * userAgentConnected or in failed. The verdict goes to a trial object built anew for each call, so
 * the record on disk decides, while mayBeOnTrial_ only remembers the last answer.
 */
#include "plugins/UserAgentStartWatch.h"

#include "foundation/SystemLogger.h"
#include "plugins/UserAgentUpdateTrial.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

UserAgentStartWatch::UserAgentStartWatch(std::shared_ptr<UserAgentControl> control, std::shared_ptr<AgentClock> clock,
                                         std::function<QString()> bundlePath, std::function<void()> rolledBack)
    : control_(std::move(control)),
      clock_(std::move(clock)),
      bundlePath_(std::move(bundlePath)),
      rolledBack_(std::move(rolledBack)) {}

void UserAgentStartWatch::startMade(bool running) {
    // Cancelled before anything else, so that the timer of an earlier start cannot judge this one,
    // even when this one is not watched.
    poll_.cancel();
    mayBeOnTrial_ = UserAgentUpdateTrial(bundlePath_()).onTrial();
    if (!mayBeOnTrial_ || !running) return;
    watch();
}

void UserAgentStartWatch::resume() {
    // A watch under way keeps its own start time; beginning again would extend its deadline.
    if (isWatching()) return;
    mayBeOnTrial_ = UserAgentUpdateTrial(bundlePath_()).onTrial();
    if (!mayBeOnTrial_) return;
    logger().info(QStringLiteral("UserAgentUpdater: The user agent's update is on trial: starting the user agent."));
    if (control_->start()) watch();
}

void UserAgentStartWatch::userAgentConnected(uid_t uid, pid_t pid) {
    if (uid == 0 || !mayBeOnTrial_) return;
    if (!control_->isUserAgentProcess(pid)) {
        logger().info(QStringLiteral("UserAgentUpdater: A program other than the user agent connected (pid %1): the "
                                     "update on trial stays on trial."),
                      qint64(pid));
        return;
    }
    poll_.cancel();
    mayBeOnTrial_ = false;
    UserAgentUpdateTrial(bundlePath_()).startupCompleted();
}

void UserAgentStartWatch::watch() {
    startedAt_ = clock_->bootTime();
    stoppedAt_ = 0;
    poll_ = clock_->repeatingTimer(kPollSeconds, [this] { poll(); });
}

void UserAgentStartWatch::poll() {
    const double now = clock_->bootTime();
    if (control_->isRunning()) {
        // For a start at 100 s with no connection, the polls before 160 s return; the first from
        // 160 s on asks the copy to end. Suppose that is at 160 s: the failure counts at the first
        // poll that finds no copy running, or at 170 s if one still runs.
        if (stoppedAt_ == 0 && now - startedAt_ >= kStartupBoundSeconds) {
            logger().info(QStringLiteral("UserAgentUpdater: The user agent did not connect within %1 seconds of its start: "
                                         "it is ended."),
                          kStartupBoundSeconds);
            stoppedAt_ = now;
            control_->stop();
            return;
        }
        if (stoppedAt_ == 0 || now - stoppedAt_ < kStopBoundSeconds) return;
    }
    failed();
}

void UserAgentStartWatch::failed() {
    poll_.cancel();
    switch (UserAgentUpdateTrial(bundlePath_()).startFailed()) {
    case UserAgentUpdateTrial::AfterFailure::StartAgain:
        // Going through startMade gives the new start fresh times. If nothing could be started, no
        // timer runs, but mayBeOnTrial_ stays set and a later connection can still confirm the
        // version.
        startMade(control_->start());
        return;
    case UserAgentUpdateTrial::AfterFailure::RolledBack:
        mayBeOnTrial_ = false;
        if (rolledBack_) rolledBack_();
        control_->start();
        return;
    case UserAgentUpdateTrial::AfterFailure::NotOnTrial:
        mayBeOnTrial_ = false;
        return;
    }
}
