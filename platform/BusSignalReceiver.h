// Hands the D-Bus signals it is connected to to a function, on the thread it lives on: QtDBus
// delivers signals to slots only.
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <functional>

class BusSignalReceiver : public QObject {
    Q_OBJECT

public:
    explicit BusSignalReceiver(std::function<void(const QDBusMessage&)> handler, QObject* parent = nullptr);

    // The slot to name in QDBusConnection::connect.
    static const char* slot();

public slots:
    void receive(const QDBusMessage& message);

private:
    std::function<void(const QDBusMessage&)> handler_;
};
