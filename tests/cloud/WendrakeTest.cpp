/*
 * Drives the push client without a network. The fixture's factory hands the client fake
 * connections and keeps a shared record of each, so options, handlers, call counts and status stay
 * readable after the client has dropped one. A test calls the client, then plays the server by
 * invoking the handlers the client installed, and checks the outcome at the recording delegate,
 * the recording engine or the captured log. A fake never reports by itself, so an attempt stays in
 * the connecting state until the test says otherwise.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <memory>
#include <vector>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandContext.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/Wendrake.h"
#include "foundation/JSONSerialization.h"
#include "foundation/SystemLogger.h"
#include "inventory/MachineInfo.h"
#include "support/LogCapture.h"
#include "support/RecordingAgentInterface.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::RecordingAgentInterface;
using TestSupport::ScopedEnvironment;
using TestSupport::ScopedLogLevel;

namespace {

using Status = SocketIOConnection::Status;

// One connection the client made, as the test sees it after the client dropped it.
struct ConnectionRecord {
    // A copy of what the client asked for; the tests read the URL, the headers and the log flag
    // from it.
    SocketIOConnection::Options options;
    // The client's own callbacks. Invoking one stands for a report from the server, and it can
    // still be invoked after the client has let go of the connection.
    SocketIOConnection::Handlers handlers;
    int connectCalls = 0;
    int disconnectCalls = 0;
    // Moved both by the fake's connect and disconnect and by the test helpers; the client sees it
    // through status().
    Status status = Status::NotConnected;
};

// Counts calls and moves the status, but invokes no handler. After disconnect() the status is
// Disconnected while the disconnected report is still outstanding, which lets a test deliver that
// report late or not at all.
class FakeConnection : public SocketIOConnection {
public:
    explicit FakeConnection(std::shared_ptr<ConnectionRecord> record) : record_(std::move(record)) {}
    void connect() override {
        ++record_->connectCalls;
        record_->status = Status::Connecting;
    }
    void disconnect() override {
        ++record_->disconnectCalls;
        record_->status = Status::Disconnected;
    }
    Status status() const override { return record_->status; }

private:
    // Shared with the fixture's list, so the counts survive the destruction of this object.
    std::shared_ptr<ConnectionRecord> record_;
};

// What reached the delegate, one line per call.
class RecordingDelegate : public WendrakeDelegate {
public:
    struct Command {
        QString command;
        std::shared_ptr<CommandContext> context;
        std::optional<QString> data;
    };
    // All kinds of calls go into one list, so a single comparison checks both what was reported
    // and in which order.
    QStringList calls;
    // Holds the arguments that the command lines in calls leave out. The shared pointer keeps each
    // context alive for the checks.
    std::vector<Command> commands;

    void wendrakeCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                         const std::optional<QString>& data) override {
        calls.append("command " + command);
        commands.push_back({command, context, data});
    }
    void wendrakeEvent(const QString& eventName) override { calls.append("event " + eventName); }
    void wendrakeDidConnect() override { calls.append("connect"); }
    void wendrakeDidDisconnect() override { calls.append("disconnect"); }
    void wendrakeDidReconnect() override { calls.append("reconnect"); }
    // Keeps the first item only; an empty list gives the line "error " with nothing after it.
    void wendrakeError(const QVariantList& data) override { calls.append("error " + data.value(0).toString()); }
};

// Both spellings are listed because environment names are case-sensitive, and a proxy set on the
// machine running the tests would otherwise turn expected attempts into refusals.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// The fixture takes the class's name, so that the suite is named after it; inside this namespace
// the class itself is ::Wendrake.
class Wendrake : public ::testing::Test {
protected:
    // This body runs after the members are built, so the client already exists when the values are
    // set. The tests therefore depend on the client reading the settings when it connects, not
    // when it is constructed.
    Wendrake() {
        for (const char* name : kProxyVariables) environment.set(name, std::nullopt);
        settings.setAuthToken(QString("secret-token-1"));
        settings.setWendrakeEndpoint(QString("wss://push.example.com/channel?tenant=7"));
        settings.setOrvestaMachineID(QString("orv-machine-9"));
    }

    ::Wendrake::ConnectionFactory factory() {
        // Runs inside the client's connect. The record is listed before the fake is returned, so
        // last() is the connection just made. The lambda captures the fixture and must not outlive
        // it.
        return [this](const SocketIOConnection::Options& options, SocketIOConnection::Handlers handlers) {
            auto record = std::make_shared<ConnectionRecord>();
            record->options = options;
            record->handlers = std::move(handlers);
            connections.push_back(record);
            return std::make_unique<FakeConnection>(record);
        };
    }

    // Needs at least one connection. The reference is to the record itself, not to the vector's
    // slot, so it stays valid when later connections make the vector grow; clearing the list is
    // what can end it.
    ConnectionRecord& last() { return *connections.back(); }
    // A connection's report, as it arrives on a later turn.
    static void connected(ConnectionRecord& c) {
        // The status changes before the handler runs, so a client that asks for it inside the
        // handler already sees the new state.
        c.status = Status::Connected;
        c.handlers.connected();
    }
    static void disconnected(ConnectionRecord& c) {
        // The fake's disconnect() is not involved and disconnectCalls stays as it is: this is the
        // server's end of the connection, or the late report of one the client closed.
        c.status = Status::Disconnected;
        c.handlers.disconnected();
    }

    // Members are destroyed in reverse order, so the client, declared last, goes before the
    // delegate, settings and record list it works with.
    ScopedEnvironment environment;
    AgentSettings settings;
    RecordingDelegate delegate;
    RecordingAgentInterface engine;
    std::vector<std::shared_ptr<ConnectionRecord>> connections;
    ::Wendrake wendrake{&delegate, settings, factory()};
};

// The second argument of a post is the JSON text. Text that does not parse becomes an empty map,
// so the caller's comparison fails instead of the helper.
QVariantMap postedDocument(const RecordingAgentInterface::Call& call) {
    return JSONSerialization::JSONObjectWithData(call.arguments.value(1).toString().toUtf8()).value_or(QVariant()).toMap();
}

TEST_F(Wendrake, ProxyRuleAndEndpointDecideWhetherAnAttemptIsMade) {
    const char* const httpLine = "Wendrake: Not connecting - http proxy setting detected.";
    const char* const httpsLine = "Wendrake: Not connecting - https proxy setting detected.";
    const char* const invalidLine = "Wendrake: A valid wendrake URL is not set - cannot connect.";
    // The proxy rule depends on the scheme. An https endpoint is refused by either variable, an
    // http one by http_proxy alone, and ws and wss by neither. With both variables set, https logs
    // both lines, http first, so the check does not stop at its first hit. In the rows with an
    // invalid endpoint no proxy is set, and the URL line stands alone.
    const struct {
        std::optional<QString> endpoint;
        const char* http_proxy;
        const char* https_proxy;
        bool attempt;
        QStringList lines;
    } cases[] = {
        {"https://push.example.com/", "p:1", nullptr, false, {httpLine}},
        {"https://push.example.com/", nullptr, "p:1", false, {httpsLine}},
        {"https://push.example.com/", "p:1", "p:1", false, {httpLine, httpsLine}},
        {"http://127.0.0.1:9/", "p:1", nullptr, false, {httpLine}},
        {"http://127.0.0.1:9/", nullptr, "p:1", true, {}},
        {"wss://push.example.com/", "p:1", "p:1", true, {}},
        {"ws://localhost:9/", "p:1", "p:1", true, {}},
        {"https://push.example.com/", nullptr, nullptr, true, {}},
        {"http://[::1]:9/", nullptr, nullptr, true, {}},
        // Plain transports only on loopback, and no other scheme.
        {"http://push.example.com/", nullptr, nullptr, false, {invalidLine}},
        {"ws://push.example.com/", nullptr, nullptr, false, {invalidLine}},
        {"ftp://push.example.com/", nullptr, nullptr, false, {invalidLine}},
        {"push.example.com", nullptr, nullptr, false, {invalidLine}},
        {"", nullptr, nullptr, false, {invalidLine}},
        {std::nullopt, nullptr, nullptr, false, {invalidLine}},
    };
    for (const auto& c : cases) {
        const std::string name = c.endpoint.value_or("(null)").toStdString() + (c.http_proxy ? " http" : "") +
                                 (c.https_proxy ? " https" : "");
        // Lives for one row. The second row expects the https line alone, which would fail if the
        // first row's http_proxy were still set.
        ScopedEnvironment proxies;
        if (c.http_proxy) proxies.set("http_proxy", QByteArray(c.http_proxy));
        if (c.https_proxy) proxies.set("https_proxy", QByteArray(c.https_proxy));
        settings.setWendrakeEndpoint(c.endpoint);
        // Together with the new client below, this makes each row independent: the count covers
        // this row only, and an attempt left connecting by an earlier row cannot suppress the
        // next.
        connections.clear();
        ::Wendrake client(&delegate, settings, factory());
        LogCapture log;
        client.connect();
        EXPECT_EQ(connections.size(), c.attempt ? 1u : 0u) << name;
        EXPECT_EQ(client.isConnecting(), c.attempt) << name;
        // Two searches joined, so proxy refusals come before URL refusals here whatever their
        // order in the log.
        QStringList refusals = log.linesWith("Not connecting");
        refusals.append(log.linesWith("A valid wendrake URL"));
        // Drops whatever the logger puts before the message, so the rows can hold the bare text.
        for (QString& line : refusals) line = line.mid(line.indexOf("Wendrake:"));
        EXPECT_EQ(refusals, c.lines) << name;
        EXPECT_EQ(log.linesWith("Wendrake: Connect URL:").size(), c.attempt ? 1 : 0) << name;
        if (c.attempt) {
            // The rows that expect an attempt all have an endpoint, so the optional can be
            // dereferenced.
            EXPECT_EQ(last().options.url, QUrl(*c.endpoint)) << name;
            EXPECT_EQ(last().connectCalls, 1) << name;
        }
    }
    EXPECT_TRUE(delegate.calls.isEmpty()) << "a refusal reports nothing";
}

TEST_F(Wendrake, AnAttemptNeedsATokenAndOnlyOneRunsAtATime) {
    // A missing token and an empty one are refused alike, and silently, unlike a proxy or a bad
    // URL.
    for (const std::optional<QString>& token : {std::optional<QString>(), std::optional<QString>("")}) {
        settings.setAuthToken(token);
        LogCapture log;
        wendrake.connect();
        EXPECT_TRUE(connections.empty());
        EXPECT_FALSE(wendrake.isConnecting());
        EXPECT_TRUE(log.linesWith("Wendrake").isEmpty()) << "no line for a missing token";
    }

    // The same client is used on purpose of the rule that a refused attempt leaves nothing behind:
    // once a token is set, the next connect goes through.
    settings.setAuthToken(QString("secret-token-1"));
    wendrake.connect();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(wendrake.isConnecting());
    wendrake.connect();
    EXPECT_EQ(connections.size(), 1u) << "a second connect while connecting";

    connected(last());
    EXPECT_FALSE(wendrake.isConnecting());
    EXPECT_TRUE(wendrake.isConnected());
    wendrake.connect();
    EXPECT_EQ(connections.size(), 1u) << "a connect while connected";

    // The server ends the connection: the next connect opens a new one.
    disconnected(last());
    EXPECT_FALSE(wendrake.isConnected());
    wendrake.connect();
    EXPECT_EQ(connections.size(), 2u);
    // The third connect adds no entry, since its connection has not reported yet.
    EXPECT_EQ(delegate.calls, QStringList({"connect", "disconnect"}));
}

TEST_F(Wendrake, HeadersAndLogLines) {
    LogCapture log;
    wendrake.connect();
    ASSERT_EQ(connections.size(), 1u);
    // The whole map is compared, so an additional header fails the test as much as a missing one.
    const QVariantMap expected{{"Authorization", "Bearer secret-token-1"},
                               {"qv_machine", MachineInfo::getMachineID()},
                               {"qv_orv_machine", "orv-machine-9"},
                               {"qv_user_agent", OrvestaWebService(settings).buildUserAgentString()}};
    EXPECT_EQ(last().options.headers, expected);
    // The expected value above comes from the same builder the client may use, so the start of the
    // text is also checked against a fixed string.
    EXPECT_TRUE(last().options.headers.value("qv_user_agent").toString().startsWith("QuelvaneMacOrvestaAgent/"));

    const QStringList headerLines = log.linesWith("Wendrake: connection headers:");
    ASSERT_EQ(headerLines.size(), 1);
    for (const char* shown : {"qv_machine", "qv_orv_machine", "qv_user_agent", "orv-machine-9"})
        EXPECT_TRUE(headerLines.first().contains(shown)) << shown;
    EXPECT_FALSE(headerLines.first().contains("Authorization"));
    // Searches every captured line, not just the header line, for the token's value.
    EXPECT_TRUE(log.linesWith("secret-token-1").isEmpty());
    EXPECT_EQ(log.linesWith("Wendrake: Connecting to wendrake...").size(), 1);
    EXPECT_EQ(log.linesWith("Wendrake: URL: wss://push.example.com/channel?tenant=7").size(), 1);

    // No console machine id yet: the header is left out.
    wendrake.disconnect();
    // The disconnect before this is needed: a connect during a running attempt is ignored, and
    // last() would still be the first record with its header.
    settings.setOrvestaMachineID(std::nullopt);
    wendrake.connect();
    EXPECT_FALSE(last().options.headers.contains("qv_orv_machine"));

    // User information never reaches the log.
    wendrake.disconnect();
    settings.setWendrakeEndpoint(QString("wss://operator:pw@push.example.com/"));
    LogCapture userInfo;
    wendrake.connect();
    // Looks for the password with the separator that follows it, as it would appear in a URL
    // logged whole.
    EXPECT_TRUE(userInfo.linesWith("pw@").isEmpty());
}

TEST_F(Wendrake, ConnectionLogsOnlyAtDebugLevel) {
    // The flag is an exact match and not a threshold: 4 turns it on, while both 3 and 5 leave it
    // off.
    for (const auto& [level, on] : {std::pair{3, false}, {4, true}, {5, false}}) {
        ScopedLogLevel logLevel(level);
        // Ends the previous pass's attempt so that connect makes a new connection; the flag is
        // fixed in the options at that moment.
        wendrake.disconnect();
        wendrake.connect();
        EXPECT_EQ(last().options.log, on) << "level " << level;
    }
}

TEST_F(Wendrake, PushedMessagesReachTheDelegate) {
    const char* const j1 = R"({"command":"command.threat.scan","data":{"a":1},"uuid":"J1"})";
    using Data = std::optional<QString>;
    // A non-empty "command" in the item wins over the event's name: command.anything carrying
    // command.asset.refresh arrives as the latter. Only a JSON object or a map is read; arrays,
    // plain text, numbers and bytes still give the command, without data or job id. Text data
    // passes unchanged, objects and arrays become compact JSON, 2.5 becomes "2.5", true becomes
    // "1" and null counts as absent. An empty list drops a command but not an event.
    const struct {
        const char* name;
        const char* event;
        QVariantList items;
        // The delegate's call, "" for none; for a command, its data and job id.
        const char* call;
        Data data;
        Data jobId;
    } cases[] = {
        {"the console's job", "command.threat.scan", {j1}, "command command.threat.scan", Data(R"({"a":1})"), Data("J1")},
        {"empty command", "command.service.diag", {R"({"command":"","uuid":"J2"})"}, "command command.service.diag",
         std::nullopt, Data("J2")},
        {"other command named", "command.anything", {R"({"command":"command.asset.refresh"})"},
         "command command.asset.refresh", std::nullopt, std::nullopt},
        {"empty data list", "command.threat.scan", {}, "", std::nullopt, std::nullopt},
        {"a dictionary item", "command.threat.scan", {QVariantMap{{"data", "text"}, {"uuid", "J3"}}},
         "command command.threat.scan", Data("text"), Data("J3")},
        {"array data", "command.x", {R"({"data":[1,"a",{"b":null}]})"}, "command command.x", Data(R"([1,"a",{"b":null}])"),
         std::nullopt},
        {"number data", "command.x", {R"({"data":2.5,"uuid":12})"}, "command command.x", Data("2.5"), Data("12")},
        {"boolean data", "command.x", {R"({"data":true})"}, "command command.x", Data("1"), std::nullopt},
        {"null data", "command.x", {R"({"data":null})"}, "command command.x", std::nullopt, std::nullopt},
        {"a JSON array text", "command.x", {R"([{"command":"command.other","uuid":"J4"}])"}, "command command.x",
         std::nullopt, std::nullopt},
        {"not JSON", "command.x", {"hello"}, "command command.x", std::nullopt, std::nullopt},
        {"a number item", "command.x", {qint64(7)}, "command command.x", std::nullopt, std::nullopt},
        {"bytes", "command.x", {QByteArray("\x01", 1)}, "command command.x", std::nullopt, std::nullopt},
        {"an event", "event.schedule.refresh", {"ignored"}, "event event.schedule.refresh", std::nullopt, std::nullopt},
        {"an event without data", "event.policy.refresh", {}, "event event.policy.refresh", std::nullopt, std::nullopt},
        {"the bare prefix", "event.", {}, "event event.", std::nullopt, std::nullopt},
        {"other names", "connect", {j1}, "", std::nullopt, std::nullopt},
        {"case counts", "Command.threat.scan", {j1}, "", std::nullopt, std::nullopt},
        {"a prefix without its dot", "eventpolicy", {}, "", std::nullopt, std::nullopt},
    };
    wendrake.connect();
    connected(last());
    for (const auto& c : cases) {
        // Also removes the "connect" entry that the setup left before the first row.
        delegate.calls.clear();
        delegate.commands.clear();
        last().handlers.event(c.event, c.items);
        EXPECT_EQ(delegate.calls, *c.call ? QStringList{c.call} : QStringList{}) << c.name;
        // Rows for events and ignored names end here; their data and job id columns are not
        // compared.
        if (delegate.commands.empty()) continue;
        const RecordingDelegate::Command& command = delegate.commands.front();
        EXPECT_EQ(command.data, c.data) << c.name;
        ASSERT_TRUE(command.context) << c.name;
        EXPECT_EQ(command.context->jobId(), c.jobId) << c.name;
    }
}

TEST_F(Wendrake, ReplacedConnectionsAreInert) {
    wendrake.connect();
    // Stays usable after the disconnect below because the fixture's list still owns the record.
    ConnectionRecord& first = last();
    wendrake.disconnect();
    EXPECT_EQ(first.disconnectCalls, 1);
    EXPECT_EQ(wendrake.socketManager(), nullptr);
    wendrake.connect();
    ConnectionRecord& second = last();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(wendrake.isConnecting());

    // The first connection's late reports: only its disconnect reaches the delegate, and it
    // leaves the second attempt running.
    first.handlers.connected();
    first.handlers.error({"old error"});
    first.handlers.event("command.threat.scan", {R"({"uuid":"J1"})"});
    first.handlers.event("event.policy.refresh", {});
    first.handlers.disconnected();
    EXPECT_EQ(delegate.calls, QStringList({"disconnect"}));
    EXPECT_TRUE(wendrake.isConnecting());
    // If the late disconnect had cleared the current attempt, this call would open a third
    // connection.
    wendrake.connect();
    EXPECT_EQ(connections.size(), 2u) << "no second live connection";

    // From here the reports come from the current connection, and the same kinds that were dropped
    // above now get through.
    connected(second);
    second.handlers.error({"current error"});
    second.handlers.event("event.policy.refresh", {});
    EXPECT_EQ(delegate.calls, QStringList({"disconnect", "connect", "error current error", "event event.policy.refresh"}));
    EXPECT_TRUE(wendrake.isConnected());

    // Shutting down closes the current one; its disconnect still comes.
    LogCapture log;
    wendrake.shutdown();
    EXPECT_EQ(log.linesWith("Wendrake shutting down.").size(), 1);
    EXPECT_EQ(second.disconnectCalls, 1);
    EXPECT_FALSE(wendrake.isConnected());
    EXPECT_FALSE(wendrake.isConnecting());
    // After a shutdown the connection is treated like a replaced one: the event is dropped and the
    // disconnect is passed on.
    second.handlers.event("event.policy.refresh", {});
    second.handlers.disconnected();
    // Four entries were recorded before the shutdown, so mid(4) is what came after it.
    EXPECT_EQ(delegate.calls.mid(4), QStringList({"disconnect"}));
}

TEST_F(Wendrake, EventsArePostedAsResultsOfTypeSeven) {
    wendrake.setEngine(&engine);
    // Whole seconds in UTC with a closing Z; a fraction or a numeric offset does not match.
    const QRegularExpression utcStamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$");
    const auto withContext = [](std::optional<QString> details, std::optional<QString> message, int32_t code) {
        auto context = std::make_shared<CommandContext>();
        // An old stamp, which the comparison with before would catch if the event kept it.
        context->setTimeStamp(QString("2001-01-01T00:00:00Z"));
        context->setEventDetails(details);
        context->setErrorMessage(message);
        context->setErrorCode(code);
        // No row expects a duration, so posting it would fail the whole-map comparison.
        context->setDuration(12.5);
        return context;
    };
    const struct {
        const char* name;
        std::shared_ptr<CommandContext> context;
        // An unset error message is left out, while an empty one is posted as "". Details appear
        // only when their text parses as a JSON object: "{}" gives an empty map, but "reasons=1"
        // and "[1]" give no entry at all. Without a context the code is 0 and the message "".
        QVariantMap expected;  // without the time stamp
    } cases[] = {
        {"no context", nullptr, {{"event_name", "event.agent.start"}, {"error_code", 0}, {"error_message", ""}}},
        {"empty details", withContext(QString("{}"), QString("boom"), 42),
         {{"event_name", "event.agent.start"}, {"error_code", 42}, {"error_message", "boom"}, {"event_details", QVariantMap()}}},
        {"details", withContext(QString(R"({"reasons":1})"), std::nullopt, 0),
         {{"event_name", "event.agent.start"}, {"error_code", 0}, {"event_details", QVariantMap{{"reasons", 1}}}}},
        {"details not JSON", withContext(QString("reasons=1"), QString(""), 0),
         {{"event_name", "event.agent.start"}, {"error_code", 0}, {"error_message", ""}}},
        {"details an array", withContext(QString("[1]"), QString(""), 0),
         {{"event_name", "event.agent.start"}, {"error_code", 0}, {"error_message", ""}}},
    };
    for (const auto& c : cases) {
        engine.clear();
        // The stamp has no fraction, so it can lie before the call. An event at 10:00:05.700 is
        // stamped 10:00:05, which is below the call's time but above 10:00:04.700.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        wendrake.orvestaEvent("event.agent.start", c.context);
        const QList<RecordingAgentInterface::Call> posts = engine.callsOf("postResultsToOrvestaAsync");
        ASSERT_EQ(posts.size(), 1) << c.name;
        const RecordingAgentInterface::Call& post = posts.first();
        EXPECT_EQ(post.arguments.value(0), QVariant(7)) << c.name;
        ASSERT_TRUE(post.context) << c.name;
        if (c.context) {
            EXPECT_EQ(post.context, c.context) << c.name << ": the given context is used";
        } else {
            EXPECT_EQ(post.context->duration(), 0) << c.name;
        }
        EXPECT_EQ(post.context->eventName(), "event.agent.start") << c.name;

        QVariantMap document = postedDocument(post);
        // take() also removes the stamp, which leaves a document that can be compared whole with
        // the row.
        const QString stamp = document.take("timestamp").toString();
        EXPECT_TRUE(utcStamp.match(stamp).hasMatch()) << c.name << " " << stamp.toStdString();
        EXPECT_GE(QDateTime::fromString(stamp, Qt::ISODate), before) << c.name << ": a fresh time stamp";
        // The context carries the same stamp as the document, so a caller's context is changed by
        // the call.
        EXPECT_EQ(post.context->timeStamp(), stamp) << c.name;
        EXPECT_EQ(document, c.expected) << c.name;
    }

    // On the caller's thread.
    engine.clear();
    // The count is checked straight afterwards, so this relies on the worker's call being over
    // when onWorkerThread returns.
    TestSupport::onWorkerThread([&] { wendrake.orvestaEvent("event.command.success", nullptr); });
    ASSERT_EQ(engine.callsOf("postResultsToOrvestaAsync").size(), 1);
    EXPECT_FALSE(engine.calls().first().onMainThread);

    // Without an engine nothing is posted, and nothing fails.
    wendrake.setEngine(nullptr);
    wendrake.orvestaEvent("event.command.success", nullptr);
    // The one call is the worker's from above; the engine was not cleared in between.
    EXPECT_EQ(engine.calls().size(), 1);
}

}  // namespace
