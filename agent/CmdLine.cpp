/*
 * Turns the process arguments into one outcome, then applies it as flags on the agent or as a
 * process exit.
 */
#include "agent/CmdLine.h"

#include "agent/OrvestaAgent.h"

CmdLine::Outcome CmdLine::outcome(const QStringList& arguments) {
    if (arguments.isEmpty()) return Outcome::Run;
    if (arguments.size() > 1) return Outcome::Exit;
    QString argument = arguments.first();
    // Strips a single dash only: "-uninstall" matches below, while "--uninstall" becomes
    // "-uninstall" and ends in Exit.
    if (argument.startsWith(QLatin1Char('-'))) argument.remove(0, 1);
    if (argument == QLatin1String("unregister")) return Outcome::Unregister;
    if (argument == QLatin1String("uninstall")) return Outcome::Uninstall;
    return Outcome::Exit;
}

bool CmdLine::parseCommand(OrvestaAgent& agent, int argc, const char* const* argv) {
    QStringList arguments;
    // Starts at 1 to skip the program's name.
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromUtf8(argv[i]));
    switch (outcome(arguments)) {
    case Outcome::Run: return true;
    case Outcome::Unregister:
        agent.setShouldUnregister(true);
        return true;
    case Outcome::Uninstall:
        // Uninstalling includes unregistering, so this flag is set along with the two of its own.
        agent.setShouldUnregister(true);
        agent.setShouldDelete(true);
        agent.setCmdLineUninstall(true);
        return true;
    case Outcome::Exit: break;
    }
    agent.services().process->exitProcess(0);
    return false;
}
