#include "agent/RestartController.h"

#include <algorithm>
#include <cmath>

#include "agent/shared/OrvestaAgentInterface.h"
#include "agent/shared/RestartOptions.h"
#include "agent/System.h"
#include "foundation/LogFormat.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

// A number of seconds or minutes as the log lines write it: cut to a whole number, NaN as 0 and
// values beyond the range as its limit.
qint32 whole(double value) { return ValueReading::intValue(QVariant(value)); }

// The moment the seconds from now, for the log. Delays beyond any meaningful date are held to
// about 300,000 years, so the date stays in range.
QDateTime momentAfter(const QDateTime& now, double seconds) {
    if (std::isnan(seconds)) return now;
    constexpr double kBoundSeconds = 1e13;
    return now.addMSecs(qint64(std::clamp(seconds, -kBoundSeconds, kBoundSeconds) * 1000));
}

}  // namespace

RestartController& RestartController::instance() {
    // Never destroyed: its timers may still be armed when the process ends.
    static auto* controller = new RestartController(AgentClock::systemClock(), [] { return System::restart(); }, nullptr);
    return *controller;
}

RestartController::RestartController(std::shared_ptr<AgentClock> clock, RestartCall restart,
                                     OrvestaAgentInterface* interface)
    : clock_(std::move(clock)), restart_(std::move(restart)), orvestaAgentInterface_(interface) {}

AgentClock::Timer RestartController::armTimer(double seconds, void (RestartController::*tick)()) {
    // The field holding the handle cancels the timer before this controller can go.
    return clock_->singleShot(seconds, [this, tick] { (this->*tick)(); });
}

void RestartController::setSystemRestart(double seconds) {
    logger().info(QStringLiteral("RestartController: setSystemRestart:"));
    logger().info(QStringLiteral("RestartController: System restart will occur in %1 minutes."), whole(seconds / 60));
    timeUntilRestart_ = seconds;
    restartMode_ = RestartModeSystem;
    startRestartTimer();
}

void RestartController::setSystemRestartWithOptions(const RestartOptions& options) {
    logger().info(QStringLiteral("RestartController: setSystemRestartWithOptions: %1"), options.dictionary());
    timeUntilRestart_ = options.timeUntilRestart();
    allowPostponeReboot_ = options.allowPostponeReboot();
    restartMessage_ = options.restartMessage();
    rebootDelayRule_ = options.rebootDelayRule();
    job_id_ = options.job_id();
    schedule_id_ = options.schedule_id();
    restartMode_ = RestartModeSystem;
}

bool RestartController::postponeRestart(double seconds) {
    // Postponing nothing would arm a restart nobody asked for.
    if (!isSystemScanRestartPending()) {
        logger().info(QStringLiteral("RestartController: No system restart is pending; nothing to postpone."));
        return false;
    }
    if (!allowPostponeReboot_) {
        logger().info(QStringLiteral("RestartController: The pending system restart may not be postponed."));
        return false;
    }
    logger().info(QStringLiteral("RestartController: User is postponing system restart by %1 minutes."), whole(seconds) / 60);
    stopRestartTimer();
    timeUntilRestart_ = seconds;
    updateNotifyPromptTimer();
    return true;
}

void RestartController::setUserRestartReminderDelay(double seconds) {
    logger().info(QStringLiteral("RestartController: Scheduling restart reminder in %1 minutes."), whole(seconds / 60));
    userReminderPromptTimer_.arm(armTimer(seconds, &RestartController::remindUserRestartPrompt));
    restartMode_ = RestartModeUserReminder;
}

void RestartController::remindUserRestartPrompt() {
    userReminderPromptTimer_.clear();
    if (orvestaAgentInterface_) orvestaAgentInterface_->showUserAgentNotifyRemindUserRestart();
}

void RestartController::stopRestartTimer() { restartTimer_.timer.cancel(); }

void RestartController::startRestartTimer() {
    stopRestartTimer();
    logger().info(QStringLiteral("RestartController: Setting system restart timer for %1 seconds."), whole(timeUntilRestart_));
    logger().info(QStringLiteral("RestartController: System will restart at %1"), momentAfter(clock_->now(), timeUntilRestart_));
    restartTimer_.arm(armTimer(timeUntilRestart_, &RestartController::restartTimerTick));
}

void RestartController::restartTimerTick() {
    logger().info(QStringLiteral("RestartController: Restart delay complete."));
    restartSystem();
}

void RestartController::updateNotifyPromptTimer() {
    timeForCountdownDelay_ = timeUntilRestart_ <= 600 ? 60 : 600;
    setNotifyTimer(timeUntilRestart_ - timeForCountdownDelay_);
}

void RestartController::setNotifyTimer(double seconds) {
    notifyPromptTimer_.clear();
    if (seconds == 0) {
        notifyPromptTimerTick();
        return;
    }
    notifyPromptTimer_.arm(armTimer(seconds, &RestartController::notifyPromptTimerTick));
}

void RestartController::notifyPromptTimerTick() { notifyUserAgent(); }

void RestartController::restartSystem() {
    if (systemRestarting_) return;
    // Clearing the fields cancels their timers: an earlier countdown can no longer restart the
    // machine before the time announced by a later one.
    restartTimer_.clear();
    notifyPromptTimer_.clear();
    logger().info(QStringLiteral("RestartController: restartSystem:"));
    logger().flush();
    logger().info(QStringLiteral("RestartController: Setting %1 minute timer for restart check reminder."),
                  whole(kRestartCheckSeconds / 60));
    systemRestartReminderPromptTimer_.arm(
        armTimer(kRestartCheckSeconds, &RestartController::notifySystemRestartReminderTimerTick));
    logger().info(QStringLiteral("RestartController: Restarting system."));
    logger().flush();
    systemRestarting_ = true;
    // Whether the machine accepted is not looked at: if it is still up at the check, the user is
    // asked again.
    if (restart_) restart_();
}

void RestartController::notifySystemRestartReminderTimerTick() {
    logger().info(QStringLiteral("RestartController: Restart check timer elapsed."));
    logger().info(QStringLiteral("RestartController: System should have restarted."));
    systemRestarting_ = false;
    if (restartMode_ == RestartModeSystem) {
        notifyUserAgent();
    } else if (restartMode_ == RestartModeUserReminder) {
        remindUserRestartPrompt();
    }
}

void RestartController::notifyUserAgent() {
    if (orvestaAgentInterface_) {
        auto options = std::make_shared<RestartOptions>();
        options->setRestartMessage(restartMessage_);
        options->setRebootDelayRule(rebootDelayRule_);
        options->setAllowPostponeReboot(allowPostponeReboot_);
        options->setTimeUntilRestart(timeForCountdownDelay_);
        orvestaAgentInterface_->showUserAgentNotifyPromptRestart(options);
    }
    setSystemRestart(timeUntilRestart_);
}

bool RestartController::isScanRestartPending() const {
    return notifyPromptTimer_.held || restartTimer_.held || userReminderPromptTimer_.held;
}

bool RestartController::isSystemScanRestartPending() const { return notifyPromptTimer_.held || restartTimer_.held; }

bool RestartController::isUserScanRestartPending() const { return userReminderPromptTimer_.held; }
