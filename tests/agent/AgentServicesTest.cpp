// The neighbours the daemon runs with: the stand-ins, until the real neighbours exist, and the real ones.
#include <gtest/gtest.h>

#include <QList>

#include "agent/controller/AgentServices.h"
#include "support/TestSupport.h"

namespace {

// Records the completions it is told of.
class CompletionRecorder : public PackageUpdaterDelegate {
public:
    void packageUpdateAvailable(PackageUpdaterService*, int32_t, const QString&) override { ++others; }
    void packageUpdateDownloaded(PackageUpdaterService*, int32_t, const QString&, const QString&) override { ++others; }
    void packageUpdateCheckError(PackageUpdaterService*, int32_t, qint64) override { ++others; }
    void packageUpdateDownloadError(PackageUpdaterService*, int32_t, qint64) override { ++others; }
    void packageUpdateCheckComplete(PackageUpdaterService* updater, int32_t type, bool updated) override {
        completions.append({updater, type, updated});
    }

    struct Completion {
        PackageUpdaterService* updater;
        int32_t type;
        bool updated;
    };
    QList<Completion> completions;
    int others = 0;
};

TEST(AgentServices, TheUpdatersAreTheProcesssOwnAndTheRandomSourceStaysInItsRange) {
    const AgentServices services = AgentServices::system();

    // The daemon's and the user agent's updaters are the process's own (their suites test their
    // checks; the plugins' check is the next test's).
    EXPECT_EQ(services.agentUpdater->packageType(), PackageTypeAgentDaemon);
    EXPECT_EQ(services.agentUpdater->packageTypeName(), "Kelvora Daemon");
    EXPECT_EQ(services.userAgentUpdater->packageType(), PackageTypeUserAgent);
    EXPECT_EQ(services.userAgentUpdater->packageTypeName(), "User Agent");

    for (int64_t i = 0; i < 200; ++i) {
        const qint64 value = services.random->uniform(0, 45);
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 45);
    }
    EXPECT_EQ(PackageUpdaterService::packageTypeName(PackageTypeAgentDaemon), "Agent daemon");
    EXPECT_EQ(PackageUpdaterService::packageTypeName(3), "");
}

// The daemon's plugin manager and plugin updater are the process's own: with no plugin to ask
// for, a plugin check completes at once, through the one plugin updater every call names.
TEST(AgentServices, ThePluginCheckEndsThroughTheSharedPluginUpdater) {
    const AgentServices first = AgentServices::system();
    const AgentServices services = AgentServices::system();
    EXPECT_EQ(first.pluginUpdater, services.pluginUpdater);
    EXPECT_EQ(services.pluginUpdater->packageType(), PackageTypePlugin);
    CompletionRecorder recorder;
    services.pluginUpdater->setDelegate(&recorder);

    services.pluginManager->checkForUpdatedPlugins(true);
    services.pluginUpdater->setDelegate(nullptr);
    ASSERT_EQ(recorder.completions.size(), 1);
    EXPECT_EQ(recorder.completions.at(0).type, PackageTypePlugin);
    EXPECT_EQ(recorder.completions.at(0).updater, services.pluginUpdater.get());
    EXPECT_FALSE(recorder.completions.at(0).updated);
    EXPECT_FALSE(services.pluginManager->isUpdatingPlugin());
    EXPECT_TRUE(services.pluginManager->pluginDictionaries().isEmpty());
    EXPECT_EQ(services.pluginManager->pluginModuleForName("alpha"), nullptr);
}

}  // namespace
