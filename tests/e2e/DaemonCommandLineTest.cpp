// The built daemon's command line: setters run as their own process, their effect on a running
// daemon through its settings file, and the external settings file merged at the next start.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "support/LineOrder.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;

// The settings, the administrator's file and the logs are looked up below this folder, through the
// harness, which turns it into a path of its own.
const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");

// Raw bytes rather than parsed settings, so a change in any stored value shows, not only in those
// a test thinks of.
QByteArray settingsBytes(const DaemonHarness& daemon) {
    return TestSupport::readFile(daemon.path(kInstallFolder + "/Data/settings.dat"));
}

TEST(CmdLine, RowsRunAsTheBuiltDaemon) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    // Refusals exit with 2 and leave the settings alone. A surplus argument prints nothing on
    // standard output, while a bad channel or parameter is named there. Case matters for some
    // names only: LOGLEVEL is refused although loglevel works, but ACCOUNTTOKEN is accepted like
    // accounttoken.
    const struct {
        QStringList arguments;
        QByteArray printed;
        bool changesSettings;
        int status;
    } cases[] = {
        {{"version"}, "Kelvora version: " + Utility::getAppVersion().toUtf8() + "\n", false, 0},
        {{"version", "extra"}, "", false, 2},
        {{"channel=stable"}, "Invalid channel specified: stable\n", false, 2},
        {{"LOGLEVEL=info"}, "Invalid parameter: LOGLEVEL=info\n", false, 2},
        {{"ACCOUNTTOKEN=e2e-account-31d7"}, "Set AccountToken to: xxxxxx\n", true, 0},
    };
    for (const auto& c : cases) {
        // A new harness for each row, so the row that stores a token cannot affect another.
        DaemonHarness daemon;
        daemon.writeSettings([](AgentSettings& settings) {
            settings.setAccountToken(QString("account-old"));
            settings.setAuthToken(QString("auth-old"));
        });
        const QByteArray before = settingsBytes(daemon);
        const DaemonHarness::Run run = daemon.runOnce(c.arguments);
        const std::string row = c.arguments.join(' ').toStdString();
        // Stops the test here, because the exit status and output mean nothing for a run that did
        // not end.
        ASSERT_TRUE(run.finished) << row;
        EXPECT_EQ(run.exitStatus, QProcess::NormalExit) << row;
        EXPECT_EQ(run.exitCode, c.status) << row;
        EXPECT_EQ(run.standardOutput, c.printed) << row;
        EXPECT_EQ(settingsBytes(daemon) != before, c.changesSettings) << row;
        // The exact comparison above already covers standard output, where the token is masked as
        // xxxxxx; this covers the other stream.
        EXPECT_FALSE(run.standardError.contains("e2e-account-31d7")) << row;
    }

    DaemonHarness daemon;
    daemon.writeSettings([](AgentSettings& settings) { settings.setAuthToken(QString("auth-old")); });
    daemon.runOnce({"accounttoken=e2e-account-31d7"});
    EXPECT_EQ(daemon.readSettings()->accountToken(), QString("e2e-account-31d7"));
    // Storing an account token also empties the auth token, as a separate effect of the same
    // command.
    EXPECT_EQ(daemon.readSettings()->authToken(), QString(""));
}

