// Restart requests of plugins, the scan-reboot notice and the fetch service.
//
// A restart request runs on the main thread (the plugin host hands a plugin's call over whole),
// so the test for a pending restart and the arming of the new one are one step: of two requests
// at once, one arms and the other finds it pending.
//
// A fetch runs on a pool of its own, never the shared one: a web fetch blocks its thread for up
// to the transfer timeout, and several plugins may fetch at once.
#include <QJsonDocument>
#include <QThreadPool>
#include <exception>
#include <mutex>

#include "agent/controller/OrvestaAgent.h"
#include "agent/shared/RestartOptions.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ExceptionText.h"
#include "foundation/JSONSerialization.h"
#include "foundation/LogFormat.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "plugins/PluginModule.h"
#include "policy/ScheduledTask.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kIsScheduledPrefix = QStringLiteral(":is_scheduled:");
const QString kSchedulePrefix = QStringLiteral(":schedule:");

// The fetch service's threads, made on first use and never destroyed.
QThreadPool& fetchPool() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(4);
        return made;
    }();
    return *pool;
}

// Held over the test for a task's name and the addition, so that two requests for one name
// add one task.
std::mutex& scheduleRequestMutex() {
    static std::mutex mutex;
    return mutex;
}

// ":schedule:": the task given as a JSON object, added and saved unless a task's id or name
// equals its name. The task's JSON whether or not it was added; "" for text that is not an
// object or a task without a name, which add nothing.
QString scheduleTask(SchedulerService& scheduler, const std::shared_ptr<AgentClock>& clock, const QString& json) {
    const std::optional<QVariant> parsed = JSONSerialization::JSONObjectWithData(json.toUtf8());
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) return QString();
    const std::shared_ptr<ScheduledTask> task = ScheduledTask::initWithDictionary(parsed->toMap(), clock);
    const std::optional<QString> name = task->name();
    if (!name || name->isEmpty()) return QString();
    {
        std::lock_guard lock(scheduleRequestMutex());
        if (!scheduler.isScheduled(*name) && scheduler.addScheduledTask(task)) scheduler.save();
    }
    const std::optional<QByteArray> text = JSONSerialization::dataWithJSONObject(task->dictionary(), QJsonDocument::Compact);
    return text ? QString::fromUtf8(*text) : QString();
}

// The popup's title: the seconds as whole minutes, cut toward zero ("%d" of seconds / 60).
QString restartPopupTitle(double seconds) {
    return LogFormat::format(QStringLiteral("Rebooting system in %1 minutes"), ValueReading::intValue(QVariant(seconds / 60)));
}

QString fetchResult(SchedulerService& scheduler, const std::shared_ptr<AgentClock>& clock,
                    OrvestaWebService& webService, const QString& url) {
    if (url.startsWith(kIsScheduledPrefix))
        return scheduler.isScheduled(url.mid(kIsScheduledPrefix.size())) ? QStringLiteral("1") : QStringLiteral("0");
    if (url.startsWith(kSchedulePrefix)) return scheduleTask(scheduler, clock, url.mid(kSchedulePrefix.size()));
    return webService.getRequestSync(url);
}

}  // namespace

void OrvestaAgent::setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                                    const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                                    const std::optional<QString>& scheduleID) {
    setSystemRestart(seconds, message, allowPostpone, delayRule, jobID, scheduleID, 1);
}

void OrvestaAgent::setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                                    const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                                    const std::optional<QString>& scheduleID, qint64) {
    logger().info(QStringLiteral("Kelvora: setSystemRestart:"));
    RestartControllerService& restartController = *services_.restartController;
    if (restartController.isSystemScanRestartPending()) {
        logger().info(QStringLiteral("Kelvora: A previous system restart is pending."));
        return;
    }
    showUserAgentPopupMessage(restartPopupTitle(seconds), 1, message);

    RestartOptions options;
    options.setTimeUntilRestart(seconds);
    options.setAllowPostponeReboot(allowPostpone);
    options.setRestartMessage(message);
    options.setRebootDelayRule(delayRule);
    options.setJob_id(jobID);
    options.setSchedule_id(scheduleID);
    logger().info(QStringLiteral("Kelvora: Setting system restart: %1"), options.dictionary());
    restartController.setSystemRestartWithOptions(options);
    restartController.updateNotifyPromptTimer();
    setRebootPending(true);
}

void OrvestaAgent::setSystemNeedsScanReboot(bool needsReboot) {
    logger().info(QStringLiteral("Kelvora: setSystemNeedsScanReboot:%1"), needsReboot ? 1 : 0);
    if (needsReboot) postOrvestaRebootRequiredEvent(1);
}

bool OrvestaAgent::fetchFromOrvesta(const QVariant& fetchID, const QString& url, const std::weak_ptr<PluginModule>& plugin) {
    fetchPool().start([fetchID, url = PluginModule::hostCopy(url), plugin, scheduler = services_.scheduler, clock = clock_,
                       &webService = orvestaWebService_] {
        // Held beyond the guard: an exception of the plugin's own is read while its code is mapped.
        std::shared_ptr<PluginModule> module;
        try {
            const QString result = fetchResult(*scheduler, clock, webService, url);
            module = plugin.lock();
            if (!module || !module->orvestaFetchResults(result, fetchID))
                logger().error(QStringLiteral("Kelvora: Could not callback to plugin with orvestaFetchResults:"));
        } catch (...) {
            logger().exception(QStringLiteral("Kelvora: Error fetching from Orvesta: %1, %2"), fetchID, ExceptionText::current());
        }
    });
    return true;
}
