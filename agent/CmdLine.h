// The daemon's command line. With no argument the daemon runs; "unregister" and "uninstall"
// (with or without a leading "-") let it start to unregister, "uninstall" also removing the
// installation afterwards. Any other argument, and more than one, end the process with status 0.
#pragma once

#include <QStringList>

class OrvestaAgent;

class CmdLine {
public:
    enum class Outcome {
        Run,         // start the daemon
        Unregister,  // start, and unregister instead of running
        Uninstall,   // start, unregister and remove the installation
        Exit,        // end the process with status 0
    };

    // What the arguments (the program's name left out) ask for.
    static Outcome outcome(const QStringList& arguments);
    // Applies the outcome to the controller: sets its flags, or ends the process through the
    // controller's process-exit service. False when it ended the process (a test's fake exit
    // returns).
    static bool parseCommand(OrvestaAgent& agent, int argc, const char* const* argv);
};
