// What a local-socket client reports to its delegate: its connection, its end, and each message
// it received, by the message's kind. Every operation may be left out: its default does nothing.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class CommSocketClient;

class CommSocketClientDelegate {
public:
    virtual ~CommSocketClientDelegate() = default;

    virtual void handleSocketClientDisconnect(CommSocketClient* /*client*/) {}
    virtual void handleSocketClientConnect(CommSocketClient* /*client*/) {}
    virtual void handleSocketClientMsgURL(const QUrl& /*url*/, CommSocketClient* /*client*/) {}
    virtual void handleSocketClientMsgString(const QString& /*string*/, CommSocketClient* /*client*/) {}
    // A number: bool, qint64 or double.
    virtual void handleSocketClientMsgNumber(const QVariant& /*number*/, CommSocketClient* /*client*/) {}
    virtual void handleSocketClientMsgArray(const QVariantList& /*array*/, CommSocketClient* /*client*/) {}
    virtual void handleSocketClientMsgDict(const QVariantMap& /*dict*/, CommSocketClient* /*client*/) {}
    // A dictionary with both "command" and "data".
    virtual void handleSocketClientMsgCommand(const QString& /*command*/, const QVariant& /*data*/, CommSocketClient* /*client*/) {}
};
