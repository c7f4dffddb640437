// The daemon's process entry: the help for anyone, everything else for root only; the controller
// runs the daemon or the command, and the process ends with its status (ExitStatus.h).
#include <QCoreApplication>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/controller/CmdLine.h"
#include "agent/ExitStatus.h"
#include "agent/controller/OrvestaAgent.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/ProcessExit.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "platform/ServiceNotifier.h"
#include "platform/TerminationSignals.h"

namespace {

// How long a stop may take before the process ends all the same: the service manager's
// patience is counted from the signal, and the stop event's wait ends well before.
constexpr double kStopDeadlineSeconds = 4.8;

bool isHelpArgument(int argc, char** argv) {
    if (argc != 2) return false;
    for (const char* form : {"help", "-h", "--help"}) {
        if (std::strcmp(argv[1], form) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    // Reading the help needs no rights.
    if (isHelpArgument(argc, argv)) {
        FileSystemCalls::writeAll(STDOUT_FILENO, CmdLine::helpText().toUtf8());
        return ExitStatusSuccess;
    }
    if (!Utility::isCurrentUserRoot()) {
        // Before any logger or folder is touched.
        FileSystemCalls::writeAll(STDERR_FILENO, QByteArrayLiteral("Must be run under root.\n"));
        return ExitStatusNotRoot;
    }
    // Before any thread starts: the environment is changed.
    ServiceNotifier::takeSocketFromEnvironment();
    // The arguments as given: the application object may take some out of argv.
    const std::vector<const char*> arguments(argv, argv + argc);
    QCoreApplication app(argc, argv);
    OrvestaAgent& agent = OrvestaAgent::instance();
    TerminationSignals::install(
        &agent, [&agent](const char* signalName) { agent.requestStop(QString::fromLatin1(signalName)); },
        kStopDeadlineSeconds,
        [] {
            SystemLogger::instance().error(QStringLiteral("Kelvora: The stop did not end within 5 seconds: ending now."));
        },
        ExitStatusSuccess);
    const int status = agent.run(int(arguments.size()), arguments.data());
    ProcessExit::exitProcess(status);
}
