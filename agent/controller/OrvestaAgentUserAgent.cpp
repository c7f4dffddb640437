// The user agent: the messages the controller sends it, with what each changes in its settings,
// and the answers to its requests over the local socket.
//
// Every notice runs on the main thread (plugins' calls are handed over by the plugin host), so
// the settings change and the message goes out in the order the notices reach it.
//
// A request names the user it acts for. Only root's user agent may name anyone: the request of
// any other peer acts in that peer's own login name, so that no user starts scans or
// diagnostics, or answers a restart, in another user's name. Such a peer starts a threat scan only
// while the policy lets users do so. The restart answers (restart now included) act only on a
// restart that is pending, and the ids of a postponement are the restart controller's own.
//
// A menu request that starts work of its own (a threat scan, diagnostics, an asset refresh, an
// update pass) does not start it again while it is under way, nor within MenuRequestGate::kSpanSecs
// after it ended: it is answered as under way, with one line per span, and nothing else is done
// for it. A console job's scan or refresh is not held by it. The lines that tell what a request
// changed of the machine or the daemon (a restart answered, the log level, protection switched)
// are written in an outcome scope, held to a budget of their own apart from the peer's other
// lines; a quit writes its line whatever the budgets, and their count lines, before the process
// ends.
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <cmath>
#include <pwd.h>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CleanAction.h"
#include "agent/controller/OrvestaAgent.h"
#include "agent/shared/RealtimeEventData.h"
#include "agent/shared/RestartOptions.h"
#include "foundation/DateExtensions.h"
#include "foundation/ExceptionText.h"
#include "foundation/JSONSerialization.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserDatabase.h"
#include "foundation/ValueReading.h"
#include "plugins/PluginModule.h"
#include "useragent/CommSocketClient.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kMsgType = QStringLiteral("msgType");
const QString kPostponedAtPattern = QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ssZZZZZ");
constexpr int32_t kRtpPopupType = 3;
constexpr int32_t kDebugPopupType = 2;
constexpr int32_t kRealtimeResultType = 8;
constexpr double kStatusReplySeconds = 0.5;
constexpr double kReminderSeconds = 60 * 60;
constexpr double kScanProgressSaveSeconds = 5;

// User-agent states.
constexpr qint64 kStateUserScanRuns = 4;
constexpr qint64 kStateScanEnded = 7;

