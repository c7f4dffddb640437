// What the marks of calls into plugins and the update's trial cost on the normal path: the
// daemon's start-up to its plugins' load, run as a process, against the guards' own start-up work;
// and one call's mark against what a command's dispatch to a plugin does anyway (it enters the
// command queue, and leaves it when the plugin completes).
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>
#include <csignal>
#include <memory>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchMachine.h"
#include "agent/shared/Command.h"
#include "agent/shared/CommandQueue.h"
#include "plugins/AgentUpdateTrial.h"
#include "plugins/PluginCrashGuard.h"

namespace {

Bench::Figure failure(const QString& what) { return Bench::Figure("crash guard rows: " + what, 0, "").withTarget("done", false); }

// The line the daemon writes once its plugins are loaded (none here).
const QByteArray kPluginsLoaded = "PluginManager: No plugins are loaded.";

// Seconds from the daemon's start to its plugins' load; negative when it did not get there.
double startUpSeconds(const QString& root) {
    QProcess daemon;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KELVORA_ROOT", root);
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-system-bus");
    daemon.setProcessEnvironment(environment);
    daemon.setProgram(QStringLiteral(KELVORA_DAEMON_PATH));
    double loaded = -1;
    QByteArray output;
    QEventLoop loop;
    QObject::connect(&daemon, &QProcess::readyReadStandardError, [&] {
        output += daemon.readAllStandardError();
        if (loaded < 0 && output.contains(kPluginsLoaded)) {
            loaded = Bench::now();
            loop.quit();
        }
    });
    QObject::connect(&daemon, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    const double started = Bench::now();
    daemon.start();
    if (daemon.waitForStarted(10000)) loop.exec();
    ::kill(pid_t(daemon.processId()), SIGTERM);
    if (!daemon.waitForFinished(5000)) {
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    return loaded < 0 ? -1 : loaded - started;
}

// Milliseconds per call of the body, the median of `samples` samples of `repeat` calls each.
template <typename Body>
double msPerCall(int samples, int repeat, const Body& body) {
    std::vector<double> times;
    for (int sample = 0; sample < samples; ++sample) {
        const double start = Bench::now();
        for (int i = 0; i < repeat; ++i) body();
        times.push_back((Bench::now() - start) * 1000 / repeat);
    }
    return Bench::median(times);
}

const Bench::Rows guards("7 crash guards", [](Bench::Context& context) {
    const QVariantMap script{{"GET /api/v1/machine/sync", QVariantList{QVariantMap{
                                 {"status", 200}, {"body", QString::fromUtf8(QJsonDocument::fromVariant(QVariantMap{{"policy_etag", "pe-0"}})
                                                                                 .toJson(QJsonDocument::Compact))}}}},
                             {"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 200}}}}};
    Bench::Console console(script);
    if (const std::optional<QString> why = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*why));
        return;
    }

    std::vector<double> startUps;
    for (int run = 0; run < 5; ++run) {
        const double seconds = startUpSeconds(context.scratch());
        if (seconds < 0) {
            context.add(failure("the daemon did not load its plugins"));
            return;
        }
        startUps.push_back(seconds);
    }
    const double startUp = Bench::median(startUps) * 1000;
    context.add(Bench::Figure("daemon start-up to its plugins' load", startUp, "ms"));

    // What a start adds: the trial's start and completion (nothing on trial), and a guard's first
    // use (the review of the marks; none left).
    const QString executable = context.scratch() + "/KelvoraDaemon";
    const double startWork = msPerCall(21, 20, [&] {
        AgentUpdateTrial trial(executable);
        trial.beginStart();
        PluginCrashGuard guard;
        guard.keepOnly({});
        trial.startupCompleted();
    });
    Bench::Figure added("the guards' work at a start", startWork, "ms");
    added.reference = "the start-up";
    added.ratio = startWork / startUp;
    added.withTarget("<= 5%", *added.ratio <= 0.05);
    context.add(added);

    // A command's dispatch to a plugin puts it in the command queue and takes it out on completion.
    CommandQueue queue;
    queue.load();
    const double dispatch = msPerCall(21, 20, [&] {
        const auto command = std::make_shared<Command>(QStringLiteral("command.bench"), nullptr, QString(""), CommandStateProcessing);
        queue.addCommand(command);
        queue.removeCommand(command);
    });
    PluginCrashGuard guard;
    const double mark = msPerCall(21, 200, [&] { const PluginCrashGuard::Call call = guard.enter(QStringLiteral("bench")); });
    Bench::Figure figure("a plugin call's mark and its removal", mark * 1000, "us");
    figure.reference = "the command's queue entry and removal";
    figure.ratio = mark / dispatch;
    figure.withTarget("<= 5%", *figure.ratio <= 0.05);
    context.add(figure);
});

}  // namespace
