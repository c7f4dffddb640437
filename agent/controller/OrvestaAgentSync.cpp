// The console sync and the fetches of the policy, the schedule and the exclusion list; the
// console-requested uninstall.
//
// A sync answer is first turned into a plan (planSyncResponse, no state touched), then applied
// step by step. One request of each kind is in flight at a time: its flag is set when it is sent
// and cleared once its completion has run. A document fetch that a sync started and that fails
// puts back the etag the sync replaced, so that the next sync fetches the document again.
#include <QUrl>
#include <utility>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/OrvestaAgent.h"
#include "agent/shared/RecordFields.h"
#include "agent/controller/RequestFlag.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ExceptionText.h"
#include "foundation/Redaction.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "inventory/AgentInfoState.h"
#include "plugins/PluginModule.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

QString yesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

// A list under the key: absent and null read as no list; any other kind of value is a fault.
struct ListReading {
    std::optional<QVariantList> list;
    std::optional<QString> fault;
};

ListReading listForKey(const QVariantMap& answer, const QString& key) {
    const QVariant value = answer.value(key);
    if (!value.isValid() || value.isNull()) return {};
    if (value.typeId() != QMetaType::QVariantList) return {std::nullopt, QStringLiteral("\"%1\" is not a list").arg(key)};
    return {value.toList(), std::nullopt};
}

const QString kSuccessEvent = QStringLiteral("event.command.success");
const QString kFailureEvent = QStringLiteral("event.command.failure");

}  // namespace

// ---- The plan ---------------------------------------------------------------------------------------

OrvestaAgent::SyncPlan OrvestaAgent::planSyncResponse(const QVariantMap& answer, const SyncState& state) {
    SyncPlan plan;
    plan.groupId = RecordFields::textForKey(answer, QStringLiteral("group_id"));
    plan.accountId = RecordFields::textForKey(answer, QStringLiteral("account_id"));
    plan.policyId = RecordFields::textForKey(answer, QStringLiteral("policy_id"));
    plan.markedForDeletion = ValueReading::boolValue(answer.value(QStringLiteral("marked_for_deletion")));
    if (plan.markedForDeletion) return plan;

    plan.wendrakeEndpoint = RecordFields::textForKey(answer, QStringLiteral("wendrake_endpoint"));
    plan.endpointValid = plan.wendrakeEndpoint && !plan.wendrakeEndpoint->isEmpty();
    const bool endpointChanged = !(state.wendrakeEndpoint && plan.wendrakeEndpoint && *state.wendrakeEndpoint == *plan.wendrakeEndpoint);
    plan.pollingIntervalSecs = ValueReading::integerValue(answer.value(QStringLiteral("polling_interval_seconds")));
    if (!plan.endpointValid)
        plan.channel = ChannelAction::Close;
    else if (endpointChanged)
        plan.channel = ChannelAction::Reconnect;
    else if (!state.wendrakeConnected)
        plan.channel = ChannelAction::Connect;

    const std::pair<SyncDocument, std::pair<QString, std::optional<QString>>> documents[] = {
        {SyncDocument::Policy, {QStringLiteral("policy_etag"), state.policyETAG}},
        {SyncDocument::Schedule, {QStringLiteral("schedule_etag"), state.scheduleETAG}},
        {SyncDocument::Exclusions, {QStringLiteral("exclusions_etag"), state.exclusionsETAG}},
    };
    for (const auto& [document, keyAndStored] : documents) {
        const std::optional<QString> etag = RecordFields::textForKey(answer, keyAndStored.first);
        if (etag && etag != keyAndStored.second) plan.fetches.append(std::make_pair(document, *etag));
    }

    const ListReading jobs = listForKey(answer, QStringLiteral("jobs"));
    plan.jobsFault = jobs.fault;
    plan.jobs = jobs.list.value_or(QVariantList());
    if (plan.jobsFault) return plan;

    const ListReading schedulesReading = listForKey(answer, QStringLiteral("schedules"));
    plan.schedulesFault = schedulesReading.fault;
    if (!schedulesReading.list) return plan;
    const QVariantList& schedules = *schedulesReading.list;
    for (const QVariant& schedule : schedules) {
        if (schedule.typeId() != QMetaType::QVariantMap) {
            plan.schedulesFault = QStringLiteral("a schedule is not an object");
            plan.fetchScheduleList = false;
            return plan;
        }
        const std::optional<QString> etag = RecordFields::textForKey(schedule.toMap(), QStringLiteral("etag"));
        if (!etag || !state.hasScheduleETag || !state.hasScheduleETag(*etag)) plan.fetchScheduleList = true;
    }
    if (state.scheduledTaskCount != schedules.size()) plan.fetchScheduleList = true;
    return plan;
}

