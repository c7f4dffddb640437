/*
 * Turns notifications into addressed D-Bus signals and turns received signals back into user info.
 * A post goes into a waiting list, and a single worker thread takes the whole list, finds the
 * console user's connections and sends each of them a signal per post. Posting and observing share
 * one named connection, so the connection, the name ownership and the cache of users are touched
 * under one mutex, while the waiting list has a mutex of its own. Conversion to and from the bus
 * form is recursive, so nested dictionaries and lists keep their structure.
 */
#include "platform/LinuxDistributedNotificationCenter.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <atomic>
#include <limits>

#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "platform/BusSignalReceiver.h"
#include "platform/ConsoleUser.h"

// Sender and observers both build on these three values, so changing one on one side alone stops
// delivery.
const QString LinuxDistributedNotificationCenter::kServiceName = QStringLiteral("com.quelvane.Kelvora");
const QString LinuxDistributedNotificationCenter::kPath = QStringLiteral("/com/quelvane/Kelvora");
const QString LinuxDistributedNotificationCenter::kInterface = QStringLiteral("com.quelvane.Kelvora.UserAgent");

namespace {

// Qt keeps bus connections by name across the process and returns the existing one for a name
// already in use. The counter gives each center its own, so closing one center's connection leaves
// the others alone.
QString newConnectionName() {
    static std::atomic<int> count{0};
    return QStringLiteral("kelvora-notifications-%1").arg(++count);
}

// The value as it travels; an invalid QVariant for a value that has no form on the bus.
QVariant busValue(const QVariant& value) {
    // Numbers and flags are sorted out first, by kind, so that the many integer types need no case
    // each in the type switch below.
    switch (ValueReading::numberKind(value)) {
    case ValueReading::NumberKind::Boolean: return value.toBool();
    case ValueReading::NumberKind::Real: return value.toDouble();
    case ValueReading::NumberKind::Signed:
    case ValueReading::NumberKind::Unsigned: {
        // Narrow means that each value of the type fits a signed 32-bit integer. A quint16 of
        // 65535 travels as an int, but a quint32 of 4000000000 would turn negative there and so
        // takes the 64-bit path.
        const bool narrow = value.metaType().sizeOf() < 4 ||
                            (value.metaType().sizeOf() == 4 && ValueReading::numberKind(value) == ValueReading::NumberKind::Signed);
        if (narrow) return int(value.toLongLong());
        return ValueReading::integerValue(value);
    }
    case ValueReading::NumberKind::None: break;
    }
    switch (value.typeId()) {
    case QMetaType::QString: return value;
    case QMetaType::QVariantMap: return LinuxDistributedNotificationCenter::busForm(value.toMap());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QVariantList list;
        // An item without a bus form is dropped and the later ones move up: a list of 1, null and
        // 2 travels as 1 and 2.
        for (const QVariant& item : value.toList()) {
            const QVariant converted = busValue(item);
            if (converted.isValid()) list.append(converted);
        }
        return list;
    }
    default: return {};
    }
}

// Undoes busValue for one value. Variant wrappers are peeled off recursively, basic types arrive
// already decoded and pass through, and containers arrive as a QDBusArgument that has to be read
// out by its signature. A container of another signature yields an invalid QVariant.
QVariant valueOfBusForm(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusVariant>()) return valueOfBusForm(value.value<QDBusVariant>().variant());
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return value;
    const QDBusArgument argument = value.value<QDBusArgument>();
    const QString signature = argument.currentSignature();
    if (signature == QLatin1String("a{sv}")) return LinuxDistributedNotificationCenter::userInfoOfBusForm(value);
    if (signature != QLatin1String("av")) return {};
    QVariantList list;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant item;
        argument >> item;
        list.append(valueOfBusForm(item.variant()));
    }
    argument.endArray();
    return list;
}

}  // namespace

LinuxDistributedNotificationCenter::LinuxDistributedNotificationCenter(const QString& busAddress)
    : busAddress_(busAddress), connectionName_(newConnectionName()) {
    // One thread keeps the posts in order.
    poster_.setMaxThreadCount(1);
}

// The wait comes first because a running send still uses the members and the connection. The
// receivers are deleted later, by the event loop of the thread they belong to.
LinuxDistributedNotificationCenter::~LinuxDistributedNotificationCenter() {
    waitForPosted();
    for (BusSignalReceiver* receiver : receivers_) receiver->deleteLater();
    QDBusConnection::disconnectFromBus(connectionName_);
}

// Call with mutex_ held. While the named connection is alive, Qt hands back the same one, so
// calling this for each batch is cheap.
std::optional<QDBusConnection> LinuxDistributedNotificationCenter::connection() {
    QDBusConnection bus = busAddress_.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName_)
                                                : QDBusConnection::connectToBus(busAddress_, connectionName_);
    if (bus.isConnected()) return bus;
    // A connection that failed or was lost stays so: the next call makes a new one, on a bus that
    // may give out its unique names anew.
    QDBusConnection::disconnectFromBus(connectionName_);
    // Name ownership ended with the old connection, and a cached unique name could belong to
    // another user on a restarted bus, so both are forgotten together.
    ownsName_ = false;
    connectionUsers_.clear();
    return std::nullopt;
}

void LinuxDistributedNotificationCenter::postNotificationName(const QString& name, const QVariantMap& userInfo) {
    std::lock_guard lock(postedMutex_);
    posted_.append({name, userInfo});
    // A sender queued and not yet begun takes this post too.
    if (posted_.size() == 1) poster_.start([this] { sendPosted(); });
}

void LinuxDistributedNotificationCenter::waitForPosted() { poster_.waitForDone(); }

