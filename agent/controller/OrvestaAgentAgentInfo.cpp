// The agent-information document: the check whether it is due and its post; the reaction to a
// settings file changed by another process.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <exception>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/OrvestaAgent.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfo.h"
#include "inventory/AgentInfoState.h"
#include "inventory/MachineInfo.h"
#include "plugins/AgentUpdateTrial.h"

namespace {

// "AGENT_INFORMATION".
constexpr int32_t kAgentInformationResultType = 2;

SystemLogger& logger() { return SystemLogger::instance(); }

// What the document lists of the plugins, the schedule and the user agent, asked of the
// controller's neighbours, on the worker that builds it.
class NeighbourSources : public AgentInfoSources {
public:
    // Takes the services by value and keeps them as a const member, so the object holds no
    // reference to the agent that created it and can be used on the worker.
    explicit NeighbourSources(AgentServices services) : services_(std::move(services)) {}

    QVariantList pluginDictionaries() const override { return services_.pluginManager->pluginDictionaries(); }
    QList<ScheduleEntry> scheduledTasks() const override { return services_.scheduler->scheduleEntries(); }
    QString userAgentFilePath() const override { return services_.userAgentUpdater->userAgentFilePath(); }
    // Joins two lists into one: the failed updates of the running daemon come first, those of the
    // user agent follow. Neither list is filtered or checked for duplicates.
    QVariantList failedUpdates() const override {
        return AgentUpdateTrial::forRunningDaemon().failedUpdates() + services_.userAgentUpdater->failedUpdates();
    }

private:
    const AgentServices services_;
};

// The document, built and written as the post needs it.
struct BuiltDocument {
    // Used only for the log line in finishUpdateAgentInfo; what is posted is the text below.
    QVariantMap dictionary;
    // Empty means there is nothing to post. finishUpdateAgentInfo decides by this field alone, so
    // an empty dictionary by itself does not stop a post.
    std::optional<QString> json;
};

// Runs on a worker of agentInfoBuilds_ and turns every exception into an empty result. If one
// escaped, the queued call to finishUpdateAgentInfo would never be made and updatingAgentInfo_
// would stay true, so that every later update would return at once.
BuiltDocument buildDocument(const AgentSettings& settings, const std::shared_ptr<const AgentInfoSources>& sources,
                            const std::optional<QString>& engineVersion) {
    try {
        AgentInfo document(settings, sources);
        document.setEngineVersion(engineVersion);
        return {document.dictionary(), document.jsonString()};
    } catch (const std::exception& exception) {
        logger().exception(QStringLiteral("Kelvora: updateAgentInfo: %1"), exception.what());
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: updateAgentInfo: %1"), "unknown exception");
    }
    // Reached only after an exception: the dictionary is empty and json has no value, which the
    // caller treats as a failed build.
    return {};
}

}  // namespace

// Reads all the facts afresh on each call. The check and the update each take their own set, so
// the facts recorded after a post may be newer than those that made the update due.
OrvestaAgent::AgentInfoFacts OrvestaAgent::currentAgentInfoFacts() const {
    AgentInfoFacts facts;
    facts.networkInterfaces = MachineInfo::getNetworkInterfacesString();
    facts.hostName = MachineInfo::getHostName();
    facts.wendrakeEndpoint = settings_.wendrakeEndpoint();
    facts.osVersion = MachineInfo::getOSVersion();
    facts.pluginVersions = pluginVersions();
    facts.agentVersion = agentVersion();
    facts.policyETAG = services_.policy->policyETAG();
    facts.scheduleHash = services_.scheduler->scheduleHash();
    return facts;
}