// A 200 answer of another form than its request's (a body that is not JSON, such as a proxy's,
// a captive portal's or a maintenance page; an empty body, which cannot be told from one; another
// JSON value) counts as a failed answer: a sync so answered is no good sync, and a schedule or an
// exclusion list taken in would read as no list and drop every task or exclusion. "[]" empties a
// list.
std::optional<QString> OrvestaAgent::unreadableAnswer(const std::optional<QVariant>& answer, AnswerForm form) {
    const bool object = form == AnswerForm::Object;
    if (answer && answer->typeId() == (object ? QMetaType::QVariantMap : QMetaType::QVariantList)) return std::nullopt;
    return object ? QStringLiteral("the answer is not a JSON object") : QStringLiteral("the answer is not a JSON array");
}

// ---- Sync -------------------------------------------------------------------------------------------

WebService::Completion OrvestaAgent::consoleCompletion(
    std::function<void(qint64 status, const std::optional<QVariant>& answer)> body) {
    std::weak_ptr<OrvestaAgent> weak = weak_from_this();
    return [weak, body = std::move(body)](qint64 status, const std::optional<QVariant>& answer) {
        if (const std::shared_ptr<OrvestaAgent> agent = weak.lock())
            agent->runGuarded([&] { body(status, answer); });
    };
}

void OrvestaAgent::getSync(bool force) {
    const bool connected = wendrake_ && wendrake_->isConnected();
    logger().debug(QStringLiteral("Kelvora: getSync(%1)"), yesNo(force));
    logger().debug(QStringLiteral("Kelvora: Wendrake connected: %1"), yesNo(connected));
    if (gettingSync_) {
        logger().info(QStringLiteral("Kelvora: A current call to getSync is already in process."));
        return;
    }
    if (refusedWhileStopping(QStringLiteral("the sync"))) return;
    if (connected && !force) {
        logger().debug(QStringLiteral("Kelvora: Wendrake is connected so getSync will not be called."));
        return;
    }
    if (syncWaitsForTheQueues()) return;
    gettingSync_ = true;
    logger().info(QStringLiteral("Kelvora: Syncing with Orvesta for updates..."));
    const std::optional<QString> sentWith = settings_.authToken();
    orvestaWebService_.getSync(consoleCompletion([this, sentWith](qint64 status, const std::optional<QVariant>& answer) {
        const FlagClearer clear(gettingSync_);
        const bool answered = status == 200 || status == 201;
        const std::optional<QString> unreadable = answered ? unreadableAnswer(answer, AnswerForm::Object) : std::nullopt;
        // The console took the tokens: registrations and refreshes no longer wait. (A page in place
        // of the sync, a captive portal's, says nothing of the tokens.)
        if (status == 200 && !unreadable) resetCredentialBackoff();
        if (unreadable) {
            logger().error(QStringLiteral("Kelvora: Could not read sync from Orvesta: %1 (%2)"), status, *unreadable);
        } else if (answered) {
            lastGoodSync_ = clock_->now();
            updateServiceStatus();
            parseSyncResponse(answer);
        } else if (status == 401) {
            registerAfterUnauthorized(status, sentWith, QStringLiteral("getSync"), [this] { getSync(true); });
        } else {
            logger().error(QStringLiteral("Kelvora: Could not read sync from Orvesta: %1"), status);
        }
    }));
}

// The console hands a job out once: a job taken while the queues cannot keep it is in memory only,
// and a kill loses it for good. So the sync waits while changes to the queues wait for the disk, or
// the disk has less room than an answer's jobs need; the console keeps them meanwhile, as it does
// for a machine that is off. An answer that comes as the disk fills is held as any job whose start
// cannot be stored: a kill then loses that one answer's jobs at most.
bool OrvestaAgent::syncWaitsForTheQueues() {
    const std::optional<QString> why = jobJournal_.whyJobsCannotBeKept();
    if (!why) {
        syncWaiting_ = false;
        syncWaitTimer_ = {};
        return false;
    }
    if (!std::exchange(syncWaiting_, true))
        logger().error(QStringLiteral("Kelvora: The sync waits until the queues can keep the jobs it brings: %1."), *why);
    syncWaitTimer_ = later(kSyncWaitLookSeconds, [this] { resumeWaitingSync(); });
    return true;
}

