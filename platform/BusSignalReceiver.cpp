/*
 * Passes a D-Bus message from a Qt slot to the stored function; an empty function drops the
 * message.
 */
#include "platform/BusSignalReceiver.h"

BusSignalReceiver::BusSignalReceiver(std::function<void(const QDBusMessage&)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

const char* BusSignalReceiver::slot() { return SLOT(receive(QDBusMessage)); }

void BusSignalReceiver::receive(const QDBusMessage& message) {
    if (handler_) handler_(message);
}
