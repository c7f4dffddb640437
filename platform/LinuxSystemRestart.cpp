/*
 * Sends one blocking Reboot call over the given bus connection and reports whether the login
 * manager accepted it.
 */
#include "platform/LinuxSystemRestart.h"

#include <QDBusMessage>

LinuxSystemRestart::LinuxSystemRestart(const QDBusConnection& bus, int replyTimeoutMs)
    : bus_(bus), replyTimeoutMs_(replyTimeoutMs) {}

bool LinuxSystemRestart::restart() {
    if (!bus_.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("Reboot"));
    call << false;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, replyTimeoutMs_);
    // A timeout or a lost connection also comes back as an error message, so checking the type
    // covers these failures too.
    return reply.type() == QDBusMessage::ReplyMessage;
}
