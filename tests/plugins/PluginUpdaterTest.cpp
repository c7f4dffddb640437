/*
 * Checks that a plugin updater reports a finished update to its delegate on the main thread,
 * whichever thread announced it. A recording delegate notes the arguments and the thread of each
 * completion, and the test compares one report made directly with one made from a worker.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <mutex>

#include "plugins/PluginUpdater.h"
#include "support/TestSupport.h"

using TestSupport::waitUntil;

namespace {

class Recorder : public PackageUpdaterDelegate {
public:
    struct Report {
        PackageUpdaterService* updater;
        int32_t type;
        bool updated;
        bool onMain;
    };
    void packageUpdateAvailable(PackageUpdaterService*, int32_t, const QString&) override {}
    void packageUpdateDownloaded(PackageUpdaterService*, int32_t, const QString&, const QString&) override {}
    void packageUpdateCheckError(PackageUpdaterService*, int32_t, qint64) override {}
    void packageUpdateDownloadError(PackageUpdaterService*, int32_t, qint64) override {}
    void packageUpdateCheckComplete(PackageUpdaterService* updater, int32_t type, bool updated) override {
        std::lock_guard lock(mutex);
        // The thread is compared during the call, because the reports are read later from the
        // test's own thread.
        reports.append({updater, type, updated, QThread::currentThread() == QCoreApplication::instance()->thread()});
    }
    QList<Report> taken() {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so callers can index it freely.
        return reports;
    }
    std::mutex mutex;
    QList<Report> reports;
};

}  // namespace

TEST(PluginUpdater, CompletionsReachTheDelegateOnTheMainThread) {
    PluginUpdater updater;
    EXPECT_EQ(updater.packageType(), PackageTypePlugin);
    EXPECT_EQ(updater.packageTypeName(), "Plugin");
    EXPECT_EQ(PackageUpdater::packageTypeName(PackageTypeAgentDaemon), "Agent daemon");
    EXPECT_EQ(PackageUpdater::packageTypeName(3), "");
    EXPECT_EQ(PackageUpdater::packageTypeName(-1), "");

    updater.notifyUpdated(true);  // no delegate: nothing to report to

    Recorder recorder;
    int face = 0;
    // Only the address matters, as an identity to compare; there is no service behind it, so
    // nothing may call through it.
    auto* service = reinterpret_cast<PackageUpdaterService*>(&face);
    updater.setDelegate(&recorder);
    updater.setService(service);

    // On the main thread at once; from another thread on a later turn of the main loop.
    updater.notifyUpdated(false);
    ASSERT_EQ(recorder.taken().size(), 1);
    TestSupport::onWorkerThread([&] { updater.notifyUpdated(true); });
    // The worker's report is still queued here, as the main loop has not turned yet.
    EXPECT_EQ(recorder.taken().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return recorder.taken().size() == 2; }));

    const auto reports = recorder.taken();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i].updater, service);
        EXPECT_EQ(reports[i].type, PackageTypePlugin);
        // Report 0 came from notifyUpdated(false) and report 1 from notifyUpdated(true).
        EXPECT_EQ(reports[i].updated, i == 1);
        EXPECT_TRUE(reports[i].onMain);
    }
}
