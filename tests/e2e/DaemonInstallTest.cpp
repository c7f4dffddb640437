// scripts/install under a temporary root, with every option: the tree it leaves (files, owners,
// modes, the bus policy, the PlugIns folder, the update service's file, the console URL), and what
// it refuses.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <sys/stat.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/PathCodec.h"

namespace {

using TestSupport::DaemonHarness;

// A system path, so the tests put it through daemon.path() before touching the disk; used bare it
// would name the machine's own install.
const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");

// The exit code stays -1 and the output empty when the script did not start, ran past its time or
// crashed. The tests expect 0, 1 or 2, so such a run fails them.
struct Installed {
    int exitCode = -1;
    QString output;  // standard output and standard error
};

// scripts/install with the arguments and `input` on its standard input.
Installed install(const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Added to the inherited environment rather than replacing it, so the script still finds its
    // tools through PATH.
    environment.insert(QStringLiteral("KELVORA_BUILD_DIR"), TestSupport::binaryDir());
    process.setProcessEnvironment(environment);
    // Merged so that one search finds a warning, a refusal or the usage text, whichever stream it
    // was written to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(TestSupport::sourceDir() + QStringLiteral("/scripts/install"), arguments);
    Installed result;
    if (!process.waitForStarted(10000)) return result;
    process.write(input);
    // Gives the script end of file once the input is written. Without it a script reading its
    // standard input to the end would wait until the timeout below.
    process.closeWriteChannel();
    // The exit code means something only after a normal exit, so a crash is left at -1 like a
    // timeout.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return result;
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAll());
    return result;
}

// "uid:gid mode" of the file or folder, "missing" when nothing is there; links are not followed.
QString ownerAndMode(const QString& path) {
    struct stat status {};
    if (::lstat(PathCodec::encode(path).constData(), &status) != 0) return QStringLiteral("missing");
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky;
    // four octal digits, zero-padded. A regular file's st_mode of 0100644 owned by root gives "0:0
    // 0644".
    return QStringLiteral("%1:%2 %3").arg(status.st_uid).arg(status.st_gid).arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

TEST(DaemonInstall, EveryOptionLeavesACompleteRootOwnedTree) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    DaemonHarness daemon;
    // A console URL holding "=", which the installer's variables cannot carry.
    const QString consoleURL = QStringLiteral("https://console.example/tenant=demo/");
    // Only the first line, without its carriage return, is to reach update_service.txt, as the
    // exact comparison further down shows.
    const QString tokenFile = daemon.root() + "/update-token";
    ASSERT_TRUE(TestSupport::writeFile(tokenFile, "update-token-3c9e\r\nsecond line\n"));
    const Installed installed =
        install({"--root", daemon.root(), "--console-url", consoleURL, "--group", "grp-e2e", "--channel", "beta",
                 "--update-url", "http://127.0.0.1:8443", "--update-token-file", tokenFile},
                "account-e2e-41d7\n");
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    // The account token was given on standard input here; the next test leaves it out and expects
    // the warning.
    EXPECT_FALSE(installed.output.contains("warning")) << installed.output.toStdString();

    const QString folder = daemon.path(kInstallFolder);
    const QString packaging = TestSupport::sourceDir() + "/packaging/";
    // The files that hold the key, the account token and the update token are readable by root
    // alone, as is Data; the rest may be read by everyone.
    const QList<std::pair<QString, QString>> expected{
        {folder, "0:0 0755"},
        {folder + "/Data", "0:0 0700"},
        {folder + "/PlugIns", "0:0 0755"},
        {folder + "/KelvoraDaemon", "0:0 0755"},
        {folder + "/libkelvora.so", "0:0 0755"},
        {folder + "/file_key.txt", "0:0 0600"},
        {folder + "/install_vars.txt", "0:0 0600"},
        {folder + "/update_service.txt", "0:0 0600"},
        {daemon.path("/Library/LaunchDaemons/com.quelvane.Kelvora.plist"), "0:0 0644"},
        {daemon.path("/etc/systemd/system/com.quelvane.Kelvora.service"), "0:0 0644"},
        {daemon.path("/etc/dbus-1/system.d/com.quelvane.Kelvora.conf"), "0:0 0644"},
    };
    for (const auto& [path, want] : expected) EXPECT_EQ(ownerAndMode(path), want) << path.toStdString();
    // An absent folder would count as empty too; its row in the table above is what shows that it
    // exists.
    EXPECT_TRUE(QDir(folder + "/PlugIns").isEmpty());
    for (const QString& file : {QStringLiteral("/Library/LaunchDaemons/com.quelvane.Kelvora.plist"),
                                QStringLiteral("/etc/systemd/system/com.quelvane.Kelvora.service"),
                                QStringLiteral("/etc/dbus-1/system.d/com.quelvane.Kelvora.conf")})
        EXPECT_EQ(TestSupport::readFile(daemon.path(file)), TestSupport::readFile(packaging + QFileInfo(file).fileName()))
            << file.toStdString();
    EXPECT_EQ(TestSupport::readFile(folder + "/update_service.txt"),
              QByteArray("url=http://127.0.0.1:8443\ntoken=update-token-3c9e\n"));
    // The URL went to the settings whole, so the variables hold the rest only.
    EXPECT_EQ(TestSupport::readFile(folder + "/install_vars.txt"),
              QByteArray("QUELVANE_GROUP=grp-e2e\nCHANNEL=beta\nACCOUNTTOKEN=account-e2e-41d7\n"));
    EXPECT_EQ(daemon.readSettings()->orvestaURL(), consoleURL);
    // Nothing of the install is left beside its files.
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // QDir's default order ignores case, while this sort compares code units, which puts
    // "KelvoraDaemon" before the lower-case names as the expected list has it.
    files.sort();
    EXPECT_EQ(files, QStringList({"KelvoraDaemon", "file_key.txt", "install_vars.txt", "libkelvora.so", "update_service.txt"}));
}

