// Starts a program that lives on its own: in a session of its own, not a child of the caller (so
// it never becomes a zombie of ours and outlives us), with its standard streams on /dev/null and
// no descriptor of ours. Everything the child needs is prepared before the fork, so that the
// child makes no call that is unsafe in a copy of a threaded process; a failure of any step in
// the child (a dropped identity that did not take, an exec that failed) reaches the caller.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

class DetachedProcess {
public:
    // Whom the program runs as: the supplementary groups, the group and the user are dropped to
    // in that order, then checked (real, effective and saved ids alike, and no way back to root).
    struct Identity {
        uid_t uid = 0;
        gid_t gid = 0;
        QList<gid_t> groups;
    };

    struct Request {
        QString program;                         // an absolute path
        QStringList arguments;                   // after the program's own name
        std::optional<QStringList> environment;  // "NAME=value" entries; nullopt: the caller's own
        std::optional<Identity> identity;        // nullopt: the caller's own
        QString workingFolder;                   // "/" when empty or when it cannot be entered
        bool keepStandardError = false;          // the caller's standard error instead of /dev/null
    };

    // The pid of the started program; nullopt, with a description in `error`, when it could not
    // be started.
    static std::optional<pid_t> start(const Request& request, QString* error = nullptr);
};