void OrvestaAgent::resumeWaitingSync() {
    syncWaitTimer_ = {};
    if (!syncWaiting_) return;
    if (jobJournal_.whyJobsCannotBeKept()) {
        syncWaitTimer_ = later(kSyncWaitLookSeconds, [this] { resumeWaitingSync(); });
        return;
    }
    // The sync was wanted when it began to wait: it goes now, whatever the push channel does.
    getSync(true);
}

void OrvestaAgent::parseSyncResponse(const std::optional<QVariant>& answer) {
    if (!answer) return;
    logger().info(QStringLiteral("Kelvora: Parsing sync response: %1"), Redaction::redactValue(*answer));
    try {
        if (answer->typeId() != QMetaType::QVariantMap) {
            logger().exception(QStringLiteral("Kelvora: parseSyncResponse: %1"), QStringLiteral("the answer is not an object"));
            return;
        }
        SyncState state;
        state.wendrakeEndpoint = settings_.wendrakeEndpoint();
        state.policyETAG = settings_.policyETAG();
        state.scheduleETAG = settings_.scheduleETAG();
        state.exclusionsETAG = settings_.exclusionsETAG();
        state.wendrakeConnected = wendrake_ && wendrake_->isConnected();
        const std::shared_ptr<SchedulerService> scheduler = services_.scheduler;
        state.hasScheduleETag = [scheduler](const QString& etag) { return scheduler->hasScheduleETag(etag); };
        state.scheduledTaskCount = scheduler->scheduledTaskCount();
        applySyncPlan(planSyncResponse(answer->toMap(), state));
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: parseSyncResponse: %1"), ExceptionText::current());
    }
}

void OrvestaAgent::applySyncPlan(const SyncPlan& plan) {
    if (stopping_) {
        // An answer that comes while the endpoint stops: its jobs stay in hand for the next start,
        // whose sync applies the rest again.
        logger().info(QStringLiteral("Kelvora: The endpoint is stopping: only the answer's jobs are kept."));
        if (!plan.jobsFault && !plan.jobs.isEmpty()) runJobs(plan.jobs);
        return;
    }
    settings_.setOrvesta_group_id(plan.groupId);
    settings_.setOrvesta_account_id(plan.accountId);
    settings_.setOrvesta_policy_id(plan.policyId);
    if (plan.markedForDeletion) {
        uninstallFromConsole_ = true;
        uninstallAgent();
        return;
    }

    // Shown without user information, as every logged address.
    logger().info(QStringLiteral("Kelvora: Wendrake endpoint set to: %1"),
                  plan.wendrakeEndpoint ? std::optional(WebService::displayURL(QUrl(*plan.wendrakeEndpoint))) : std::nullopt);
    logger().info(QStringLiteral("Kelvora: wendrakeEndpointURLValid: %1"), yesNo(plan.endpointValid));
    settings_.setWendrakeEndpoint(plan.wendrakeEndpoint);
    settings_.setPollingIntervalSecs(plan.pollingIntervalSecs);
    // The new etags of the documents to fetch go into the same save. The first etag a sync
    // replaced is the one that matches the document still in force.
    for (const auto& [document, etag] : plan.fetches) {
        if (!replacedETags_.contains(document)) replacedETags_.emplace(document, storedETag(document));
        storeETag(document, etag);
    }
    settings_.save();

    switch (plan.channel) {
    case ChannelAction::Close:
        logger().info(QStringLiteral("Kelvora: Wendrake endpoint URL is not valid."));
        logger().info(QStringLiteral("Kelvora: Wendrake has been disabled - disconnecting..."));
        disconnectWendrake();
        break;
    case ChannelAction::Reconnect:
        logger().info(QStringLiteral("Kelvora: Wendrake endpoint URL has changed - reconnecting."));
        connectWendrake();
        break;
    case ChannelAction::Connect: connectWendrake(); break;
    case ChannelAction::None: break;
    }

    restartPollingTimer();

    for (const auto& [document, etag] : plan.fetches) {
        switch (document) {
        case SyncDocument::Policy: getPolicy(); break;
        case SyncDocument::Schedule: getSchedule(nullptr); break;
        case SyncDocument::Exclusions: getExclusions(); break;
        }
    }

    if (plan.jobsFault) {
        logger().exception(QStringLiteral("Kelvora: parseSyncResponse: %1"), *plan.jobsFault);
        return;
    }
    if (!plan.jobs.isEmpty())
        runJobs(plan.jobs);
    else
        logger().info(QStringLiteral("Kelvora: There are no jobs in the sync file."));

    if (plan.schedulesFault) {
        logger().exception(QStringLiteral("Kelvora: parseSyncResponse: %1"), *plan.schedulesFault);
        return;
    }
    if (plan.fetchScheduleList) getSchedule(nullptr);
}

