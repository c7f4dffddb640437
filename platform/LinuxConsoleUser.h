// The console user on Linux: the user of seat0's active session when the login manager
// (org.freedesktop.login1 on the bus it is given) names one of class "user"; nobody when its
// active session is of another class (a greeter, a lock screen) or there is none. Only when the
// login manager does not answer (no bus, nobody owns its name, an error or no answer in time) do
// the login records decide: the newest user process on a display (":0") in utmp under the root.
// The login manager announces changes of seat0's active session and of its own presence; the
// login records announce nothing.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <atomic>

#include "platform/ConsoleUser.h"

class LinuxConsoleUser : public ConsoleUser {
public:
    // An empty utmp path takes the system's login records under the root folder at each query.
    explicit LinuxConsoleUser(const QDBusConnection& bus, const QString& utmpPath = QString(),
                              int timeoutMs = kTimeoutMs);

    std::optional<User> user() override;
    // Hears seat0's property changes, new and removed sessions and a new owner of the login
    // manager's name; false without a bus.
    bool watchChanges(QObject* context, std::function<void()> changed) override;
    // The last answer came from the login manager and its changes are watched.
    bool announcesChanges() const override { return watching_ && answeredByLoginManager_; }

    // The newest USER_PROCESS record on a display (":N" or ":N.S" as its line or host) whose user
    // the user database knows; nullopt when the file holds none or cannot be read.
    static std::optional<User> userFromLoginRecords(const QString& path);

    // What all the login manager's calls of one query may take together.
    static constexpr int kTimeoutMs = 1000;

private:
    QDBusConnection bus_;
    const QString utmpPath_;
    const int timeoutMs_;
    std::atomic<bool> watching_{false};
    std::atomic<bool> answeredByLoginManager_{false};
};
