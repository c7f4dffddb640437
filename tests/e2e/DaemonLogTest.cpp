// The built daemon's log file, which its standard error is appended to: a log already at its bound
// stays within the bound and one step of the size check while the daemon writes fast.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;

const QString kDaemonLog = QStringLiteral("/var/log/com.quelvane.Kelvora.log");

}  // namespace

// Every sync answer, polled each second, is logged whole: after three small ones, which leave the
// start-up's own test of the log behind, about 1 MiB a second.
TEST(DaemonLog, ALogAtItsBoundStaysWithinItWhileLinesAreWritten) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    const qint64 lineBytes = 1024 * 1024;
    const QVariantMap small{{"polling_interval_seconds", 1}};
    const QVariantMap large{{"polling_interval_seconds", 1}, {"padding", QString(lineBytes, QLatin1Char('p'))}};
    const auto answer = [](const QVariantMap& body) {
        return TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
    };
    DaemonHarness daemon;
    ASSERT_TRUE(daemon.console().ok());
    // Too long for a command line: the script goes in once the console runs.
    ASSERT_TRUE(daemon.console().setScript(
        {{"GET /api/v1/machine/sync", QVariantList{answer(small), answer(small), answer(small), answer(large)}},
         {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}}));
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-e2e-log"));
        settings.setAuthTokenExpire(QDateTime::currentDateTimeUtc().addDays(60));
        settings.setLogLevel(LogLevelInfo);
    });

    // The log at its bound, less room for the start-up's lines, which come before the start-up's
    // own test of it (sparse); standard error appended to it, as by the service manager.
    const qint64 initial = SystemLogger::kTruncateAboveBytes - 256 * 1024;
    const QString log = daemon.path(kDaemonLog);
    ASSERT_TRUE(TestSupport::writeFile(log, QByteArray()));
    {
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.resize(initial));
    }
    ASSERT_TRUE(daemon.start({}, {"/bin/sh", "-c", R"(log=$1; shift; exec "$@" 2>>"$log")", "sh", log}));

    // Until the log has been cut and has grown by another step, or has passed what it may reach,
    // its largest size is noted. The line that completes a step, and one written while the test
    // runs, may come on top of the step.
    const qint64 most = SystemLogger::kTruncateAboveBytes + SystemLogger::kSizeCheckStepBytes + 2 * (lineBytes + 4096);
    qint64 largest = 0;
    qint64 smallest = initial;
    const bool ended = TestSupport::waitUntil(
        [&] {
            const qint64 size = QFileInfo(log).size();
            largest = std::max(largest, size);
            smallest = std::min(smallest, size);
            return largest > most || (smallest < initial && size > smallest + SystemLogger::kSizeCheckStepBytes);
        },
        60000);
    daemon.stop();
    ASSERT_TRUE(ended) << "largest " << largest << ", smallest " << smallest;
    EXPECT_LE(largest, most);
    EXPECT_LE(smallest, SystemLogger::kTruncateKeepBytes + 2 * (lineBytes + 4096));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.read(SystemLogger::kTruncateKeepBytes).contains("SystemLogger: Truncating system log file "));
}
