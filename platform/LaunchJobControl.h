// The launch jobs of the daemon and of the user agent: a job description (the property-list keys
// "Label", "Program", "ProgramArguments", "RunAtLoad", "KeepAlive", ...) is added to a domain,
// loaded, unloaded and removed by its label. One shared controller per process; tests put one of
// their own in place. Each operation answers whether it worked and, when not, why in `error`.
#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>

enum class LaunchDomain {
    Agent,   // the global launch-agent domain: a per-user program
    Daemon,  // the global launch-daemon domain: a system service
};

class LaunchJobControl {
public:
    virtual ~LaunchJobControl() = default;

    // Writes the job's property list into the domain's folder and submits the job, so that a job
    // with "RunAtLoad" starts.
    virtual bool add(const QVariantMap& job, LaunchDomain domain, QString* error) = 0;
    // Submits the job.
    virtual bool load(const QVariantMap& job, LaunchDomain domain, QString* error) = 0;
    // Takes the job of that label out, which stops its program; the property list stays.
    virtual bool unload(const QString& label, LaunchDomain domain, QString* error) = 0;
    // Takes the job out and deletes its property list.
    virtual bool remove(const QString& label, LaunchDomain domain, QString* error) = 0;

    // add; when that worked and `load` is set, load the job again. The answer is that of the last
    // step taken.
    bool addJob(const QVariantMap& job, LaunchDomain domain, bool load, QString* error);
    // Consulted before a job is added, so that no job is refused for its program path or label:
    // true for every job.
    static bool jobIsValid(const QVariantMap& job, QString* error);

    // The controller in use: the Linux one (systemd where it runs) unless a test has set another.
    static std::shared_ptr<LaunchJobControl> current();
    // nullptr brings the Linux one back.
    static void setCurrentForTesting(std::shared_ptr<LaunchJobControl> control);
};
