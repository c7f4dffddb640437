/*
 * Keeps at most one push connection, held in manager_, and turns its reports into delegate calls;
 * agent events go the other way, as JSON text handed to the engine. connect() checks token,
 * endpoint and proxies, then has the factory make a connection whose handlers carry a generation
 * number. The handlers compare that number with generation_, so late reports of a replaced
 * connection cannot disturb the current one. The connection state has no lock and relies on the
 * main thread, while the command registry and the engine pointer have a mutex each. Without a
 * delegate or an engine, what was meant for it is dropped.
 */
#include "cloud/Wendrake.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandContext.h"
#include "agent/shared/OrvestaAgentInterface.h"
#include "agent/shared/RecordFields.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/ProxyDetect.h"
#include "cloud/SocketIOClient.h"
#include "cloud/WebService.h"
#include "foundation/DateExtensions.h"
#include "foundation/DictionaryExtensions.h"
#include "foundation/Redaction.h"
#include "foundation/StringHexEncode.h"
#include "foundation/SystemLogger.h"
#include "inventory/MachineInfo.h"

namespace {

// The result type of every event posted to the console ("WENDRAKE_EVENT").
constexpr int32_t kWendrakeEventResultType = 7;
// The quoted parts are literal, the final Z included: it converts nothing, so the time formatted
// must already be in UTC. A result looks like 2024-03-05T07:08:09Z.
const QString kTimeStampPattern = QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'");
const QString kEngineKey = QStringLiteral("kv.engine");

Wendrake::ConnectionFactory realConnections() {
    return [](const SocketIOConnection::Options& options, SocketIOConnection::Handlers handlers) {
        return std::make_unique<SocketIOClient>(options, std::move(handlers));
    };
}

// The endpoint as the log shows it: without user information.
QString shown(const std::optional<QString>& endpoint) {
    return endpoint ? WebService::displayURL(QUrl(*endpoint)) : QStringLiteral("(null)");
}

// The first data item of a pushed command as its payload: a dictionary, or a text holding a JSON
// object.
std::optional<QVariantMap> payloadOf(const QVariant& item) {
    // A map is taken as it is and a text is parsed; a list, a number or any other type gives no
    // payload.
    if (item.typeId() == QMetaType::QVariantMap) return item.toMap();
    if (item.typeId() != QMetaType::QString) return std::nullopt;
    const std::optional<QVariant> parsed = StringHexEncode::jsonDictionary(item.toString());
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) return std::nullopt;
    return parsed->toMap();
}

}  // namespace

Wendrake::Wendrake() : Wendrake(nullptr) {}

Wendrake::Wendrake(WendrakeDelegate* delegate) : Wendrake(delegate, AgentSettings::instance(), realConnections()) {}

// The settings are held by reference and must outlive the client. An empty factory is replaced
// here because calling an empty std::function in connect() would throw.
Wendrake::Wendrake(WendrakeDelegate* delegate, AgentSettings& settings, ConnectionFactory factory)
    : settings_(settings), factory_(factory ? std::move(factory) : realConnections()), delegate_(delegate) {
    // The client may be made on any thread; its connections report on the main thread.
    if (const QCoreApplication* app = QCoreApplication::instance()) reportContext_.moveToThread(app->thread());
}

// Members are destroyed in reverse order of declaration, so manager_ goes before reportContext_,
// the object its reports run in.
Wendrake::~Wendrake() = default;

// An entry already stored under the key is kept, so repeated calls change nothing. The lock spans
// both the test and the insertion, so no other thread can add the key in between.
void Wendrake::startup() {
    std::lock_guard lock(commandsMutex_);
    if (!orvestaCommands_.contains(kEngineKey))
        orvestaCommands_.insert(kEngineKey, QVariantList{QStringLiteral("command.debug.stop"), QStringLiteral("event.policy.refresh")});
}

void Wendrake::shutdown() {
    SystemLogger::instance().info(QStringLiteral("Wendrake shutting down."));
    disconnect();
}

