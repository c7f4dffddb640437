// Runs a program as another user, for root: the user agent in the console user's name. The
// program is detached (a session of its own, never our zombie, /dev/null as its streams) and gets
// the user's groups, group and user, checked before it runs, the user's home as its folder and a
// small environment of its own: HOME, USER, LOGNAME, SHELL, PATH and, where the user's runtime
// folder exists, XDG_RUNTIME_DIR. Nothing is ever run as root this way.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

class UserProcessLauncher {
public:
    // Starts the program (an absolute path) with the arguments as the user; the pid of the
    // started program, or nullopt with a description in `error` (root, a user the user database
    // does not know, a program that could not be run).
    static std::optional<pid_t> launch(const QString& program, const QStringList& arguments, uid_t uid,
                                       QString* error = nullptr);

    // Whether a process of that user runs the program (its executable is at the path).
    static bool isRunning(const QString& program, uid_t uid);

    // The PATH the program gets.
    static constexpr char kSearchPath[] = "/usr/local/bin:/usr/bin:/bin";
};
