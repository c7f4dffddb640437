// What a local-socket server reports to its delegate: its stop, each client that joins or leaves
// it, and each message of a client that may talk to it, by the message's kind. Every operation may
// be left out: its default does nothing. The delegate outlives the server.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class CommSocketClient;
class CommSocketServer;

class CommSocketServerDelegate {
public:
    virtual ~CommSocketServerDelegate() = default;

    virtual void handleSocketServerStopped(CommSocketServer* /*server*/) {}
    virtual void handleSocketClientConnect(CommSocketClient* /*client*/) {}
    virtual void handleSocketClientDisconnect(CommSocketClient* /*client*/) {}
    virtual void handleSocketServerMsgURL(const QUrl& /*url*/, CommSocketClient* /*client*/) {}
    virtual void handleSocketServerMsgString(const QString& /*string*/, CommSocketClient* /*client*/) {}
    // A number: bool, qint64 or double.
    virtual void handleSocketServerMsgNumber(const QVariant& /*number*/, CommSocketClient* /*client*/) {}
    virtual void handleSocketServerMsgArray(const QVariantList& /*array*/, CommSocketClient* /*client*/) {}
    virtual void handleSocketServerMsgDict(const QVariantMap& /*dict*/, CommSocketClient* /*client*/) {}
    // A dictionary with both "command" and "data".
    virtual void handleSocketServerMsgCommand(const QString& /*command*/, const QVariant& /*data*/, CommSocketClient* /*client*/) {}
};