// Sends one batch. The list is taken after the console user is known, so posts added during that
// question join this batch and go to the same user.
void LinuxDistributedNotificationCenter::sendPosted() {
    // Who is at the console is asked without the lock: posts go on meanwhile.
    const std::shared_ptr<ConsoleUser> console = ConsoleUser::current();
    const std::optional<ConsoleUser::User> user = console ? console->user() : std::nullopt;
    QList<QPair<QString, QVariantMap>> posts;
    {
        std::lock_guard lock(postedMutex_);
        posts = std::exchange(posted_, {});
    }
    std::lock_guard lock(mutex_);
    std::optional<QDBusConnection> bus = connection();
    if (!bus) return;
    // The name is requested until it is granted. After a refusal the batch is still sent, and the
    // next batch asks again.
    if (!ownsName_) {
        // Observers take signals from the owner of the name only; a name held by another stays
        // with it.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->interface()->registerService(
            kServiceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
        ownsName_ = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
        if (!ownsName_ && !reportedNameRefused_) {
            // Said once: every later post meets the same refusal until the bus's policy changes.
            reportedNameRefused_ = true;
            SystemLogger::instance().error(
                QStringLiteral("Kelvora: The system bus does not let the daemon own the name %1 (%2): user agents will not "
                               "take its messages. Is com.quelvane.Kelvora.conf in the bus's system.d folder?"),
                kServiceName, reply.isValid() ? QStringLiteral("another connection holds it") : reply.error().message());
        }
    }
    // Root is never a user agent's user: nobody at the console, or root, gets nothing.
    const QStringList recipients = user && user->uid != 0 ? connectionsOf(*bus, user->uid) : QStringList();
    // Posts form the outer loop, so each recipient gets the signals in posting order. With no
    // recipients the batch is dropped.
    for (const auto& [name, userInfo] : posts) {
        const QVariant form = busForm(userInfo);
        for (const QString& recipient : recipients) {
            QDBusMessage signal = QDBusMessage::createTargetedSignal(recipient, kPath, kInterface, name);
            signal << form;
            // This queues the signal without waiting for an answer, and the result is not checked.
            bus->send(signal);
        }
    }
}

// Call with mutex_ held, since it replaces the cache. If the cache knows :1.5 and :1.7 and the bus
// now lists :1.7 and :1.9, one question is asked, for :1.9, and :1.5 is dropped.
QStringList LinuxDistributedNotificationCenter::connectionsOf(QDBusConnection& bus, uid_t uid) {
    const QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
    if (!names.isValid()) return {};
    QHash<QString, uid_t> users;
    QStringList found;
    for (const QString& name : names.value()) {
        // Well-known names are aliases of unique ones, so counting them too would deliver a signal
        // twice to the same program.
        if (!name.startsWith(QLatin1Char(':')) || name == bus.baseService()) continue;
        std::optional<uid_t> owner;
        if (const auto known = connectionUsers_.constFind(name); known != connectionUsers_.constEnd()) {
            owner = *known;
        } else if (const QDBusReply<uint> reply = bus.interface()->serviceUid(name); reply.isValid()) {
            owner = uid_t(reply.value());
        }
        // A connection that left meanwhile, or whose user the bus does not tell, gets nothing.
        if (!owner) continue;
        // A failed lookup is not stored, so that connection is asked about again at the next
        // batch.
        users.insert(name, *owner);
        if (*owner == uid) found.append(name);
    }
    // The connections that left are forgotten.
    connectionUsers_ = std::move(users);
    return found;
}

// Waits while a batch is being sent, as both use the connection under mutex_. The observer lives
// in its receiver, which the center keeps until its destructor.
bool LinuxDistributedNotificationCenter::addObserver(const QString& name, Observer observer) {
    std::lock_guard lock(mutex_);
    std::optional<QDBusConnection> bus = connection();
    if (!bus) return false;
    auto* receiver = new BusSignalReceiver([observer = std::move(observer)](const QDBusMessage& message) {
        // Exactly one dictionary argument passes. A signal without arguments has an empty
        // signature, so constFirst() below never meets an empty list.
        if (message.signature() != QLatin1String("a{sv}")) return;
        observer(userInfoOfBusForm(message.arguments().constFirst()));
    });
    if (!bus->connect(kServiceName, kPath, kInterface, name, receiver, BusSignalReceiver::slot())) {
        delete receiver;
        return false;
    }
    receivers_.append(receiver);
    return true;
}

// Keys whose value has no bus form are left out. A nested dictionary that loses all its entries
// stays as an empty one.
QVariantMap LinuxDistributedNotificationCenter::busForm(const QVariantMap& userInfo) {
    QVariantMap form;
    for (auto it = userInfo.constBegin(); it != userInfo.constEnd(); ++it) {
        const QVariant value = busValue(it.value());
        if (value.isValid()) form.insert(it.key(), value);
    }
    return form;
}

QVariantMap LinuxDistributedNotificationCenter::userInfoOfBusForm(const QVariant& argument) {
    QVariantMap userInfo;
    // A plain map, such as the result of busForm that never crossed a bus, is taken as it is; a
    // value that is no map gives an empty one.
    if (argument.userType() != qMetaTypeId<QDBusArgument>()) return argument.toMap();
    const QDBusArgument map = argument.value<QDBusArgument>();
    if (map.currentSignature() != QLatin1String("a{sv}")) return userInfo;
    map.beginMap();
    while (!map.atEnd()) {
        QString key;
        QDBusVariant value;
        // Each entry has to be opened, read as key then value, and closed, or the reader does not
        // advance to the next one.
        map.beginMapEntry();
        map >> key >> value;
        map.endMapEntry();
        userInfo.insert(key, valueOfBusForm(value.variant()));
    }
    map.endMap();
    return userInfo;
}
