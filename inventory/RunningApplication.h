// One running application: a process whose executable lies in a bundle, at
// "<X>.app/Contents/MacOS/<name>". The record is a snapshot; its terminate request reaches only
// the process it was made from.
#pragma once

#include <QString>
#include <optional>
#include <sys/types.h>

class RunningApplication {
public:
    // The application that a process with this executable is; nil when the executable does not
    // lie in a bundle's "Contents/MacOS" folder. Reads the bundle's Info.plist.
    static std::optional<RunningApplication> fromProcess(pid_t pid, quint64 startTime, const QString& executablePath);

    pid_t processIdentifier() const { return processIdentifier_; }
    // Clock ticks after boot; with the pid it names the process.
    quint64 startTime() const { return startTime_; }
    // The executable file inside the bundle.
    const QString& executablePath() const { return executablePath_; }
    // The "<X>.app" folder.
    const QString& bundlePath() const { return bundlePath_; }
    // "CFBundleIdentifier"; nil when the Info.plist has none.
    const std::optional<QString>& bundleIdentifier() const { return bundleIdentifier_; }
    // "CFBundleDisplayName", else "CFBundleName", else the folder's name without ".app".
    const QString& localizedName() const { return localizedName_; }

    // Sends SIGTERM when the pid still names this process; true when it was sent (the
    // application may still refuse to quit, and the answer comes before it has quit).
    bool terminate() const;

private:
    pid_t processIdentifier_ = 0;
    quint64 startTime_ = 0;
    QString executablePath_;
    QString bundlePath_;
    std::optional<QString> bundleIdentifier_;
    QString localizedName_;
};
