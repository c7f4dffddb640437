// One daemon per installation: an advisory lock (flock) on a file, held for as long as the
// object lives (the daemon keeps it for its whole run). The holder writes its process id into the
// file, so that a second daemon can name the one that runs. The lock goes with the process: a
// daemon that ends in any way, killed included, leaves it free. Programs the daemon starts do not
// inherit it (the file is opened close-on-exec).
#pragma once

#include <QString>
#include <sys/types.h>

class InstanceLock {
public:
    enum class Outcome { Held, HeldByAnother, Failed };

    // The lock file (made with mode 0600 when missing, never through a link).
    explicit InstanceLock(QString path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting. HeldByAnother: holder() names the process that holds it (0
    // when it has not written its id yet); Failed: error() says why the file could not be used.
    Outcome acquire();
    pid_t holder() const { return holder_; }
    const QString& error() const { return error_; }

private:
    QString path_;
    int fd_ = -1;
    pid_t holder_ = 0;
    QString error_;
};
