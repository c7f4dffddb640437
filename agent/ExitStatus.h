// The statuses the daemon's process ends with, as the README and the help text list them, so that
// a service manager, a script or an administrator can tell the outcome without reading a line.
#pragma once

enum ExitStatus : int {
    // The daemon ran and stopped, or the command did what it was asked.
    ExitStatusSuccess = 0,
    // The command failed: an unregister the console refused or could not be reached for, an
    // uninstall that could not finish.
    ExitStatusCommandFailed = 1,
    // A wrong parameter: an unknown argument, more than one, or a setter's value that is not
    // accepted.
    ExitStatusInvalidParameter = 2,
    // Another daemon already runs on this installation.
    ExitStatusAlreadyRunning = 3,
    // The program was not run as root.
    ExitStatusNotRoot = 4,
};
