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
// Without a bus a post is lost; the next one connects again. When the bus refuses the name (its
// policy is not installed, or another connection holds the name), one error line says so, once
// per center. Any thread may post.
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <mutex>

#include "platform/DistributedNotificationCenter.h"

class BusSignalReceiver;

class LinuxDistributedNotificationCenter : public DistributedNotificationCenter {
public:
    // On the bus at the address; the system bus for an empty one.
    explicit LinuxDistributedNotificationCenter(const QString& busAddress = QString());
    ~LinuxDistributedNotificationCenter() override;

    void postNotificationName(const QString& name, const QVariantMap& userInfo) override;
    bool addObserver(const QString& name, Observer observer) override;

    // The user info as it travels, and as an observer reads it back.
    static QVariantMap busForm(const QVariantMap& userInfo);
    static QVariantMap userInfoOfBusForm(const QVariant& argument);

    static const QString kServiceName;
    static const QString kPath;
    static const QString kInterface;

private:
    // The connection, made again when there is none; nullopt when the bus cannot be reached.
    std::optional<QDBusConnection> connection();

    std::mutex mutex_;
    const QString busAddress_;
    const QString connectionName_;
    bool ownsName_ = false;
    bool reportedNameRefused_ = false;
    QList<BusSignalReceiver*> receivers_;
};