std::optional<QString> textValue(const QVariantMap& data, const QString& key) {
    const QVariant value = data.value(key);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

std::optional<QDateTime> dateValue(const QVariantMap& data, const QString& key) {
    const QVariant value = data.value(key);
    if (value.typeId() != QMetaType::QDateTime || !value.toDateTime().isValid()) return std::nullopt;
    return value.toDateTime();
}

// The request's "delay" in seconds; 0 when it is absent, of another kind or not a number.
double delaySeconds(const QVariantMap& data) {
    const double seconds = ValueReading::doubleValue(data.value(QStringLiteral("delay")));
    return std::isnan(seconds) ? 0 : seconds;
}

// The text as a JSON string, quotes included.
QString jsonString(const QString& text) {
    const std::optional<QByteArray> array =
        JSONSerialization::dataWithJSONObject(QVariantList{text}, QJsonDocument::Compact);
    if (!array || array->size() < 2) return QStringLiteral("\"\"");
    return QString::fromUtf8(array->mid(1, array->size() - 2));
}

void insertText(QVariantMap& message, const QString& key, const std::optional<QString>& text) {
    if (text) message.insert(key, *text);
}

QString compactJson(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

// ---- Messages -----------------------------------------------------------------------------------------

void OrvestaAgent::showUserAgentPopupMessage(const std::optional<QString>& title, int32_t type,
                                             const std::optional<QString>& message) {
    if (type == kRtpPopupType && !services_.policy->displayRTPNotifications()) return;
    QVariantMap popup{{kMsgType, QStringLiteral("showPopupMessage")}, {QStringLiteral("type"), type}};
    insertText(popup, QStringLiteral("title"), title);
    const bool protectionPopup = type == 3 || type == 4 || type == 5;
    popup.insert(QStringLiteral("subtitle"), protectionPopup ? services_.userAgentLink->protectionName() : QString(""));
    insertText(popup, QStringLiteral("message"), message);
    postClientsMessageDict(popup);
}

void OrvestaAgent::showUserAgentActiveState(bool) {}

void OrvestaAgent::showUserAgentScanning(bool scanning) { showUserAgentScanning(scanning, std::nullopt); }

void OrvestaAgent::showUserAgentScanning(bool scanning, const std::optional<QString>& error) {
    UserAgentLinkService& userAgent = *services_.userAgentLink;
    if (scanning) {
        userAgent.setLastScanDateTime(clock_->now());
        userAgent.saveSettings();
        if (!userAgent.usernameStartedThreatScan().isEmpty()) setUserAgentState(kStateUserScanRuns);
    } else {
        setUserAgentState(kStateScanEnded);
    }
    QVariantMap message{{kMsgType, QStringLiteral("showScanStatus")}, {QStringLiteral("status"), scanning}};
    insertText(message, QStringLiteral("error"), error);
    postClientsMessageDict(message);
}

void OrvestaAgent::showUserAgentScanningState(int32_t state, bool show, const std::optional<QString>& username,
                                              const std::optional<QString>& itemScanningName, qint64 itemScannedCount,
                                              qint64 threatsDetectedCount) {
    QVariantMap message{{kMsgType, QStringLiteral("setScanningState")},
                        {QStringLiteral("scanState"), state},
                        {QStringLiteral("show"), show}};
    insertText(message, QStringLiteral("currentUser"), username);
    insertText(message, QStringLiteral("currentItemScanningName"), itemScanningName);
    message.insert(QStringLiteral("itemScannedCount"), itemScannedCount);
    message.insert(QStringLiteral("threatsDetectedCount"), threatsDetectedCount);
    postClientsMessageDict(message);

    UserAgentLinkService& userAgent = *services_.userAgentLink;
    if (state == 4 || state == 5 || state == -1 || state == -2) {
        userAgent.setUserAgentState(kStateScanEnded);
        userAgent.setUsernameStartedThreatScan(QString(""));
        userAgent.saveSettings();
    } else if (state == 3 && !userAgent.usernameStartedThreatScan().isEmpty()) {
        setUserAgentState(kStateUserScanRuns);
    }
}

void OrvestaAgent::showUserAgentScanProgress(double progress, const std::optional<QString>& threatName) {
    UserAgentLinkService& userAgent = *services_.userAgentLink;
    userAgent.setLastScanDateTime(clock_->now());
    saveScanProgress();
    QVariantMap message{{kMsgType, QStringLiteral("showScanProgress")}, {QStringLiteral("progress"), progress}};
    insertText(message, QStringLiteral("threatName"), threatName);
    message.insert(QStringLiteral("currentUser"), userAgent.usernameStartedThreatScan());
    postClientsMessageDict(message);
}

void OrvestaAgent::saveScanProgress() {
    if (scanProgressSaveTimer_.isActive()) {
        scanProgressSavePending_ = true;
        return;
    }
    scanProgressSavePending_ = false;
    services_.userAgentLink->saveSettings();
    scanProgressSaveTimer_ = later(kScanProgressSaveSeconds, [this] {
        if (scanProgressSavePending_) saveScanProgress();
    });
}

void OrvestaAgent::showUserAgentScanThreatDetected(const std::optional<QString>& threatName) {
    QVariantMap message{{kMsgType, QStringLiteral("showThreatDetected")}};
    insertText(message, QStringLiteral("threatName"), threatName);
    postClientsMessageDict(message);
}

void OrvestaAgent::setUserAgentIconState(bool show) {
    logger().info(QStringLiteral("Kelvora: Setting User Agent icon state: %1"), show ? 1 : 0);
    postClientsMessageDict({{kMsgType, QStringLiteral("setIconState")}, {QStringLiteral("show"), show}});
}

void OrvestaAgent::showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>& options) {
    QVariantMap message{{kMsgType, QStringLiteral("notifyPromptRestart")}};
    if (options) message.insert(QStringLiteral("restartOptions"), options->dictionary());
    postClientsMessageDict(message);
}

void OrvestaAgent::showUserAgentNotifyRemindUserRestart() {
    postClientsMessageDict({{kMsgType, QStringLiteral("remindUserRestart")}});
}

void OrvestaAgent::notifyScanComplete(int32_t, bool, int32_t) {}

void OrvestaAgent::notifyRealtimeProtectionThreatDetected(const std::optional<QString>& threatName,
                                                          const std::optional<QString>& path, int32_t type,
                                                          const std::optional<QString>& kind,
                                                          const std::optional<QString>& detectionID,
                                                          const std::optional<QString>& cleanAction) {
    logger().info(QStringLiteral("Kelvora: Realtime threat detected: %1"), threatName);
    logger().info(QStringLiteral("Kelvora: Realtime threat path: %1"), path);
    if (services_.policy->displayRTPNotifications()) {
        QVariantMap message{{kMsgType, QStringLiteral("rtpThreatDetected")}};
        insertText(message, QStringLiteral("threatName"), threatName);
        insertText(message, QStringLiteral("path"), path);
        message.insert(QStringLiteral("type"), type);
        message.insert(QStringLiteral("cleanAction"), CleanAction::cleanActionForString(cleanAction.value_or(QString())));
        postClientsMessageDict(message);
    }
    RealtimeEventData detection;
    detection.setDetectionId(detectionID);
    detection.setSource(QStringLiteral("rtp"));
    detection.setStatus(cleanAction);
    detection.setType(kind);
    detection.setThreatName(threatName);
    detection.setLocation(path);
    detection.setDateDetected(DateExtensions::formatLocalDateTimeString(clock_->now()));
    const std::optional<QByteArray> json =
        JSONSerialization::dataWithJSONObject(detection.dictionary(), QJsonDocument::Compact);
    postResultsToOrvestaAsync(std::make_shared<CommandContext>(), kRealtimeResultType,
                              json ? std::optional<QString>(QString::fromUtf8(*json)) : std::nullopt);
}

void OrvestaAgent::notifyRealtimeProtectionChanged(bool enabled) {
    services_.userAgentLink->setRtpEnabled(enabled);
    services_.userAgentLink->saveSettings();
    postClientsMessageDict({{kMsgType, QStringLiteral("rtpEnableStatusChange")}, {QStringLiteral("enabled"), enabled}});
}

void OrvestaAgent::notifyAppBlockProtectionChanged(bool enabled) {
    services_.userAgentLink->setAppBlockEnabled(enabled);
    services_.userAgentLink->saveSettings();
    postClientsMessageDict({{kMsgType, QStringLiteral("appBlockEnableStatusChange")}, {QStringLiteral("enabled"), enabled}});
}

void OrvestaAgent::showDebugNotification(const QString& text) {
    if (!settings_.debugNotifications()) return;
    showUserAgentPopupMessage(QStringLiteral("Quelvane"), kDebugPopupType, text);
}

void OrvestaAgent::notifyGenerateDiagnosticsLogStarted(const QString& username) {
    postClientsMessageDict({{kMsgType, QStringLiteral("generatingDiagnosticLogs")},
                            {QStringLiteral("currentUser"), username}});
    setUserAgentState(8);
}

void OrvestaAgent::notifyGenerateDiagnosticsLogCompleted(const QString& username, bool success,
                                                         const std::optional<QString>& filePath) {
    QVariantMap message{{kMsgType, QStringLiteral("diagnosticLogsComplete")},
                        {QStringLiteral("currentUser"), username},
                        {QStringLiteral("status"), success}};
    if (filePath) message.insert(QStringLiteral("path"), *filePath);
    postClientsMessageDict(message);
    setUserAgentState(9);
}

void OrvestaAgent::replyUserAgentTestCommand() {
    postClientsMessageDict({{kMsgType, QStringLiteral("testDaemonCommunication")}});
}

// ---- The socket server's reports -----------------------------------------------------------------------

void OrvestaAgent::handleSocketServerStopped(CommSocketServer*) {
    logger().debug(QStringLiteral("Kelvora: handleSocketServerStopped:"));
    logger().info(QStringLiteral("Kelvora: Socket server stopped."));
}

void OrvestaAgent::handleSocketClientConnect(CommSocketClient* client) {
    runGuarded([this, client] {
        logger().debug(QStringLiteral("Kelvora: handleSocketClientConnect:"));
        logger().info(QStringLiteral("Kelvora: UserAgent instance connected to socket."));
        setUserAgentIconState(services_.userAgentLink->showMenuIcon());
        // A user agent that reaches the socket has completed its start-up; whether it is the one
        // the daemon started, its process tells.
        if (client) services_.userAgentUpdater->userAgentConnected(client->peerUid(), client->peerPid());
    });
}

void OrvestaAgent::handleSocketClientDisconnect(CommSocketClient*) {
    logger().debug(QStringLiteral("Kelvora: handleSocketClientDisconnect:"));
    logger().info(QStringLiteral("Kelvora: UserAgent instance disconnected from socket."));
}

void OrvestaAgent::handleSocketServerMsgURL(const QUrl& url, CommSocketClient*) {
    logger().debug(QStringLiteral("Kelvora: handleSocketServerMsgURL: %1"), url);
}

void OrvestaAgent::handleSocketServerMsgString(const QString& string, CommSocketClient*) {
    logger().debug(QStringLiteral("Kelvora: handleSocketServerMsgString: %1"), string);
}

void OrvestaAgent::handleSocketServerMsgDict(const QVariantMap& dict, CommSocketClient*) {
    logger().debug(QStringLiteral("Kelvora: handleSocketServerMsgDict: %1"), dict);
}

void OrvestaAgent::handleSocketServerMsgCommand(const QString& command, const QVariant& data, CommSocketClient* client) {
    runGuarded([&] {
        logger().debug(QStringLiteral("Kelvora: handleSocketServerMsgCommand: %1 - %2"), command, data);
        if (data.typeId() != QMetaType::QVariantMap) return;
        const QVariantMap fields = data.toMap();
        if (command == QLatin1String("userAgentCommand")) {
            logger().info(QStringLiteral("Kelvora: Incoming command from user agent: %1"), fields);
            const QVariant commandType = fields.value(QStringLiteral("commandType"));
            const std::optional<QString> type =
                commandType.typeId() == QMetaType::QString ? std::optional<QString>(commandType.toString()) : std::nullopt;
            const std::optional<QString> username = requestUsername(client, textValue(fields, QStringLiteral("currentUser")));
            if (type == QLatin1String("execMenuCommand")) {
                const qint64 tag = ValueReading::integerValue(fields.value(QStringLiteral("tag")));
                const bool scan = tag == MenuCommandThreatScanReport || tag == MenuCommandThreatScanQuarantine;
                const bool fromRoot = !client || client->peerUid() == 0;
                if (scan && !fromRoot && !services_.policy->allowRunThreatScan()) {
                    logger().info(QStringLiteral("Kelvora: The policy does not let users start a threat scan; the "
                                                 "request of %1 is ignored."),
                                  username);
                    return;
                }
                processUserAgentMenuCommand(tag, username);
            } else if (type == QLatin1String("systemCommand")) {
                processUserAgentSystemCommand(ValueReading::integerValue(fields.value(QStringLiteral("commandId"))),
                                              fields, username);
            } else {
                logger().error(QStringLiteral("Kelvora: Unknown command type: %1"), commandType);
            }
        } else if (command == QLatin1String("getEndpointStatus")) {
            answerEndpointStatus();
        }
    });
}

std::optional<QString> OrvestaAgent::requestUsername(const CommSocketClient* client,
                                                     const std::optional<QString>& sent) const {
    if (!client || client->peerUid() == 0) return sent;
    const uid_t uid = client->peerUid();
    QString name = QString::number(uid);
    passwd entry{};
    QByteArray buffer;
    if (UserDatabase::userEntry(uid, entry, buffer) && entry.pw_name && *entry.pw_name)
        name = PathCodec::decode(QByteArray(entry.pw_name));
    if (sent && *sent != name)
        logger().info(QStringLiteral("Kelvora: The user agent of %1 named the user %2; its own user is used."), name, *sent);
    return name;
}

// ---- Requests ----------------------------------------------------------------------------------------------

void OrvestaAgent::processUserAgentSystemCommand(qint64 commandId, const QVariantMap& data,
                                                 const std::optional<QString>& username) {
    RestartControllerService& restart = *services_.restartController;
    // An answer to a restart changes when the machine restarts: what it did, or why it did
    // nothing, is an outcome.
    std::optional<SystemLogger::OutcomeScope> outcome;
    if (commandId == SystemCommandRestartNow || commandId == SystemCommandPostponeRestart ||
        commandId == SystemCommandSetRestartDelay || commandId == SystemCommandRemindLater)
        outcome.emplace();
    switch (commandId) {
    case SystemCommandRestartNow:
        if (restart.systemRestarting()) return;
        // The user agent offers "restart now" on the prompt of a pending restart only; any other
        // program of the console user could otherwise have root reboot the machine at will.
        if (!restart.isSystemScanRestartPending()) {
            logger().info(QStringLiteral("Kelvora: No restart is pending; the machine is not restarted."));
            return;
        }
        logger().info(QStringLiteral("Kelvora: Rebooting system now."));
        restart.restartSystem();
        return;
    case SystemCommandPostponeRestart:
        postponeRestartForUser(data, username);
        return;
    case SystemCommandSetRestartDelay:
        if (!restart.isSystemScanRestartPending() || !restart.allowPostponeReboot()) {
            logger().info(QStringLiteral("Kelvora: No restart that may be delayed is pending; the delay is not set."));
            return;
        }
        restart.setSystemRestart(delaySeconds(data));
        return;
    case SystemCommandRemindLater:
        if (!restart.isSystemScanRestartPending() && !restart.systemRestarting()) {
            logger().info(QStringLiteral("Kelvora: No restart is pending; no reminder is set."));
            return;
        }
        restart.setUserRestartReminderDelay(kReminderSeconds);
        return;
    case SystemCommandCancelThreatScan:
        logger().error(QStringLiteral("Kelvora: User is cancelling threat scan: %1"), username);
        if (const std::shared_ptr<PluginModule> module = services_.pluginManager->getPluginBusyRunningCommand(kThreatScanCommand)) {
            // The plugin's own code: guarded like every call into a plugin.
            try {
                module->cancelCommand();
            } catch (...) {
                logger().exception(QStringLiteral("Kelvora: cancelCommand: %1"), ExceptionText::current());
            }
        }
        return;
    default:
        logger().error(QStringLiteral("Kelvora: Unknown command: %1"), commandId);
    }
}

void OrvestaAgent::postponeRestartForUser(const QVariantMap& data, const std::optional<QString>& username) {
    RestartControllerService& restart = *services_.restartController;
    if (!restart.isSystemScanRestartPending()) {
        logger().info(QStringLiteral("Kelvora: No restart is pending; nothing is postponed."));
        return;
    }
    const double delay = delaySeconds(data);
    const qint32 minutes = ValueReading::intValue(QVariant(delay / 60));
    logger().info(QStringLiteral("Kelvora: User %1 is postponing restart by %2 minutes."), username, minutes);
    if (!restart.postponeRestart(delay)) return;

    QJsonObject details{{QStringLiteral("message"),
                         LogFormat::format(QStringLiteral("Reboot Postponed by %1 for %2 minutes."), username, minutes)}};
    if (const std::optional<QDateTime> timeStamp = dateValue(data, QStringLiteral("timeStamp")))
        details.insert(QStringLiteral("postponed_at"), DateExtensions::formatDate(*timeStamp, kPostponedAtPattern));
    const std::optional<QString> scheduleId = restart.schedule_id();
    if (scheduleId) details.insert(QStringLiteral("schedule_id"), *scheduleId);
    const std::optional<QString> jobId = restart.job_id();
    if (jobId) details.insert(QStringLiteral("job_id"), jobId->toLower());

    auto context = std::make_shared<CommandContext>();
    context->setJobId(jobId);
    context->setEventDetails(compactJson(details));
    orvestaEvent(QStringLiteral("event.machine.reboot.postponed"), context);
}

void OrvestaAgent::answerEndpointStatus() {
    const QString protectionName = services_.pluginManager->pluginFriendlyNameForType(PluginTypeProtection);
    const QVariantMap reply{{QStringLiteral("protectionName"), protectionName},
                            {QStringLiteral("iconState"), services_.policy->showTrayIcon()},
                            {kMsgType, QStringLiteral("showScanStatus")}};
    services_.userAgentLink->setProtectionName(protectionName);
    services_.userAgentLink->saveSettings();
    statusReplyTimers_.remove_if([](const AgentClock::Timer& timer) { return !timer.isActive(); });
    // The answer's lines count as the request's, as if it were answered at once.
    statusReplyTimers_.push_back(
        later(kStatusReplySeconds, [this, reply, lines = SystemLogger::LineFilterScope::current()] {
            const SystemLogger::LineFilterScope requestLines(lines);
            postEndpointStatusResponse(reply);
        }));
}

void OrvestaAgent::postEndpointStatusResponse(const QVariantMap& response) { postClientsMessageDict(response); }

std::optional<QString> OrvestaAgent::threatScanData(const std::optional<QString>& username, bool remove) {
    const QString removal = QStringLiteral("\"type\":\"ThreatScan\",\"remove\":true");
    if (!username) {
        if (!remove) return std::nullopt;
        return QStringLiteral("{\"scan_settings\":{") + removal + QStringLiteral("}}");
    }
    QString settings = QStringLiteral("\"username\":") + jsonString(*username);
    if (remove) settings += QLatin1Char(',') + removal;
    return QStringLiteral("{\"scan_settings\":{") + settings + QStringLiteral("}}");
}

bool OrvestaAgent::menuRequestMayStart(MenuRequestGate& gate, bool underWay, const QString& work,
                                       const std::optional<QString>& username) {
    switch (gate.answer(clock_->bootTime(), underWay)) {
    case MenuRequestGate::Answer::Start: return true;
    case MenuRequestGate::Answer::UnderWay:
        logger().info(QStringLiteral("Kelvora: %1 is under way or ended less than %2 s ago; the request of %3 is not "
                                     "started again."),
                      work, MenuRequestGate::kSpanSecs, username);
        return false;
    case MenuRequestGate::Answer::UnderWayNoLine: return false;
    }
    return false;
}

void OrvestaAgent::startMenuPluginWork(MenuPluginWork& work, const std::optional<QString>& data) {
    work.entry.reset();
    // Under way while its entry is queued: running, waiting for its busy plugin, or for a plugin
    // that is not loaded. A dispatch that queued nothing (the plugin's own failure, no plugin for
    // it, a stop under way) leaves nothing under way.
    execCommand(work.command, nullptr, data, nullptr, &work.entry);
    if (!work.entry) work.requests.ended(clock_->bootTime());
}

void OrvestaAgent::menuPluginWorkLeftQueue(const std::shared_ptr<Command>& command) {
    for (MenuPluginWork* work : {&menuAssetRefresh_, &menuThreatScan_}) {
        if (!command || work->entry != command) continue;
        work->entry.reset();
        work->requests.ended(clock_->bootTime());
    }
}

void OrvestaAgent::setLogLevelForUser(qint64 level, const std::optional<QString>& username) {
    const SystemLogger::OutcomeScope outcome;
    // Written before the level changes: a level that hides it comes after it.
    logger().info(QStringLiteral("Kelvora: User %1 is setting the log level to %2."), username,
                  SystemLogger::getLogLevelName(level).trimmed());
    setLogLevel(level);
}

void OrvestaAgent::switchProtectionForUser(bool appBlock, bool enabled, const std::optional<QString>& username) {
    const SystemLogger::OutcomeScope outcome;
    logger().info(QStringLiteral("Kelvora: User %1 is turning %2 %3."), username,
                  appBlock ? QStringLiteral("application blocking") : QStringLiteral("real-time protection"),
                  enabled ? QStringLiteral("on") : QStringLiteral("off"));
    if (appBlock)
        services_.pluginManager->setAppBlockEnabled(enabled);
    else
        services_.pluginManager->setRTPEnabled(enabled);
}

void OrvestaAgent::processUserAgentMenuCommand(qint64 tag, const std::optional<QString>& username) {
    showDebugNotification(QStringLiteral("Processing user menu command"));
    switch (tag) {
    case MenuCommandThreatScanReport:
    case MenuCommandThreatScanQuarantine: {
        // Either kind of scan holds both: the plugin runs one scan at a time.
        if (!menuRequestMayStart(menuThreatScan_.requests, bool(menuThreatScan_.entry), QStringLiteral("A threat scan"), username))
            return;
        const bool remove = tag == MenuCommandThreatScanQuarantine;
        logger().info(remove ? QStringLiteral("Kelvora: Starting user initiated threat scan + quarantine for user: %1")
                             : QStringLiteral("Kelvora: Starting user initiated threat scan + report for user: %1"),
                      username);
        services_.userAgentLink->setUsernameStartedThreatScan(username.value_or(QString()));
        services_.userAgentLink->saveSettings();
        startMenuPluginWork(menuThreatScan_, threatScanData(username, remove));
        return;
    }
    case MenuCommandAssetRefresh:
        if (menuRequestMayStart(menuAssetRefresh_.requests, bool(menuAssetRefresh_.entry), QStringLiteral("An asset refresh"), username))
            startMenuPluginWork(menuAssetRefresh_, std::nullopt);
        return;
    case MenuCommandEnableRealTimeProtection: switchProtectionForUser(false, true, username); return;
    case MenuCommandDisableRealTimeProtection: switchProtectionForUser(false, false, username); return;
    case MenuCommandEnableAppBlock: switchProtectionForUser(true, true, username); return;
    case MenuCommandDisableAppBlock: switchProtectionForUser(true, false, username); return;
    case MenuCommandCheckUpdates:
        // Any pass under way (the timer's, a policy's) checks what this one would.
        if (menuRequestMayStart(updateCheckRequests_, updateCheckActive_, QStringLiteral("An update check"), username))
            checkUpdates(false);
        return;
    case MenuCommandDiagnostics:
        // A run of any cause: runs come one at a time.
        if (menuRequestMayStart(diagnosticsRequests_, diagnosticsUnderWay(), QStringLiteral("A diagnostics run"), username))
            execDiagnosticCommand(nullptr, username);
        return;
    case MenuCommandLogLevelDebug:
    case MenuCommandDebugLoggingOn: setLogLevelForUser(LogLevelDebug, username); return;
    case MenuCommandLogLevelInfo:
    case MenuCommandDebugLoggingOff: setLogLevelForUser(LogLevelInfo, username); return;
    case MenuCommandLogLevelWarning: setLogLevelForUser(LogLevelWarning, username); return;
    case MenuCommandLogLevelError: setLogLevelForUser(LogLevelError, username); return;
    case MenuCommandTestDaemon: replyUserAgentTestCommand(); return;
    case MenuCommandQuit: {
        // At most once in a process's life: written whatever the peer's budgets.
        const SystemLogger::LineFilterScope unfiltered(nullptr);
        logger().info(QStringLiteral("Kelvora: User %1 asked the daemon to quit: exiting."), username);
        // The service unit starts the daemon again.
        exitProcess();
        return;
    }
    default: return;
    }
}
