// The README's main command, `scripts/run --for`, on the built daemon: the demo console sees the
// main job (a registration, a job's success, a pushed command's success), the daemon logs no
// error that the demo did not ask for, and the work folder is kept.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "e2e/DaemonHarness.h"

namespace {

using TestSupport::DaemonHarness;

TEST(DaemonRunScript, ADemoRunShowsTheMainJobWithoutErrorsItDidNotAskFor) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    // Short, so that the daemon's socket path under the run's root fits a socket address.
    QTemporaryDir work(QStringLiteral("/tmp/kr-XXXXXX"));
    ASSERT_TRUE(work.isValid());
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KELVORA_BUILD_DIR"), TestSupport::binaryDir());
    // The run's work folder goes here, so that the test leaves nothing behind.
    environment.insert(QStringLiteral("TMPDIR"), work.path());
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(TestSupport::sourceDir() + QStringLiteral("/scripts/run"), {"--for", "30", "--no-build"});
    ASSERT_TRUE(run.waitForStarted(10000));
    ASSERT_TRUE(run.waitForFinished(TestSupport::scaledMs(150000)));
    const QString output = QString::fromUtf8(run.readAll());
    const QStringList lines = output.split(QLatin1Char('\n'));
    ASSERT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();

    // Each line says where it came from; what the console saw of the main job is among them.
    for (const QString& seen : {QStringLiteral("console | POST /api/v1/machine -> 201"),
                                QStringLiteral("event.command.success (job demo-job-level)"),
                                QStringLiteral("event.command.success (job demo-push-level)"),
                                QStringLiteral("push    | the daemon connected"),
                                QStringLiteral("update  | POST /api/v1/updates/manifest -> 200  nothing newer"),
                                QStringLiteral("demo    | the main job was seen"), QStringLiteral("run     | the main job was seen.")})
        EXPECT_FALSE(lines.filter(seen).isEmpty()) << seen.toStdString() << "\n" << output.toStdString();

    // The daemon's errors are the unknown command's alone, which the demo asks for.
    const QRegularExpression error(QStringLiteral("\\b(ERROR|EXCEPTION)\\b"));
    const QStringList daemonLines = lines.filter(QRegularExpression(QStringLiteral("^daemon  \\| ")));
    EXPECT_FALSE(daemonLines.isEmpty());
    QStringList unasked;
    for (const QString& line : daemonLines)
        if (error.match(line).hasMatch() && !line.contains(QStringLiteral("command.demo.unknown"))) unasked.append(line);
    EXPECT_TRUE(unasked.isEmpty()) << unasked.join('\n').toStdString();
    EXPECT_FALSE(daemonLines.filter(QStringLiteral("No plugin is loaded for command: command.demo.unknown")).isEmpty());
    for (const QString& line : lines.filter(QStringLiteral("console | ")))
        EXPECT_FALSE(line.contains(QStringLiteral(" -> 4")) || line.contains(QStringLiteral(" -> 5"))) << line.toStdString();

    // The work folder is kept and named.
    const QStringList kept = QDir(work.path()).entryList({"kelvora-run-*"}, QDir::Dirs);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(output.contains("run     | the work folder is kept: " + work.path() + "/" + kept.first()));
    EXPECT_TRUE(QFileInfo::exists(work.path() + "/" + kept.first() + "/console.log"));
}

}  // namespace
