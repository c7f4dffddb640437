// Launch jobs on Linux. Property lists go to "/Library/LaunchDaemons" and "/Library/LaunchAgents"
// under the root folder (XML, 0644, written whole), each beside the systemd unit made from it
// (LaunchJobFiles). systemctl runs through the runner, which acts only on this machine's own
// services.
// - A daemon job is the system unit "/etc/systemd/system/<label>.service": load reloads systemd and
//   enables the unit (starting it), unload stops it, remove disables and stops it and deletes the
//   unit and the property list. A daemon is never started here without systemd: that would be a
//   second one beside the running daemon.
// - An agent job is a program run as the user at the console, never as root, one copy per user.
//   Its user unit "/etc/systemd/user/<label>.service" keeps it alive and starts it at log-in where
//   systemd runs: there it is started through the console user's service manager, elsewhere by the
//   user process launcher. A job whose program is no absolute path to an executable file (an
//   "open" job) is kept as its property list only and starts nothing. unload stops the unit in
//   the service managers of the users that run the program and ends the program's processes;
//   remove also disables the unit and deletes both files.
#pragma once

#include <memory>

#include "platform/LaunchJobControl.h"
#include "platform/SystemctlRunner.h"

class LinuxLaunchJobControl : public LaunchJobControl {
public:
    explicit LinuxLaunchJobControl(std::shared_ptr<SystemctlRunner> runner);

    bool add(const QVariantMap& job, LaunchDomain domain, QString* error) override;
    bool load(const QVariantMap& job, LaunchDomain domain, QString* error) override;
    bool unload(const QString& label, LaunchDomain domain, QString* error) override;
    bool remove(const QString& label, LaunchDomain domain, QString* error) override;

    // Where a job's files lie, under the root folder.
    static QString propertyListPath(const QString& label, LaunchDomain domain);
    static QString unitPath(const QString& label, LaunchDomain domain);

private:
    bool startAgent(const QVariantMap& job, QString* error);
    bool run(const QStringList& arguments, QString* error);

    const std::shared_ptr<SystemctlRunner> runner_;
};
