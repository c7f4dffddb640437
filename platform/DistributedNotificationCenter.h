// Notifications that one process posts to the user agents of the machine, each with a name and a
// dictionary of values ("user info"). The daemon posts; the user agents observe. Only the daemon
// (root) can post one that observers accept, and only the console user's processes receive it.
// Tests put a centre of their own in place.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

class DistributedNotificationCenter {
public:
    using Observer = std::function<void(const QVariantMap& userInfo)>;

    virtual ~DistributedNotificationCenter() = default;

    // Posts to every observer of the name that may receive it, without waiting; nothing answers or
    // confirms delivery, and a notification that cannot be posted is lost. Posts of one centre
    // arrive in the order they were made. Any thread.
    virtual void postNotificationName(const QString& name, const QVariantMap& userInfo) = 0;
    // Hands the user info of every notification of that name that the daemon posts to the
    // observer, on the calling thread's event loop. False when it cannot observe.
    virtual bool addObserver(const QString& name, Observer observer) = 0;

    // The centre in use: signals on the system bus unless a test has set another.
    static std::shared_ptr<DistributedNotificationCenter> current();
    // nullptr brings the system bus's centre back.
    static void setCurrentForTesting(std::shared_ptr<DistributedNotificationCenter> center);
};
