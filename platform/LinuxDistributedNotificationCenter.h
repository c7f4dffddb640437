// Distributed notifications as system-bus signals: each notification is the signal named after it
// on the path "/com/quelvane/Kelvora" and the interface "com.quelvane.Kelvora.UserAgent", with the
// user info as its one argument, a{sv}. The poster owns the bus name "com.quelvane.Kelvora",
// which the bus policy the daemon installs lets only root own; observers accept signals from that
// name's owner only, so nobody else can post one that they accept.
//
// The user info's values travel as: texts s, flags b, 32-bit integers i, other integers x (beyond
// its range: its limit), reals d, dictionaries a{sv}, lists av; a value of any other kind (a date,
// data, a URL, null) is left out. Observers read them back as QString, bool, int, qint64, double,
// QVariantMap and QVariantList.
//
// A signal is not broadcast: it is addressed to each connection of the console user
// (ConsoleUser::current(), asked at each post) that is on the bus then, and to no one while nobody
// (or root) is at the console. The bus hands an addressed signal to its addressee only; the bus
// policy the daemon installs keeps eavesdroppers from copies. What the bus cannot keep private:
// every program of the console user receives the messages, since the bus tells connections apart
// by user, not by program; and root (or the bus's own user) may monitor all traffic.
//
// Posts are handed to a thread of the center's own and sent there in the order they were posted,
// so that the poster never waits on the bus or on the question who is at the console.
//
// Without a bus a post is lost; the next one connects again. When the bus refuses the name (its
// policy is not installed, or another connection holds the name), one error line says so, once
// per center. Any thread may post.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <mutex>
#include <sys/types.h>

#include "platform/DistributedNotificationCenter.h"

class BusSignalReceiver;

class LinuxDistributedNotificationCenter : public DistributedNotificationCenter {
public:
    // On the bus at the address; the system bus for an empty one.
    explicit LinuxDistributedNotificationCenter(const QString& busAddress = QString());
    // Sends what was posted before it, then closes the connection.
    ~LinuxDistributedNotificationCenter() override;

    void postNotificationName(const QString& name, const QVariantMap& userInfo) override;
    bool addObserver(const QString& name, Observer observer) override;

    // The user info as it travels, and as an observer reads it back.
    static QVariantMap busForm(const QVariantMap& userInfo);
    static QVariantMap userInfoOfBusForm(const QVariant& argument);

    static const QString kServiceName;
    static const QString kPath;
    static const QString kInterface;

    // Returns once everything posted before has been sent (or lost).
    void waitForPosted();

private:
    // The connection, made again when there is none; nullopt when the bus cannot be reached.
    std::optional<QDBusConnection> connection();
    // On the posting thread: sends every post waiting, each to the console user's connections.
    void sendPosted();
    // The unique names of the user's connections on the bus now, the poster's own left out.
    QStringList connectionsOf(QDBusConnection& bus, uid_t uid);

    std::mutex mutex_;
    const QString busAddress_;
    const QString connectionName_;
    bool ownsName_ = false;
    bool reportedNameRefused_ = false;
    QList<BusSignalReceiver*> receivers_;
    // The users of the connections seen (unique names are never used again on one bus), under
    // mutex_; the posts not yet sent, under postedMutex_, which is never held over a bus call.
    QHash<QString, uid_t> connectionUsers_;
    std::mutex postedMutex_;
    QList<QPair<QString, QVariantMap>> posted_;
    QThreadPool poster_;
};
