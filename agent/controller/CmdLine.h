// The daemon's command line: at most one argument. With none the daemon runs. "unregister" and
// "uninstall" (each also with a leading "-") let it start to unregister from the console,
// "uninstall" also removing the installation afterwards. "version" prints the agent version; the
// setters ("loglevel=", "accounttoken=", "orvestaurl=", "channel=", "debugnotifications=",
// "useragentdebug=") change a stored setting and print one line. "help" (also "-h" and "--help")
// prints every option with one line each, "--version" prints as "version" does. Every other
// argument prints "Invalid parameter: ..."; more than one argument prints nothing. In every case
// but a run the process ends: with status 0 when the argument was applied, with the wrong
// parameter's status (ExitStatus.h) when it or its value was not accepted.
//
// A setter run while the daemon runs reaches it through "settings.dat", which the daemon watches.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <optional>

class OrvestaAgent;

class CmdLine {
public:
    // What one argument asks for.
    struct Outcome {
        // The daemon starts; otherwise the process ends with `exitStatus` once the rest is done.
        bool run = false;
        int exitStatus = 0;
        bool shouldUnregister = false;
        bool shouldDelete = false;
        // What goes to standard output.
        QString printed;
        // Set through the controller, which stores it and passes it on.
        std::optional<qint64> logLevel;
        // A new account token also empties the auth token, so that the daemon registers anew.
        std::optional<QString> accountToken;
        std::optional<QString> orvestaURL;
        std::optional<QString> channel;
        std::optional<bool> debugNotifications;
        // The agent settings are saved (after the changes above).
        bool saveSettings = false;
        std::optional<bool> userAgentDebug;
        // The user agent's settings are saved.
        bool saveUserAgentSettings = false;
    };

    // The outcome of one argument, given as its bytes (bytes that are not UTF-8 are an invalid
    // parameter), with the agent version that "version" prints.
    static Outcome outcome(const QByteArray& argument, const QString& agentVersion);

    // The help text: how the program is called, every option with one line, the exit statuses.
    static QString helpText();

    // Reads the arguments (the program's name first) and applies the outcome to the controller,
    // its settings and the user agent's settings; prints to `output` as UTF-8 and flushes it.
    // True when the daemon is to start; otherwise the process is ended through the controller's
    // process-exit service with the outcome's status and the result is false (a test's fake exit
    // returns).
    static bool parseCommand(OrvestaAgent& agent, int argc, const char* const* argv, std::FILE* output = stdout);
};
