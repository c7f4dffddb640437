// The daemon's end of the local socket for the user agents: one server, made at the end of the
// daemon's start-up with the agent controller as its delegate, stopped at shutdown and at an
// uninstall. The server is made once: after a stop, or after a start that failed, it stays in
// place and a later start does nothing, so a failed start is not retried until the daemon runs
// again. Start and stop run on the main thread, which then receives every event of the server.
#pragma once

#include <QString>
#include <memory>

#include "foundation/UnownedPointer.h"

class CommSocketServer;
class CommSocketServerDelegate;

class UserAgentController {
public:
    // The process's controller, made on first use and never destroyed, for the socket path.
    static UserAgentController& instance();
    // "commsocket" in the install folder.
    static QString socketPath();

    // A controller for a socket at the path, with no server yet.
    explicit UserAgentController(QString socketPath);
    ~UserAgentController();
    UserAgentController(const UserAgentController&) = delete;
    UserAgentController& operator=(const UserAgentController&) = delete;

    // Makes the server, with the agent controller as its delegate, and starts it; nothing when a
    // server exists already, started or not.
    void start();
    // Stops the server when there is one; the server stays.
    void stop();
    // Writes the lines that count what the budgets of the peers' lines left out, when there is a
    // server: the process is about to end.
    void flushPeerLines();

    // The server; null before the first start.
    CommSocketServer* socketServer() const { return socketServer_.get(); }
    // The agent controller, which handles the server's events; not owned.
    CommSocketServerDelegate* orvestaAgentInstance() const { return orvestaAgentInstance_.get(); }
    void setOrvestaAgentInstance(CommSocketServerDelegate* agent) { orvestaAgentInstance_ = agent; }

private:
    const QString socketPath_;
    std::unique_ptr<CommSocketServer> socketServer_;
    UnownedPointer<CommSocketServerDelegate> orvestaAgentInstance_;
};