TEST(DaemonCommandLine, ALogLevelSetFromTheCommandLineReachesTheRunningDaemon) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon;
    ASSERT_TRUE(daemon.console().ok());
    // Debug is needed twice: it makes info a real change, and the daemon's reaction is logged at
    // debug level, so it would not be seen otherwise.
    daemon.writeSettings([](AgentSettings& settings) { settings.setLogLevel(LogLevelDebug); });
    ASSERT_TRUE(daemon.start());
    // The settings file is watched from the end of the first stage on.
    ASSERT_TRUE(daemon.waitForLine("Kelvora: continueStartup", 30000)) << daemon.lines().join('\n').toStdString();

    // A second process beside the running daemon; the settings file carries the new level from one
    // to the other.
    const DaemonHarness::Run run = daemon.runOnce({"loglevel=info"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput, "Endpoint logging: info\n");
    // The command line stores the level through the controller's setLogLevel.
    EXPECT_EQ(daemon.readSettings()->logLevel(), LogLevelInfo);

    // Written while the daemon still logs at debug level, and nothing at that level after.
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Setting log level to: INFO", 15000)) << daemon.lines().join('\n').toStdString();
    // Stopping first means the lines read next include those of the shutdown, which must keep to
    // the new level too.
    daemon.stop();
    const QStringList lines = daemon.lines();
    EXPECT_TRUE(inOrder(lines, {"DEBUG   Kelvora: Settings file log level has changed - reloading settings.",
                                "DEBUG   Kelvora: Setting log level to: INFO   "}));
    // Reloading the settings must not be taken for another change.
    EXPECT_EQ(daemon.linesWith("Kelvora: Settings file log level has changed").size(), 1);
    // Matches the entire line, trailing spaces included. Without a match the index is -1 and the
    // loop below starts at the first line, where the earlier debug lines make it fail.
    const qsizetype reaction = lines.indexOf(QStringLiteral("DEBUG   Kelvora: Setting log level to: INFO   "));
    for (const QString& line : lines.mid(reaction + 1)) EXPECT_FALSE(line.startsWith("DEBUG")) << line.toStdString();
    // Checked again after the stop, so a save by the daemon in the meantime must have kept the new
    // level.
    EXPECT_EQ(daemon.readSettings()->logLevel(), LogLevelInfo);
}

TEST(DaemonCommandLine, ASettingsFileIsMergedAtTheNextStartAndItsTokenIsShownNowhere) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon;
    ASSERT_TRUE(daemon.console().ok());
    const QString token = QStringLiteral("e2e-settings-token-8c41");
    daemon.writeSettings([](AgentSettings& settings) {
        // The .invalid domain is reserved and never resolves, so a request that reaches the test
        // console shows that the file's URL replaced this one.
        settings.setOrvestaURL(QString("https://console.invalid/"));
        settings.setAccountToken(QString("account-old"));
        settings.setAuthToken(QString("auth-old"));
    });
    const QString settingsFile = daemon.path(kInstallFolder + "/settings.txt");
    // One key=value pair to a line, with a comment line first. The url key ends up as the console
    // URL and the token key as the account token.
    ASSERT_TRUE(TestSupport::writeFile(settingsFile, ("# placed by the administrator\nurl=" + daemon.console().url("/") +
                                                      "\ntoken=" + token + "\n")
                                                         .toUtf8()));

    ASSERT_TRUE(daemon.start());
    // The emptied auth token makes the start register anew.
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Needs a valid token - registering...", 30000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(settingsFile));
    // The URL is logged in full, but the token only as xxxxxx.
    EXPECT_TRUE(inOrder(daemon.lines(), {"AgentSettings: Reading custom settings.txt file...",
                                         "AgentSettings: Using external setting: url=" + daemon.console().url("/"),
                                         "AgentSettings: Using external setting: token=xxxxxx",
                                         "AgentSettings: External settings file was deleted:"}));
    // Read back from disk while the daemon runs: the merged values have been stored, not just held
    // in memory.
    const std::unique_ptr<AgentSettings> merged = daemon.readSettings();
    EXPECT_EQ(merged->accountToken(), token);
    EXPECT_EQ(merged->orvestaURL(), daemon.console().url("/"));

    // The registration goes to the console the file names, with the new account token.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().countOf("POST", "/api/v1/machine") > 0; }, 30000))
        << daemon.lines().join('\n').toStdString();
    // There may be more than one registration by now, and each must carry the new token. The wait
    // above guarantees that at least one is checked.
    for (const TestSupport::RecordedRequest& request : daemon.console().requests()) {
        if (request.method == "POST" && request.path == "/api/v1/machine") {
            EXPECT_EQ(QJsonDocument::fromJson(request.body).object().value("account_token").toString(), token);
        }
    }

    // The daemon is stopped first so that the search below also covers what it writes while
    // shutting down.
    daemon.stop();
    const QByteArray output = daemon.standardError() + daemon.filesUnder(kInstallFolder + "/Logs");
    EXPECT_FALSE(output.contains(token.toUtf8()));
}

}  // namespace