// The connecting mark is raised first, and each early return has to lower it again: left raised,
// it would make later calls return at the first test.
void Wendrake::connect() {
    if (isConnected() || isConnecting()) return;
    connecting_ = true;
    const std::optional<QString> token = settings_.authToken();
    if (!token || token->isEmpty()) {
        connecting_ = false;
        return;
    }
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("Wendrake: Connecting to wendrake..."));
    const std::optional<QString> endpoint = settings_.wendrakeEndpoint();
    log.info(QStringLiteral("Wendrake: URL: %1"), shown(endpoint));
    // The converted URL serves only as a validity test; the connection gets the endpoint as it was
    // configured.
    if (!endpoint || endpoint->isEmpty() || !SocketIOClient::webSocketURL(QUrl(*endpoint))) {
        log.info(QStringLiteral("Wendrake: A valid wendrake URL is not set - cannot connect."));
        connecting_ = false;
        return;
    }
    // Refusals are collected instead of returned at once, because an endpoint beginning "https"
    // also begins "http". With both proxies set, such an endpoint logs both reasons; one beginning
    // "wss" meets neither test.
    bool refused = false;
    if (endpoint->startsWith(QLatin1String("http")) && ProxyDetect::instance().isUsingHTTPProxy()) {
        log.info(QStringLiteral("Wendrake: Not connecting - http proxy setting detected."));
        refused = true;
    }
    if (endpoint->startsWith(QLatin1String("https")) && ProxyDetect::instance().isUsingHTTPSProxy()) {
        log.info(QStringLiteral("Wendrake: Not connecting - https proxy setting detected."));
        refused = true;
    }
    if (refused) {
        connecting_ = false;
        return;
    }
    log.info(QStringLiteral("Wendrake: Connect URL: %1"), shown(endpoint));

    QVariantMap headers{{AuthorizationKey, QStringLiteral("Bearer ") + *token},
                        {MachineKey, MachineInfo::getMachineID()},
                        {UserAgentKey, OrvestaWebService(settings_).buildUserAgentString()}};
    // Without an id the field is absent from the request, not sent empty.
    if (const std::optional<QString> orvestaMachineID = settings_.orvestaMachineID())
        headers.insert(OrvMachineKey, *orvestaMachineID);
    // The token is removed from a copy, since the connection still needs it in headers.
    QVariantMap shownHeaders = headers;
    shownHeaders.remove(AuthorizationKey);
    log.info(QStringLiteral("Wendrake: connection headers: %1"), Redaction::redactDictionary(shownHeaders));

    SocketIOConnection::Options options;
    options.url = QUrl(*endpoint);
    options.headers = headers;
    options.log = log.logLevel() == LogLevelDebug;
    options.context = &reportContext_;
    // The number rises before the factory runs, so handlers of an earlier connection are already
    // outdated when the assignment destroys it. From 0, the first connection gets 1, a
    // disconnect() moves the count to 2, and the next connection gets 3.
    manager_ = factory_(options, handlersFor(++generation_));
    // With no connection there will be no report to lower the mark, so it is lowered here.
    if (!manager_) {
        connecting_ = false;
        return;
    }
    // Started only once manager_ holds it, so a report made during this call already finds the
    // current connection in place. The mark stays raised until a report or disconnect() lowers it.
    manager_->connect();
}

SocketIOConnection::Handlers Wendrake::handlersFor(quint64 generation) {
    SocketIOConnection::Handlers handlers;
    // The mark is lowered before the delegate is told, so a delegate asking isConnecting() gets
    // false.
    handlers.connected = [this, generation] {
        if (generation != generation_) return;
        connecting_ = false;
        socketIOClientDidConnectAck(nullptr, {}, {});
    };
    // The number guards only the mark, not the delegate call. disconnect() raises the count before
    // closing, so connection 1 reports its end when generation_ is 2; testing the whole handler
    // would hide every requested close from the delegate.
    handlers.disconnected = [this, generation] {
        if (generation == generation_) connecting_ = false;
        socketIOClientDidDisconnectAck(nullptr, {}, {});
    };
    // An error leaves the connecting mark as it is; the connected and disconnected reports lower
    // it.
    handlers.error = [this, generation](const QVariantList& data) {
        if (generation == generation_) socketIOClientDidErrorAck(nullptr, data, {});
    };
    handlers.event = [this, generation](const QString& name, const QVariantList& items) {
        if (generation == generation_) socketIOClientEventData(nullptr, name, items);
    };
    return handlers;
}

// The count rises before the connection is closed, so even a report made during the close counts
// as outdated. A second call finds no manager_ and does nothing.
void Wendrake::disconnect() {
    if (!manager_) return;
    ++generation_;
    manager_->disconnect();
    manager_.reset();
    connecting_ = false;
}

// The state is asked of the connection itself, so one that has ended gives false while still held
// in manager_, and connect() may then replace it.
bool Wendrake::isConnected() const { return manager_ && manager_->status() == SocketIOConnection::Status::Connected; }

// A list already under the key is replaced, not extended. The last argument has no effect.
void Wendrake::subscribe(const QString& key, const QVariantList& cmds, bool) {
    std::lock_guard lock(commandsMutex_);
    orvestaCommands_.insert(key, cmds);
}

void Wendrake::unsubscribe(const QString& key) {
    std::lock_guard lock(commandsMutex_);
    orvestaCommands_.remove(key);
}

// This removes the "kv.engine" entry too; startup() puts it back.
void Wendrake::unsubscribeAll() {
    std::lock_guard lock(commandsMutex_);
    orvestaCommands_.clear();
}

