// The daemon installed by scripts/install under a temporary root: it registers with the installer's
// values once, unregisters on "-unregister" and "-uninstall", and never shows a token.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <sys/stat.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/PathCodec.h"
#include "support/LineOrder.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;
using TestSupport::TestConsole;

// Installs the daemon under a temporary root with the real script, then drives it through four
// runs against a scripted console: register, restart, "-unregister", "-uninstall". The stages
// share one harness, so their order matters: settings, key file and the console's request counts
// carry over from one run to the next. The token constants are planted through the installer's
// standard input and the registration answer, then looked for in the request body, the stored
// settings and the Authorization header, and finally in the collected output, where they must be
// absent.
const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");
const QString kAccount = QStringLiteral("account-e2e-2f81-secret");
const QString kAuth = QStringLiteral("auth-e2e-77c0-secret");
const QString kRefresh = QStringLiteral("refresh-e2e-c3d5-secret");

// Builds the 201 answer that the later checks depend on: its auth token must turn up in the
// settings and the DELETE header, and its machine id in the daemon's log line. The expirations lie
// far ahead, so neither token runs out during the test.
QVariantMap registrationAnswer() {
    const QJsonObject tokens{{"auth_token", QJsonObject{{"token", kAuth}, {"expiration", "2099-01-01T00:00:00Z"}}},
                             {"refresh_token", QJsonObject{{"token", kRefresh}, {"expiration", "2099-01-01T00:00:00.000Z"}}}};
    const QJsonObject body{{"tokens", tokens}, {"this_machine", QJsonObject{{"id", "machine-e2e"}}}};
    return TestConsole::answer(201, QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

// scripts/install into the harness's root with the account token on standard input; its exit code.
int install(DaemonHarness& daemon, const QStringList& arguments) {
    QProcess process;
    // Starts from the system environment because setProcessEnvironment replaces the whole set;
    // with the one variable alone, the script would lose PATH.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KELVORA_BUILD_DIR"), TestSupport::binaryDir());
    process.setProcessEnvironment(environment);
    process.start(TestSupport::sourceDir() + QStringLiteral("/scripts/install"),
                  QStringList{"--root", daemon.root()} + arguments);
    // -1 stands for a script that did not start or finish in time, so a caller expecting 0 fails
    // in either case.
    if (!process.waitForStarted(10000)) return -1;
    process.write((kAccount + "\n").toUtf8());
    // Closing the channel gives the script end of input after the token line, so a read up to the
    // end cannot hang until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) return -1;
    return process.exitCode();
}

// The console's requests to "/api/v1/machine" with the method, in order.
QList<TestSupport::RecordedRequest> requestsTo(DaemonHarness& daemon, const QString& method) {
    QList<TestSupport::RecordedRequest> found;
    for (const TestSupport::RecordedRequest& request : daemon.console().requests())
        if (request.method == method && request.path == "/api/v1/machine") found.append(request);
    return found;
}

// The permission bits; -1 when nothing is there.
int modeOf(const QString& path) {
    struct stat status {};
    // lstat judges a symbolic link itself, not its target, so a link standing in for the file does
    // not pass with the target's mode.
    if (::lstat(PathCodec::encode(path).constData(), &status) != 0) return -1;
    // Drops the file type but keeps the setuid, setgid and sticky bits: 0100600 becomes 0600,
    // while 0104755 becomes 04755 and fails a check for 0755.
    return int(status.st_mode & 07777);
}

TEST(DaemonRegistration, TheInstalledDaemonRegistersOnceThenUnregistersAndUninstalls) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    // The single DELETE answer has to serve two runs, since both "-unregister" and "-uninstall"
    // are expected to log a successful unregister.
    DaemonHarness daemon({{"POST /api/v1/machine", QVariantList{registrationAnswer()}},
                          {"DELETE /api/v1/machine", QVariantList{TestConsole::answer(200)}}});
    ASSERT_TRUE(daemon.console().ok());
    ASSERT_EQ(install(daemon, {"--console-url", daemon.console().url("/"), "--group", "grp-e2e", "--channel", "beta"}), 0);

    const QString folder = daemon.path(kInstallFolder);
    const QString keyFile = folder + "/file_key.txt";
    const QString variables = folder + "/install_vars.txt";
    EXPECT_EQ(modeOf(folder), 0755);
    EXPECT_EQ(modeOf(folder + "/Data"), 0700);
    EXPECT_EQ(modeOf(keyFile), 0600);
    EXPECT_EQ(modeOf(variables), 0600);
    const QByteArray key = TestSupport::readFile(keyFile);
    // Nine digits without a leading zero, then one newline: "100000000\n" matches, "012345678\n"
    // does not.
    EXPECT_TRUE(QRegularExpression("^[1-9][0-9]{8}\n$").match(QString::fromLatin1(key)).hasMatch()) << key.toStdString();
    // The daemon's launch job: its property list and unit, as packaged.
    for (const QString& file : {QStringLiteral("/Library/LaunchDaemons/com.quelvane.Kelvora.plist"),
                                QStringLiteral("/etc/systemd/system/com.quelvane.Kelvora.service")}) {
        EXPECT_EQ(TestSupport::readFile(daemon.path(file)),
                  TestSupport::readFile(TestSupport::sourceDir() + "/packaging/" + QFileInfo(file).fileName()));
        EXPECT_EQ(modeOf(daemon.path(file)), 0644);
    }

    // A second install keeps the key.
    ASSERT_EQ(install(daemon, {"--console-url", daemon.console().url("/"), "--group", "grp-e2e", "--channel", "beta"}), 0);
    EXPECT_EQ(TestSupport::readFile(keyFile), key);

    // The first start registers with the installer's values and consumes its file.
    daemon.setProgram(folder + "/KelvoraDaemon");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Machine ID returned from register: machine-e2e", 30000)) << daemon.lines().join('\n').toStdString();
    const QList<TestSupport::RecordedRequest> registrations = requestsTo(daemon, "POST");
    // Must be fatal, because the lines below index the first element.
    ASSERT_EQ(registrations.size(), 1);
    // No token has been issued yet, so the account token in the body is the only credential sent.
    EXPECT_EQ(registrations[0].header("Authorization"), std::nullopt);
    const QJsonObject body = QJsonDocument::fromJson(registrations[0].body).object();
    // QJsonObject returns its keys sorted, hence the alphabetical list; comparing the whole list
    // also catches an additional field.
    EXPECT_EQ(body.keys(), QStringList({"account_token", "machine_object_id", "name", "requested_group_id", "uuid"}));
    EXPECT_EQ(body.value("account_token").toString(), kAccount);
    EXPECT_EQ(body.value("requested_group_id").toString(), "grp-e2e");
    EXPECT_FALSE(QFileInfo::exists(variables));
    daemon.stop();
    EXPECT_EQ(daemon.readSettings()->authToken(), kAuth);
    EXPECT_EQ(daemon.readSettings()->channel(), "beta");

    // A restart keeps the registration and the key.
    qsizetype seen = daemon.lines().size();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: This client endpoint already registered with Orvesta.", 30000));
    daemon.stop();
    // The count covers both runs, so 1 means that the restart sent no registration of its own.
    EXPECT_EQ(daemon.console().countOf("POST", "/api/v1/machine"), 1);
    EXPECT_EQ(TestSupport::readFile(keyFile), key);
    EXPECT_EQ(modeOf(keyFile), 0600);

    // "-unregister": the DELETE with the issued token, then the daemon stops as usual.
    seen = daemon.lines().size();
    ASSERT_TRUE(daemon.start({"-unregister"}));
    ASSERT_TRUE(daemon.waitForExit(30000));
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    ASSERT_EQ(daemon.console().countOf("DELETE", "/api/v1/machine"), 1);
    EXPECT_EQ(requestsTo(daemon, "DELETE").last().header("Authorization"), "Bearer " + kAuth);
    // Only lines logged since this start are searched, so output of the earlier runs cannot
    // satisfy the order.
    EXPECT_TRUE(inOrder(daemon.lines().mid(seen),
                        {"Kelvora: Unregistering agent endpoint from Orvesta.", "Kelvora: Unregister successful.",
                         "Kelvora: finishUninstalling", "Kelvora: Endpoint stopping....",
                         "Kelvora: Orvesta event: event.agent.stop"}));

    // "-uninstall": the DELETE, then the removal ends the process.
    QByteArray output = daemon.standardError() + daemon.filesUnder(kInstallFolder + "/Logs");
    seen = daemon.lines().size();
    ASSERT_TRUE(daemon.start({"-uninstall"}));
    ASSERT_TRUE(daemon.waitForExit(30000));
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    // Cumulative: one DELETE from "-unregister" and one from this run.
    EXPECT_EQ(daemon.console().countOf("DELETE", "/api/v1/machine"), 2);
    EXPECT_TRUE(inOrder(daemon.lines().mid(seen), {"Kelvora: Unregister successful.", "Kelvora: Deleting agent endpoint..."}));

    output += daemon.standardError();
    for (const QString& token : {kAccount, kAuth, kRefresh})
        EXPECT_FALSE(output.contains(token.toUtf8())) << token.toStdString();
}

}  // namespace
