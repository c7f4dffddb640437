// How the launch jobs reach the service manager: systemctl command lines, run only where they
// concern this machine's own services, that is when the root folder is "/" and systemd runs.
// Elsewhere (a temporary root, a machine without systemd) nothing is run. Tests record the lines.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

class SystemctlRunner {
public:
    virtual ~SystemctlRunner() = default;

    // Whether lines are run at all.
    virtual bool acts() const = 0;
    // Runs "systemctl" with the arguments and waits for it; true when it ended with status 0,
    // otherwise false with what it wrote to its standard error (or why it did not run) in `error`.
    virtual bool run(const QStringList& arguments, QString* error) = 0;

    // The runner of the machine: it acts when the root folder is "/" and systemd is the running
    // service manager (it made /run/systemd/system).
    static std::shared_ptr<SystemctlRunner> system();
};