// A context passed in is changed in place, so the caller's own object carries the new time stamp
// and event name afterwards.
void Wendrake::orvestaEvent(const QString& eventName, std::shared_ptr<CommandContext> context) {
    if (context) {
        context->setTimeStamp(DateExtensions::formatZDate(QDateTime::currentDateTimeUtc(), kTimeStampPattern));
    } else {
        context = std::make_shared<CommandContext>();
        context->setDuration(0);
    }
    context->setEventName(eventName);

    QVariantMap document{{QStringLiteral("event_name"), eventName}, {QStringLiteral("error_code"), context->errorCode()}};
    if (const std::optional<QString> message = context->errorMessage()) document.insert(QStringLiteral("error_message"), *message);
    if (const std::optional<QString> timeStamp = context->timeStamp()) document.insert(QStringLiteral("timestamp"), *timeStamp);
    const std::optional<QString> details = context->eventDetails();
    // Details that parse to a map are nested as an object, not as quoted text. Other details are
    // left out of the document but remain in the context.
    if (details && !details->isEmpty()) {
        const std::optional<QVariant> parsed = StringHexEncode::jsonDictionary(*details);
        if (parsed && parsed->typeId() == QMetaType::QVariantMap) document.insert(QStringLiteral("event_details"), *parsed);
    }
    // The map holds a shared pointer to the context, which keeps it alive; it must be read back as
    // exactly this type.
    postResultsToOrvestaAsync({{QStringLiteral("context"), QVariant::fromValue(context)},
                               {QStringLiteral("results"), DictionaryExtensions::jsonString(document)}});
}

void Wendrake::postResultsToOrvestaAsync(const QVariantMap& info) {
    OrvestaAgentInterface* target = engine();
    if (!target) return;
    // A "results" value that is not a text reaches the engine as no value, and a missing "context"
    // as a null pointer.
    const QVariant results = info.value(QStringLiteral("results"));
    target->postResultsToOrvestaAsync(info.value(QStringLiteral("context")).value<std::shared_ptr<CommandContext>>(),
                                      kWendrakeEventResultType,
                                      results.typeId() == QMetaType::QString ? std::optional(results.toString()) : std::nullopt);
}

void Wendrake::socketIOClientDidConnectAck(SocketIOClient*, const QVariantList&, const QVariant&) {
    if (WendrakeDelegate* target = delegate()) target->wendrakeDidConnect();
}

void Wendrake::socketIOClientDidDisconnectAck(SocketIOClient*, const QVariantList&, const QVariant&) {
    if (WendrakeDelegate* target = delegate()) target->wendrakeDidDisconnect();
}

void Wendrake::socketIOClientDidReconnectAck(SocketIOClient*, const QVariantList&, const QVariant&) {
    if (WendrakeDelegate* target = delegate()) target->wendrakeDidReconnect();
}

void Wendrake::socketIOClientDidErrorAck(SocketIOClient*, const QVariantList& data, const QVariant&) {
    if (WendrakeDelegate* target = delegate()) target->wendrakeError(data);
}

// A command without data is dropped, while an event needs none: its items are ignored and only its
// name is passed on.
void Wendrake::socketIOClientEventData(SocketIOClient*, const QString& event, const QVariantList& data) {
    if (event.startsWith(QLatin1String("command."))) {
        if (data.isEmpty()) return;
        const std::optional<QVariantMap> payload = payloadOf(data.first());
        // The message's own name is the fallback. "command.run" whose payload names "restart" is
        // delivered as "restart"; with an empty name, or no readable payload, it stays
        // "command.run". Without a payload it also has no job id and no text.
        QString command = event;
        std::optional<QString> commandText;
        auto context = std::make_shared<CommandContext>();
        context->setJobId(std::nullopt);
        if (payload) {
            const std::optional<QString> named = RecordFields::textForKey(*payload, QStringLiteral("command"));
            if (named && !named->isEmpty()) command = *named;
            commandText = RecordFields::dataTextForKey(*payload, QStringLiteral("data"));
            context->setJobId(RecordFields::textForKey(*payload, QStringLiteral("uuid")));
        }
        if (WendrakeDelegate* target = delegate()) target->wendrakeCommand(command, context, commandText);
        return;
    }
    if (event.startsWith(QLatin1String("event."))) {
        if (WendrakeDelegate* target = delegate()) target->wendrakeEvent(event);
    }
}

// Returns a copy made under the lock, so changing it does not touch the registry.
QVariantMap Wendrake::orvestaCommands() const {
    std::lock_guard lock(commandsMutex_);
    return orvestaCommands_;
}

// Replaces the whole registry; a "kv.engine" entry survives only if the new map has one.
void Wendrake::setOrvestaCommands(const QVariantMap& commands) {
    std::lock_guard lock(commandsMutex_);
    orvestaCommands_ = commands;
}

// The lock covers reading the pointer, not the calls made through it, so the engine must stay
// alive until posts in progress have returned.
OrvestaAgentInterface* Wendrake::engine() const {
    std::lock_guard lock(engineMutex_);
    return engine_.get();
}

void Wendrake::setEngine(OrvestaAgentInterface* engine) {
    std::lock_guard lock(engineMutex_);
    engine_ = engine;
}
