// How the machine is asked to restart. The daemon uses the login manager on the system bus;
// tests put an implementation of their own in place, so that no test can restart the machine.
#pragma once

#include <memory>

class SystemRestart {
public:
    virtual ~SystemRestart() = default;

    // Asks for a restart of the whole machine and waits for the answer; true when the request was
    // accepted. The machine goes down later, on its own.
    virtual bool restart() = 0;

    // The implementation in use: the login manager on the system bus unless a test has set another.
    static std::shared_ptr<SystemRestart> current();
    // nullptr brings the login manager back.
    static void setCurrentForTesting(std::shared_ptr<SystemRestart> restart);
};