TEST(DaemonInstall, HelpWarningsAndRefusals) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    {
        // The one run without --root: help has to be answered before anything is installed.
        const Installed help = install({"--help"}, {});
        EXPECT_EQ(help.exitCode, 0);
        for (const char* option : {"--root", "--console-url", "--group", "--channel", "--update-url", "--update-token-file",
                                   "--help"})
            EXPECT_TRUE(help.output.contains(option)) << option << "\n" << help.output.toStdString();
    }
    {
        // Without an account token the install is made, and says what is missing.
        DaemonHarness daemon;
        // Empty input means end of file at once, hence no token. Plain http is accepted because
        // localhost is a loopback host.
        const Installed installed = install({"--root", daemon.root(), "--console-url", "http://localhost:9/"}, {});
        EXPECT_EQ(installed.exitCode, 0) << installed.output.toStdString();
        EXPECT_TRUE(installed.output.contains("warning: no account token was given")) << installed.output.toStdString();
        // This URL has no "=", so it travels as a variable, unlike the one in the test above. The
        // exact match also shows that options not given leave no line.
        EXPECT_EQ(TestSupport::readFile(daemon.path(kInstallFolder + "/install_vars.txt")),
                  QByteArray("ORVESTAURL=http://localhost:9/\n"));
    }
    struct Refused {
        QStringList arguments;
        int exitCode;
        const char* says;
    };
    const QList<Refused> refusals{
        {{"--console-url", "http://console.example/"}, 1, "https address, or http to a loopback host"},
        {{"--console-url", "ftp://127.0.0.1/"}, 1, "https address, or http to a loopback host"},
        {{"--console-url", "https:///api"}, 1, "https address, or http to a loopback host"},
        {{"--update-url", "http://10.0.0.1:8443"}, 1, "https address, or http to a loopback host"},
        {{"--console-url", "https://console.example/\nACCOUNTTOKEN=x"}, 1, "line break"},
        {{"--group", "a=b"}, 1, "may not contain \"=\""},
        {{"--update-token-file", "/nonexistent/token"}, 1, "cannot read"},
        {{"--unknown"}, 2, "usage:"},
    };
    for (const Refused& r : refusals) {
        // A new root for each case, so that the check for an absent install folder cannot be upset
        // by an earlier case.
        DaemonHarness daemon;
        // A token is supplied each time, so the argument under test is the only thing left to
        // refuse.
        const Installed installed = install(QStringList{"--root", daemon.root()} + r.arguments, "account-e2e\n");
        EXPECT_EQ(installed.exitCode, r.exitCode) << r.arguments.join(' ').toStdString();
        EXPECT_TRUE(installed.output.contains(r.says)) << installed.output.toStdString();
        // Nothing is installed.
        EXPECT_FALSE(QFileInfo::exists(daemon.path(kInstallFolder))) << r.arguments.join(' ').toStdString();
    }
}

}  // namespace