// ---- Documents -----------------------------------------------------------------------------------------

std::optional<QString> OrvestaAgent::storedETag(SyncDocument document) const {
    switch (document) {
    case SyncDocument::Policy: return settings_.policyETAG();
    case SyncDocument::Schedule: return settings_.scheduleETAG();
    case SyncDocument::Exclusions: return settings_.exclusionsETAG();
    }
    return std::nullopt;
}

void OrvestaAgent::storeETag(SyncDocument document, const std::optional<QString>& etag) {
    switch (document) {
    case SyncDocument::Policy: settings_.setPolicyETAG(etag); break;
    case SyncDocument::Schedule: settings_.setScheduleETAG(etag); break;
    case SyncDocument::Exclusions: settings_.setExclusionsETAG(etag); break;
    }
}

void OrvestaAgent::documentFetched(SyncDocument document, bool success) {
    const auto replaced = replacedETags_.find(document);
    if (replaced == replacedETags_.end()) return;
    const std::optional<QString> etag = replaced->second;
    replacedETags_.erase(replaced);
    if (success) return;
    storeETag(document, etag);
    settings_.save();
}

bool OrvestaAgent::beginDocumentRequest(bool& inFlight, const QString& line, const QString& popup) {
    if (inFlight) return false;
    if (refusedWhileStopping(QStringLiteral("a document fetch"))) return false;
    inFlight = true;
    logger().info(line);
    showDebugNotification(popup);
    return true;
}

void OrvestaAgent::getPolicy() {
    if (!beginDocumentRequest(gettingPolicy_, QStringLiteral("Kelvora: Getting policy..."), QStringLiteral("Getting updated policy"))) return;
    const std::optional<QString> sentWith = settings_.authToken();
    orvestaWebService_.getPolicy(consoleCompletion([this, sentWith](qint64 status, const std::optional<QVariant>& answer) {
        {
            const FlagClearer clear(gettingPolicy_);
            bool applied = false;
            if (status == 200) {
                showDebugNotification(QStringLiteral("Policy updated"));
                logger().info(QStringLiteral("Kelvora: Parsing policy response..."));
                const std::optional<QString> unreadable = unreadableAnswer(answer, AnswerForm::Object);
                if (!unreadable && services_.policy->parsePolicyJSONDictionary(answer->toMap())) {
                    applyPolicy(answer->toMap());
                    applied = true;
                } else if (unreadable) {
                    logger().error(QStringLiteral("Kelvora: Could not parse policy data: %1."), *unreadable);
                } else {
                    logger().error(QStringLiteral("Kelvora: Could not parse policy data."));
                }
            } else {
                logger().error(QStringLiteral("Kelvora: Could not get policy from Orvesta, error: %1"), status);
                // Sent again, the fetch keeps the etag the sync replaced for its own outcome.
                if (registerAfterUnauthorized(status, sentWith, QStringLiteral("getPolicy"), [this] { getPolicy(); })) return;
            }
            documentFetched(SyncDocument::Policy, applied);
        }
        policyUpdateRestartNeeded();
    }));
}

void OrvestaAgent::applyPolicyPermissions() {
    UserAgentLinkService& userAgent = *services_.userAgentLink;
    userAgent.setShowMenuIcon(services_.policy->showTrayIcon());
    userAgent.setAllowRunThreatScan(services_.policy->allowRunThreatScan());
    userAgent.saveSettings();
    setUserAgentIconState(services_.policy->showTrayIcon());
    setUserAgentIconState(userAgent.showMenuIcon());
}