void OrvestaAgent::checkUpdateAgentInfo() {
    logger().info(QStringLiteral("Kelvora: checkUpdateAgentInfo"));
    const AgentInfoFacts current = currentAgentInfoFacts();
    using Setter = void (AgentInfoState::*)(const std::optional<QString>&, const std::optional<QString>&);
    // One row per fact: the log pattern, both values and the tracker's setter for them. A new fact
    // needs a row here, a field in AgentInfoFacts and a line where finishUpdateAgentInfo records
    // it; without the last, its stored value would not follow the posts.
    struct Fact {
        const char* line;  // current value first, then the one last posted
        std::optional<QString> current;
        std::optional<QString> last;
        Setter setter;
        bool lastFirst;  // the setter takes the value last posted first
    };
    const Fact facts[] = {
        {"checkUpdateAgentInfo: networkInterfacesString: %1  lastNetworkInterfaces: %2", current.networkInterfaces,
         settings_.lastNetworkInterfaces(), &AgentInfoState::setNetworkInferface, true},
        {"checkUpdateAgentInfo: hostName: %1  lastHostName: %2", current.hostName, settings_.lastHostName(),
         &AgentInfoState::setHostName, false},
        {"checkUpdateAgentInfo: wendrakeEndpoint: %1  lastWendrakeEndpoint: %2", current.wendrakeEndpoint,
         settings_.lastWendrakeEndpoint(), &AgentInfoState::setWendrakeEndpoint, false},
        {"checkUpdateAgentInfo: osVersion: %1  lastOSVersion: %2", current.osVersion, settings_.lastOSVersion(),
         &AgentInfoState::setOsVersion, false},
        {"checkUpdateAgentInfo: pluginVersions: %1  lastPluginVersions: %2", current.pluginVersions,
         settings_.lastPluginVersions(), &AgentInfoState::setPluginVersions, false},
        {"checkUpdateAgentInfo: agentVersion: %1  lastAgentVersionString: %2", current.agentVersion,
         settings_.lastAgentVersion(), &AgentInfoState::setAgentVersion, false},
        {"checkUpdateAgentInfo: policyFileETAGString: %1  policyFilePolicyETAG: %2", current.policyETAG,
         settings_.lastPolicyETAG(), &AgentInfoState::setPolicyETAG, false},
        {"checkUpdateAgentInfo: agentSchedulerScheduleHash: %1  agentSettingsLastScheduleHash: %2", current.scheduleHash,
         settings_.lastScheduleHASH(), &AgentInfoState::setScheduleHASH, false},
    };
    AgentInfoState& tracker = *agentInfoState_;
    for (const Fact& fact : facts) {
        logger().debug(QString::fromLatin1(fact.line), fact.current, fact.last);
        // Keeps each setter's own parameter order. With last "A" and current "B", the network
        // interfaces row calls its setter with ("A", "B"), while the host name row calls its own
        // with ("B", "A").
        if (fact.lastFirst) {
            (tracker.*fact.setter)(fact.last, fact.current);
        } else {
            (tracker.*fact.setter)(fact.current, fact.last);
        }
    }
    // Asked once, after the loop, so that one update covers however many facts have changed.
    if (tracker.shouldUpdate()) updateAgentInfo();
}

void OrvestaAgent::updateAgentInfo() {
    // A call made while a document is under way is dropped, not queued. Both ways out of
    // finishUpdateAgentInfo clear the flag again.
    if (updatingAgentInfo_) return;
    updatingAgentInfo_ = true;
    auto context = std::make_shared<CommandContext>();
    logger().info(QStringLiteral("Kelvora: Updating agent info..."));
    // Recorded as posted once the post is queued: read now, so that a fact changing while the
    // document is built still differs at the next check.
    const AgentInfoFacts facts = currentAgentInfoFacts();
    auto sources = std::make_shared<const NeighbourSources>(services_);
    const std::optional<QString> engineVersion = getOrvestaAgentVersion();
    // Weak, so that neither the build nor the queued call keeps the agent alive; if it is gone by
    // then, the result is discarded.
    const std::weak_ptr<OrvestaAgent> self = weak_from_this();
    AgentSettings* settings = &settings_;
    agentInfoBuilds_->start([self, settings, sources, engineVersion, context, facts] {
        const BuiltDocument built = buildDocument(*settings, sources, engineVersion);
        // The application object as context and the queued connection bring the result back to the
        // application's thread, through its event loop. The flags, the tracker and the recorded
        // settings are thus changed there and not on the worker.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, context, facts, built] {
                if (const std::shared_ptr<OrvestaAgent> agent = self.lock())
                    agent->runGuarded([&] { agent->finishUpdateAgentInfo(context, facts, built.dictionary, built.json); });
            },
            Qt::QueuedConnection);
    });
}

