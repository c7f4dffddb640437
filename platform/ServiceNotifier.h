// Tells the service manager how the daemon is doing, over the notify socket that it names in
// NOTIFY_SOCKET (a path, or "@" and the name of an abstract socket): "READY=1" once start-up is
// over, "STOPPING=1" when the shutdown begins, and a one-line "STATUS=..." that `systemctl status`
// shows. Without the variable (not started by a service manager that listens) it stays silent.
//
// The variable is taken once, at the very start of the process, and removed from the environment,
// so that no program the daemon starts speaks to the service manager in its name. A message is
// one datagram, sent without waiting; one that cannot be sent is dropped. Any thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace ServiceNotifier {

// Reads NOTIFY_SOCKET and removes it from the environment; call before any thread starts.
void takeSocketFromEnvironment();
// Whether a notify socket was named.
bool active();

void ready();
void stopping();
// "STATUS=" and the text on one line (line breaks become blanks).
void status(const QString& text);
// One message as it is sent ("READY=1", ...); false when it was not sent.
bool send(const QByteArray& message);

}  // namespace ServiceNotifier
