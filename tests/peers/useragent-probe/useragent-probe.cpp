// A user agent's side of the daemon's notification channel on a private test bus, run by the
// tests as an unprivileged user.
//
//   kelvora_useragent_probe receive BUS_ADDRESS
//       registers for the daemon's messages as a user agent does and prints "ready"; then one
//       line per message: {"message": {KEY: {TYPE: VALUE}}}, TYPE being the D-Bus type it came as
//       ("s", "b", "i", "x", "d", "a{sv}" with such a dictionary, "av" with a list of such values)
//   kelvora_useragent_probe forge BUS_ADDRESS
//       tries to own the daemon's bus name and sends a message as the daemon's would look, with
//       "msgType" "forged"; prints {"own": true|false} and {"forged": true} once the bus has it,
//       then ends
//   kelvora_useragent_probe eavesdrop BUS_ADDRESS
//       asks the bus for a copy of every signal the daemon sends on its interface, whomever it is
//       addressed to (a match rule with eavesdrop='true'); prints {"eavesdrop": true|false}
//       (whether the bus took the rule) and "ready", then {"message": ...} for each copy it is given
// The receiver and the eavesdropper end at the end of their standard input.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

#include "platform/BusSignalReceiver.h"
#include "platform/LinuxDistributedNotificationCenter.h"
#include "useragent/UserAgent.h"

namespace {

void report(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QJsonValue typed(const QVariant& value);

QJsonObject typedMap(const QVariantMap& map) {
    QJsonObject object;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) object.insert(it.key(), typed(it.value()));
    return object;
}

QJsonValue typed(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString: return QJsonObject{{"s", value.toString()}};
    case QMetaType::Bool: return QJsonObject{{"b", value.toBool()}};
    case QMetaType::Int: return QJsonObject{{"i", value.toInt()}};
    case QMetaType::LongLong: return QJsonObject{{"x", value.toLongLong()}};
    case QMetaType::Double: return QJsonObject{{"d", value.toDouble()}};
    case QMetaType::QVariantMap: return QJsonObject{{"a{sv}", typedMap(value.toMap())}};
    case QMetaType::QVariantList: {
        QJsonArray list;
        for (const QVariant& item : value.toList()) list.append(typed(item));
        return QJsonObject{{"av", list}};
    }
    default: return QJsonObject{{"?", QString::fromLatin1(value.typeName())}};
    }
}

class Printer : public UserAgentDelegate {
public:
    void userAgentIncomingMessageDict(const QVariantMap& dict) override { report({{"message", typedMap(dict)}}); }
};

int forge(const QString& address) {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("forger"));
    if (!bus.isConnected()) return 1;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned = bus.interface()->registerService(
        LinuxDistributedNotificationCenter::kServiceName, QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    report({{"own", owned.isValid() && owned.value() == QDBusConnectionInterface::ServiceRegistered}});
    QDBusMessage signal = QDBusMessage::createSignal(LinuxDistributedNotificationCenter::kPath,
                                                     LinuxDistributedNotificationCenter::kInterface, UserAgent::kNotificationName);
    signal << QVariantMap{{"msgType", "forged"}, {"seq", qint64(0)}};
    bus.send(signal);
    // A call answered after the signal: the bus has dealt with the signal by then.
    bus.interface()->isServiceRegistered(LinuxDistributedNotificationCenter::kServiceName);
    report({{"forged", true}});
    return 0;
}

QDBusConnection eavesdropper(const QString& address) {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("eavesdropper"));
    if (!bus.isConnected()) return bus;
    QDBusMessage addMatch = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"), QStringLiteral("AddMatch"));
    addMatch << QStringLiteral("type='signal',eavesdrop='true',interface='%1'").arg(LinuxDistributedNotificationCenter::kInterface);
    report({{"eavesdrop", bus.call(addMatch).type() == QDBusMessage::ReplyMessage}});
    // The daemon's, whomever it was for.
    auto* receiver = new BusSignalReceiver([](const QDBusMessage& message) {
        if (message.signature() != QLatin1String("a{sv}")) return;
        report({{"message", typedMap(LinuxDistributedNotificationCenter::userInfoOfBusForm(message.arguments().constFirst()))}});
    });
    bus.connect(LinuxDistributedNotificationCenter::kServiceName, LinuxDistributedNotificationCenter::kPath, LinuxDistributedNotificationCenter::kInterface,
                UserAgent::kNotificationName, receiver, BusSignalReceiver::slot());
    return bus;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3 || (arguments[1] != "receive" && arguments[1] != "forge" && arguments[1] != "eavesdrop")) {
        std::fprintf(stderr, "usage: %s receive|forge|eavesdrop BUS_ADDRESS\n", argv[0]);
        return 2;
    }
    if (arguments[1] == "forge") return forge(arguments[2]);

    Printer printer;
    if (arguments[1] == "eavesdrop") {
        if (!eavesdropper(arguments[2]).isConnected()) {
            std::fputs("the bus cannot be reached\n", stderr);
            return 1;
        }
    } else {
        // A receiver that cannot reach the bus would hear nothing and prove nothing.
        if (!QDBusConnection::connectToBus(arguments[2], QStringLiteral("reachable")).isConnected()) {
            std::fputs("the bus cannot be reached\n", stderr);
            return 1;
        }
        DistributedNotificationCenter::setCurrentForTesting(std::make_shared<LinuxDistributedNotificationCenter>(arguments[2]));
        UserAgent::instance().registerNotifications(&printer);
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