// The second half of updateAgentInfo, run once the build has ended. With a text it posts, records
// the facts, saves and then resets the tracker; without one it only logs and ends the update.
void OrvestaAgent::finishUpdateAgentInfo(const std::shared_ptr<CommandContext>& context, const AgentInfoFacts& facts,
                                         const QVariantMap& dictionary, const std::optional<QString>& json) {
    if (!json) {
        // The tracker's change flag stays set: the next check tries again.
        logger().error(QStringLiteral("Kelvora: updateAgentInfo: the document has no JSON text; nothing was posted."));
        updatingAgentInfo_ = false;
        return;
    }
    logger().info(QStringLiteral("Kelvora: AgentInfo: %1"), dictionary);
    // Cleared only when there is a text to post; a failed build leaves it as it was.
    pendingUpdateAgentInfo_ = false;
    postResultsToOrvestaAsync(context, kAgentInformationResultType, json);

    logger().debug(QStringLiteral("Kelvora: updateAgentInfo: saving last known settings."));
    // These are the facts taken before the build, not read again here. If the host name goes from
    // "a" to "b" during the build, "a" is recorded, and the next check compares "b" with "a" and
    // finds the change.
    settings_.setLastPolicyETAG(facts.policyETAG);
    settings_.setLastHostName(facts.hostName);
    settings_.setLastWendrakeEndpoint(facts.wendrakeEndpoint);
    settings_.setLastOSVersion(facts.osVersion);
    settings_.setLastNetworkInterfaces(facts.networkInterfaces);
    settings_.setLastAgentVersion(facts.agentVersion);
    settings_.setLastPluginVersions(facts.pluginVersions);
    settings_.setLastScheduleHASH(facts.scheduleHash);
    logger().debug(QStringLiteral("Kelvora: updateAgentInfo: after saving last known settings."));
    // One save after all the setters, so the recorded facts are written together.
    settings_.save();

    // Reset only on this path, after the facts are recorded.
    agentInfoState_->setUpdateAgentInfo(false);
    agentInfoState_->setLastAgentInfoPost(clock_->now());
    updatingAgentInfo_ = false;
    logger().debug(QStringLiteral("Kelvora: updateAgentInfo: finished."));
}

QString OrvestaAgent::pluginVersions() const { return services_.pluginManager->pluginVersions(); }

void OrvestaAgent::fileMonitorFileChangeDetected(FileMonitor*, const QString&) {
    // Must be read before reload, which replaces the value in memory; afterwards there would be
    // nothing to compare with.
    const qint64 previousLevel = settings_.logLevel();
    // Every value takes the file's again; one the file lacks takes its default. A file that is
    // gone or cannot be read changes nothing in memory (the enrolment above all): the values in
    // memory are written again at once, in place of the file set aside.
    if (settings_.reload() != AgentSettings::LoadOutcome::Loaded) {
        logger().error(QStringLiteral("Kelvora: The settings file could not be read: the settings in memory are kept and written again."));
        settings_.save();
        return;
    }
    const qint64 level = settings_.logLevel();
    // Only a changed log level is passed on from here. Other reloaded values are in settings_ by
    // now, but nobody is told of them.
    if (level == previousLevel) return;
    logger().debug(QStringLiteral("Kelvora: Settings file log level has changed - reloading settings."));
    logger().debug(QStringLiteral("Kelvora: Setting log level to: %1"), SystemLogger::getLogLevelName(level));
    // The two messages above are logged before this switch, so they are still subject to the old
    // level.
    logger().setLogLevel(level);
    // The new level is set on the link first and saved after, so that the save includes it.
    services_.userAgentLink->setLogLevel(level);
    services_.userAgentLink->saveSettings();
    services_.pluginManager->setPluginLogLevel(level);
}