void OrvestaAgent::applyPolicy(const QVariantMap& policy) {
    services_.policy->setPolicyJSONDictionary(policy);
    services_.policy->save();
    applyPolicyPermissions();
    reloadPlugins(true);
    setCheckUpdateTimer(false);
    checkUpdates(false);
    checkAgentInfoThroughOpenGate();
    services_.userAgentLink->setProtectionName(services_.pluginManager->pluginFriendlyNameForType(PluginTypeProtection));
    applyPolicyPermissions();
}

void OrvestaAgent::getSchedule(const std::shared_ptr<CommandContext>& context) {
    if (!beginDocumentRequest(gettingSchedule_, QStringLiteral("Kelvora: Getting schedule..."), QStringLiteral("Getting updated schedule"))) return;
    const std::optional<QString> sentWith = settings_.authToken();
    orvestaWebService_.getSchedule(consoleCompletion([this, context, sentWith](qint64 status, const std::optional<QVariant>& answer) {
        const FlagClearer clear(gettingSchedule_);
        const std::optional<QString> unreadable = status == 200 ? unreadableAnswer(answer, AnswerForm::Array) : std::nullopt;
        const bool success = status == 200 && !unreadable;
        if (success) {
            showDebugNotification(QStringLiteral("Schedule data updated"));
            logger().info(QStringLiteral("Kelvora: Parsing schedule response..."));
            services_.scheduler->parseScheduleData(*answer);
            services_.scheduler->start();
            checkAgentInfoThroughOpenGate();
        } else if (status == 200) {
            logger().error(QStringLiteral("Kelvora: Could not parse schedule data: %1."), *unreadable);
        } else {
            logger().error(QStringLiteral("Kelvora: Could not get schedule from Orvesta: %1"), status);
            if (registerAfterUnauthorized(status, sentWith, QStringLiteral("getSchedule"), [this, context] { getSchedule(context); }))
                return;
        }
        documentFetched(SyncDocument::Schedule, success);
        if (context) orvestaEvent(success ? kSuccessEvent : kFailureEvent, context);
    }));
}

void OrvestaAgent::getExclusions() {
    if (!beginDocumentRequest(gettingExclusions_, QStringLiteral("Kelvora: Getting exclusions..."), QStringLiteral("Getting exclusions..."))) return;
    const std::optional<QString> sentWith = settings_.authToken();
    orvestaWebService_.getExclusions(consoleCompletion([this, sentWith](qint64 status, const std::optional<QVariant>& answer) {
        const FlagClearer clear(gettingExclusions_);
        const std::optional<QString> unreadable = status == 200 ? unreadableAnswer(answer, AnswerForm::Array) : std::nullopt;
        const bool success = status == 200 && !unreadable;
        if (success) {
            showDebugNotification(QStringLiteral("Exclusions updated"));
            logger().info(QStringLiteral("Kelvora: Parsing exclusions response..."));
            services_.exclusions->parseExclusionData(*answer);
        } else if (status == 200) {
            logger().error(QStringLiteral("Kelvora: Could not parse exclusions data: %1."), *unreadable);
        } else {
            logger().error(QStringLiteral("Kelvora: Could not get exclusions from Orvesta: %1"), status);
            if (registerAfterUnauthorized(status, sentWith, QStringLiteral("getExclusions"), [this] { getExclusions(); })) return;
        }
        documentFetched(SyncDocument::Exclusions, success);
    }));
}

bool OrvestaAgent::registerAfterUnauthorized(qint64 status, const std::optional<QString>& sentWith, const QString& request,
                                             std::function<void()> again) {
    if (status != 401) return false;
    if (!unauthorizedAnswer(sentWith, request)) return false;
    // Sent again once this answer's request flag is cleared.
    replayTimers_[request] = later(0, std::move(again));
    return true;
}

void OrvestaAgent::checkAgentInfoThroughOpenGate() {
    agentInfoState_->startAgentInfoPosting();
    checkUpdateAgentInfo();
    agentInfoState_->stopAgentInfoPosting();
}

// ---- Uninstall ---------------------------------------------------------------------------------------

void OrvestaAgent::uninstallAgent() {
    logger().info(QStringLiteral("Kelvora: uninstallAgent"));
    shouldDelete_ = true;
    services_.pluginManager->setUninstalling(1);
    unregister();
}
