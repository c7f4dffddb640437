// Watches the daemon's starts of a user agent whose version is on trial and tells the trial
// (UserAgentUpdateTrial) how each one ended.
//
// A start's start-up is completed when the user agent connects to the daemon's local socket as a
// user other than root: the daemon starts the user agent only as the console user, and the socket
// admits no one but root and the console user, so this is the first thing the daemon sees of a
// user agent that works. Only the user agent itself confirms: the connecting process must be the
// one the daemon's last start made, or run the installed bundle's executable. Any other program
// of the console user, or a copy of the old version still running from the kept bundle, confirms
// nothing. A connection of the user agent while a version is on trial confirms it, watched or not.
//
// A watched start fails when no copy of the user agent runs any more before it connected, or when
// none has connected kStartupBoundSeconds (60 s) after the start: a copy still running then is
// ended, and the failure counts once it has gone (or kStopBoundSeconds later). After a counted
// failure the user agent is started again and watched; after the failure that rolls the update
// back, the restored version is started, unwatched.
//
// The watch polls every kPollSeconds on the main thread's event loop while, and only while, a
// start is watched; nothing waits. A start that finds no one to run the user agent for (no console
// user) is not watched: the trial stays as it is, for the daemon's next start-up (resume) or a
// user agent that connects.
//
// Main thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "foundation/AgentClock.h"

class UserAgentStartWatch {
public:
    static constexpr double kStartupBoundSeconds = 60;
    static constexpr double kStopBoundSeconds = 10;
    static constexpr double kPollSeconds = 1;

    // What the watch does to the installed user agent.
    class UserAgentControl {
    public:
        virtual ~UserAgentControl() = default;
        // Starts it as the console user unless a copy runs; whether a copy runs afterwards.
        virtual bool start() = 0;
        // Whether a copy runs.
        virtual bool isRunning() = 0;
        // Asks the running copies to end.
        virtual void stop() = 0;
        // Whether the process is the user agent: the one the last start made, or one that runs
        // the installed bundle's executable.
        virtual bool isUserAgentProcess(pid_t pid) = 0;
    };

    // A watch of the user agent whose bundle is at the path the function gives, polling on the
    // clock's timers; `rolledBack` runs after a roll-back, before the restored version starts.
    UserAgentStartWatch(std::shared_ptr<UserAgentControl> control, std::shared_ptr<AgentClock> clock,
                        std::function<QString()> bundlePath, std::function<void()> rolledBack = nullptr);

    // The daemon has started the user agent (`running`: a copy runs now): the start is watched
    // while a version is on trial.
    void startMade(bool running);
    // The daemon's start-up: a version still on trial is started and watched.
    void resume();
    // A peer connected to the daemon's socket as the user, from the process (its pid when it
    // connected).
    void userAgentConnected(uid_t uid, pid_t pid);

    bool isWatching() const { return poll_.isActive(); }

private:
    void watch();
    void poll();
    void failed();

    const std::shared_ptr<UserAgentControl> control_;
    const std::shared_ptr<AgentClock> clock_;
    const std::function<QString()> bundlePath_;
    const std::function<void()> rolledBack_;
    // Whether the record may hold a trial, so that a connection reads it only then.
    bool mayBeOnTrial_ = false;
    double startedAt_ = 0;
    // When the copy that ran out of time was asked to end; 0 while none was.
    double stoppedAt_ = 0;
    AgentClock::Timer poll_;
};
