// A socket delegate for tests that records every report in order: the operation ("connect",
// "disconnect", "stopped", "url", "string", "number", "array", "dict", "command"), the value, the
// command's name and the client.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include "useragent/CommSocketClientDelegate.h"
#include "useragent/CommSocketServerDelegate.h"

// One report as both delegates below store it. The handlers fill it by position, so `{"command",
// data, command, client}` puts the payload in `value` and the name in `command`. The two texts
// convert alike, so swapping those fields would still compile and mix them up.
struct SocketEvent {
    QString operation;
    QVariant value;
    QString command;
    // An address to compare with, without ownership: the event can outlive the object, so don't
    // dereference it.
    const void* sender = nullptr;  // the client, or the server for "stopped"
};

class RecordingServerDelegate : public CommSocketServerDelegate {
public:
    void handleSocketServerStopped(CommSocketServer* server) override { events.append({"stopped", {}, {}, server}); }
    void handleSocketClientConnect(CommSocketClient* client) override { events.append({"connect", {}, {}, client}); }
    void handleSocketClientDisconnect(CommSocketClient* client) override { events.append({"disconnect", {}, {}, client}); }
    void handleSocketServerMsgURL(const QUrl& url, CommSocketClient* client) override { events.append({"url", url, {}, client}); }
    void handleSocketServerMsgString(const QString& string, CommSocketClient* client) override {
        events.append({"string", string, {}, client});
    }
    void handleSocketServerMsgNumber(const QVariant& number, CommSocketClient* client) override {
        events.append({"number", number, {}, client});
    }
    void handleSocketServerMsgArray(const QVariantList& array, CommSocketClient* client) override {
        events.append({"array", array, {}, client});
    }
    void handleSocketServerMsgDict(const QVariantMap& dict, CommSocketClient* client) override {
        events.append({"dict", dict, {}, client});
    }
    // This handler alone fills `command`; the other reports leave it empty.
    void handleSocketServerMsgCommand(const QString& command, const QVariant& data, CommSocketClient* client) override {
        events.append({"command", data, command, client});
    }

    int count(const QString& operation) const {
        int found = 0;
        // Each match adds true as 1, so an operation that was not reported gives 0. The scan
        // changes nothing, so a wait can poll it.
        for (const SocketEvent& event : events) found += event.operation == operation;
        return found;
    }
    QStringList operations() const {
        QStringList names;
        for (const SocketEvent& event : events) names.append(event.operation);
        return names;
    }
    // The texts received, in order.
    QStringList strings() const {
        QStringList texts;
        for (const SocketEvent& event : events) {
            // An empty text is kept too, so the list is as long as `count("string")`.
            if (event.operation == "string") texts.append(event.value.toString());
        }
        return texts;
    }

    // No lock guards the list: deliver the reports and read them on one thread.
    QList<SocketEvent> events;
};

// The client's side records connection changes only, in the same event form.
class RecordingClientDelegate : public CommSocketClientDelegate {
public:
    void handleSocketClientConnect(CommSocketClient* client) override { events.append({"connect", {}, {}, client}); }
    void handleSocketClientDisconnect(CommSocketClient* client) override { events.append({"disconnect", {}, {}, client}); }

    QList<SocketEvent> events;
};
