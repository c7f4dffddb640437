// The operating system's own operations that the daemon calls: the machine restart.
#pragma once

class System {
public:
    // Asks the machine to restart (SystemRestart) and waits for the answer, at most a few
    // seconds; YES when the request was accepted.
    static bool restart();
};
