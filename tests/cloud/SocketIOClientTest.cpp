/*
 * Exercises the push connection from the address it dials up to the commands a delegate receives,
 * mostly against a PushPeer, a server in a process of its own that the tests steer with commands.
 * The client reports through handlers that Reports gathers into one ordered list; a test turns the
 * event loop until a report or a peer record appears, then compares the whole list. The last test
 * puts Wendrake on top and records its delegate calls instead. Reports and the delegate are
 * declared before the client that calls into them, so they are destroyed after it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <memory>
#include <vector>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandContext.h"
#include "cloud/SocketIOClient.h"
#include "cloud/Wendrake.h"
#include "foundation/JSONSerialization.h"
#include "foundation/SystemLogger.h"
#include "support/LogCapture.h"
#include "support/PushPeer.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedLogLevel.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::PushPeer;
using TestSupport::TestCertificates;
using TestSupport::ScopedLogLevel;
using TestSupport::waitUntil;

namespace {

// These two only size the waits below: 2 * (300 + 300) = 1200 ms in staysAway, and 300 + 300 +
// 3000 = 3600 ms for the missing pong. They are passed to neither the peer nor the client here, so
// a change of the peer's own timing calls for a change here too.
constexpr int kPingIntervalMs = 300;
constexpr int kPingTimeoutMs = 300;

// The reports of one connection, in order.
struct Reports {
    // An event is noted as "event " plus its name, so connects, errors and events share one
    // sequence. What came with them is kept apart, in errors and events.
    QStringList order;
    QList<QVariantList> errors;
    QList<std::pair<QString, QVariantList>> events;
    // Sticky: one report on another thread leaves it true.
    bool offMainThread = false;

    // The handlers hold a plain pointer to this object, so it must stay in place and outlive the
    // client, and even the client's destruction, as a disconnect may be reported after that.
    SocketIOConnection::Handlers handlers() {
        SocketIOConnection::Handlers h;
        h.connected = [this] { note("connected"); };
        h.disconnected = [this] { note("disconnected"); };
        h.error = [this](const QVariantList& data) {
            note("error");
            errors.append(data);
        };
        h.event = [this](const QString& name, const QVariantList& items) {
            note("event " + name);
            events.append({name, items});
        };
        return h;
    }
    int count(const QString& report) const { return order.count(report); }
    bool waitFor(const QString& report, int timeoutMs = 10000) {
        // A report that came before the call counts too, so none is missed between connect() and
        // the wait. For the same reason this cannot wait for a second report of one kind; count()
        // serves for that.
        return waitUntil([&] { return order.contains(report); }, timeoutMs);
    }

private:
    void note(const QString& report) {
        order.append(report);
        offMainThread = offMainThread || QThread::currentThread() != QCoreApplication::instance()->thread();
    }
};

// Builds the client without connecting it. The default handshake time of 20000 ms is longer than
// the 10000 ms waitFor() allows, so a disconnect seen in that wait did not come from the handshake
// timeout.
std::unique_ptr<SocketIOClient> makeClient(const QUrl& endpoint, Reports& reports, int handshakeTimeoutMs = 20000,
                                           const QVariantMap& headers = {}) {
    SocketIOConnection::Options options;
    options.url = endpoint;
    options.headers = headers;
    options.handshakeTimeoutMs = handshakeTimeoutMs;
    return std::make_unique<SocketIOClient>(options, reports.handlers());
}

// A client of the peer, once it reports connected; null when it does not.
std::unique_ptr<SocketIOClient> connectedClient(PushPeer& peer, Reports& reports) {
    auto client = makeClient(peer.endpoint(), reports);
    client->connect();
    // Both ends have to agree. Without the peer's own record, a command sent straight after this
    // could reach the peer before it has a connection to act on.
    if (!reports.waitFor("connected") || !peer.waitFor("connection")) return nullptr;
    return client;
}

// Turns the event loop for a while in which the report must not come.
bool staysAway(Reports& reports, const QString& report, int count, int forMs = 2 * (kPingIntervalMs + kPingTimeoutMs)) {
    // The count is the number of reports already allowed, so 1 accepts the expected one and fails
    // on a second. Passing means that the wait runs out, which costs the full time on every use.
    return !waitUntil([&] { return reports.count(report) > count; }, forMs);
}

// Turns each delegate call into a string in one list, so a test can compare the exact order; an
// unexpected error would show up there as an extra entry. Context and data are those of the latest
// command only.
class RecordingDelegate : public WendrakeDelegate {
public:
    QStringList calls;
    // Shared ownership keeps the context readable after the delegate call has returned.
    std::shared_ptr<CommandContext> context;
    std::optional<QString> data;
    bool offMainThread = false;

    void wendrakeCommand(const QString& command, const std::shared_ptr<CommandContext>& c, const std::optional<QString>& d) override {
        note("command " + command);
        context = c;
        data = d;
    }
    void wendrakeEvent(const QString& eventName) override { note("event " + eventName); }
    void wendrakeDidConnect() override { note("connect"); }
    void wendrakeDidDisconnect() override { note("disconnect"); }
    void wendrakeError(const QVariantList&) override { note("error"); }

private:
    void note(const QString& call) {
        calls.append(call);
        offMainThread = offMainThread || QThread::currentThread() != QCoreApplication::instance()->thread();
    }
};

}  // namespace

TEST(SocketIOClient, WebSocketURLs) {
    const struct {
        const char* endpoint;
        const char* url;
    } cases[] = {
        {"https://push.example.com/", "wss://push.example.com/socket.io/?EIO=3&transport=websocket"},
        {"https://push.example.com:8443/ignored/path?tenant=a%20b", "wss://push.example.com:8443/socket.io/?tenant=a%20b&EIO=3&transport=websocket"},
        {"wss://operator:pw@push.example.com", "wss://push.example.com/socket.io/?EIO=3&transport=websocket"},
        {"http://127.0.0.1:8080/x", "ws://127.0.0.1:8080/socket.io/?EIO=3&transport=websocket"},
        {"ws://localhost:1", "ws://localhost:1/socket.io/?EIO=3&transport=websocket"},
        {"http://push.example.com/", nullptr},
        {"ws://push.example.com/", nullptr},
        {"ftp://push.example.com/", nullptr},
        {"file:///tmp/socket", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<QUrl> url = SocketIOClient::webSocketURL(QUrl(c.endpoint));
        if (c.url)
            EXPECT_EQ(url, QUrl(c.url)) << c.endpoint;
        else
            EXPECT_FALSE(url) << c.endpoint;
    }

    // A refused address ends the attempt with an error and a disconnect.
    Reports reports;
    auto client = makeClient(QUrl("http://push.example.com/"), reports);
    client->connect();
    // The refusal shows in the status as soon as connect() returns; the reports are waited for
    // separately.
    EXPECT_EQ(client->status(), SocketIOConnection::Status::Disconnected);
    ASSERT_TRUE(reports.waitFor("disconnected"));
    EXPECT_EQ(reports.order, QStringList({"error", "disconnected"}));
}

TEST(SocketIOClient, ConnectsWithItsHeadersAndKeepsTheSessionAlive) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    Reports reports;
    const QVariantMap headers{{"Authorization", "Bearer secret-token-7"},
                              {"qv_machine", "MACHINE-ID"},
                              {"qv_orv_machine", "orv-1"},
                              {"qv_user_agent", "QuelvaneMacOrvestaAgent/1.0.1"},
                              {"X-Split", "a\r\nInjected: yes"}};
    // The endpoint brings a path and a query of its own: the path must not get in the way of the
    // connection, and the tenant must reach the peer.
    auto client = makeClient(peer.endpoint("/any/path?tenant=t1"), reports, 20000, headers);
    client->connect();
    ASSERT_TRUE(reports.waitFor("connected"));
    EXPECT_EQ(client->status(), SocketIOConnection::Status::Connected);
    ASSERT_TRUE(peer.waitFor("connection"));
    const QVariantMap connection = peer.seen("connection").first();
    EXPECT_EQ(connection.value("eio").toInt(), 3);
    const QVariantMap received = connection.value("headers").toMap();
    // The peer lists header names in lower case, hence the lookups by "authorization" here and by
    // "x-split" below.
    EXPECT_EQ(received.value("authorization").toString(), "Bearer secret-token-7");
    EXPECT_EQ(received.value("qv_machine").toString(), "MACHINE-ID");
    EXPECT_EQ(received.value("qv_orv_machine").toString(), "orv-1");
    EXPECT_EQ(received.value("qv_user_agent").toString(), "QuelvaneMacOrvestaAgent/1.0.1");
    EXPECT_FALSE(received.contains("x-split") || received.contains("injected")) << "a header that splits lines is dropped";
    EXPECT_EQ(connection.value("query").toMap().value("tenant").toString(), "t1");

    // The server drops a client that does not ping; this one stays through several intervals.
    ASSERT_TRUE(peer.waitFor("ping", 4));
    // Both sides are checked. The peer saw no disconnect, and the single "connected" report also
    // rules out a drop followed by a quiet reconnect.
    EXPECT_TRUE(peer.seen("disconnect").isEmpty());
    EXPECT_EQ(reports.order, QStringList({"connected"}));
    EXPECT_FALSE(reports.offMainThread);
}

TEST(SocketIOClient, PushedEventsAndBinaryEvents) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    Reports reports;
    auto client = connectedClient(peer, reports);
    ASSERT_TRUE(client);

    // JSON sent as a string argument has to arrive as that same string, unparsed, next to an
    // argument that is a real object.
    const QString payload = R"({"command":"command.threat.scan","data":{"a":1},"uuid":"J1"})";
    ASSERT_TRUE(peer.command({{"emit", "command.threat.scan"}, {"args", QVariantList{payload, QVariantMap{{"n", 1}}}}}));
    // The $base64 entries ask the peer to send bytes: "AAEC" arrives as 00 01 02 and "/w==" as FF.
    // The text between them shows that each piece of binary data returns to its own place among
    // the arguments.
    ASSERT_TRUE(peer.command({{"emit", "upload"},
                              {"args", QVariantList{QVariantMap{{"$base64", "AAEC"}}, "between", QVariantMap{{"$base64", "/w=="}}}}}));
    ASSERT_TRUE(peer.command({{"emit", "event.policy.refresh"}}));
    // Waits for at least three and then demands exactly three, so an extra event fails and the
    // indexing below stays in range.
    ASSERT_TRUE(waitUntil([&] { return reports.events.size() >= 3; }));
    ASSERT_EQ(reports.events.size(), 3);
    EXPECT_EQ(reports.events[0], (std::pair<QString, QVariantList>{"command.threat.scan", {payload, QVariantMap{{"n", 1}}}}));
    // The explicit length of 3 is needed because the first byte is zero, where a QByteArray made
    // without a length would end.
    EXPECT_EQ(reports.events[1],
              (std::pair<QString, QVariantList>{"upload", {QByteArray("\x00\x01\x02", 3), "between", QByteArray("\xff", 1)}}));
    EXPECT_EQ(reports.events[2], (std::pair<QString, QVariantList>{"event.policy.refresh", {}}));
    EXPECT_FALSE(reports.offMainThread);
}

TEST(SocketIOClient, TheServerEndsTheConnectionOnce) {
    // Two ways for the peer to end a session. Each gets a new peer, client and Reports, so the
    // counts start from zero.
    for (const char* ending : {"kick", "close"}) {
        PushPeer peer;
        ASSERT_TRUE(peer.ok());
        Reports reports;
        auto client = connectedClient(peer, reports);
        ASSERT_TRUE(client) << ending;
        ASSERT_TRUE(peer.command({{ending, true}})) << ending;
        ASSERT_TRUE(reports.waitFor("disconnected")) << ending;
        EXPECT_EQ(client->status(), SocketIOConnection::Status::Disconnected);
        EXPECT_TRUE(staysAway(reports, "disconnected", 1)) << ending;
        EXPECT_EQ(reports.order, QStringList({"connected", "disconnected"})) << ending;
    }
}

TEST(SocketIOClient, ALocalDisconnectReportsOnceEvenAfterTheClientIsGone) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    Reports reports;
    auto client = connectedClient(peer, reports);
    ASSERT_TRUE(client);
    client->disconnect();
    EXPECT_EQ(client->status(), SocketIOConnection::Status::Disconnected);
    // The second call finds the connection already ended and must not add another report.
    client->disconnect();
    EXPECT_TRUE(reports.order.count("disconnected") == 0) << "reported on a later turn, never inside the call";
    // The client is destroyed before the event loop has turned, so the pending report must not
    // depend on the client object.
    client.reset();
    ASSERT_TRUE(reports.waitFor("disconnected"));
    ASSERT_TRUE(peer.waitFor("disconnect"));
    // The reason is the peer's own view: Socket.IO gives this one when the client sent a
    // disconnect packet, not when the socket merely closed.
    EXPECT_EQ(peer.seen("disconnect").first().value("reason").toString(), "client namespace disconnect");
    EXPECT_TRUE(staysAway(reports, "disconnected", 1));
    EXPECT_EQ(reports.order, QStringList({"connected", "disconnected"}));
}

TEST(SocketIOClient, AStoppedServerIsNoticedByTheMissingPong) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    Reports reports;
    auto client = connectedClient(peer, reports);
    ASSERT_TRUE(client);
    // A stopped process keeps its sockets open and the kernel closes nothing, so the missing pong
    // is the only sign the client can get.
    ASSERT_EQ(::kill(static_cast<pid_t>(peer.pid()), SIGSTOP), 0);
    QElapsedTimer elapsed;
    elapsed.start();
    // The outcome and the time go into variables so that the peer is resumed before an ASSERT can
    // leave the test; otherwise its process would stay stopped.
    const bool ended = reports.waitFor("disconnected", kPingIntervalMs + kPingTimeoutMs + 3000);
    const qint64 took = elapsed.elapsed();
    ::kill(static_cast<pid_t>(peer.pid()), SIGCONT);
    ASSERT_TRUE(ended) << "after " << took << " ms";
    EXPECT_EQ(reports.order, QStringList({"connected", "disconnected"}));
}

TEST(SocketIOClient, ARefusedUpgradeIsAnErrorThenADisconnect) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    // Sent before the client connects, so that the refusal is in force for its first and only
    // attempt.
    ASSERT_TRUE(peer.command({{"refuse", true}}));
    Reports reports;
    auto client = makeClient(peer.endpoint(), reports);
    client->connect();
    ASSERT_TRUE(reports.waitFor("disconnected"));
    EXPECT_EQ(reports.order, QStringList({"error", "disconnected"}));
    EXPECT_TRUE(peer.waitFor("refused"));
    // The peer noted the refusal but no connection, so the attempt ended before a session was
    // opened.
    EXPECT_TRUE(peer.seen("connection").isEmpty());
}

// The server opens the session but refuses the namespace with an error packet: the attempt ends
// at once (well before the 20 s handshake time), with the error and then one disconnect report.
TEST(SocketIOClient, ARefusedNamespaceEndsTheAttemptAtOnce) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.command({{"refuseNamespace", true}}));
    Reports reports;
    auto client = makeClient(peer.endpoint(), reports, 20000);
    client->connect();
    ASSERT_TRUE(reports.waitFor("disconnected", 10000)) << reports.order.join(' ').toStdString();
    EXPECT_EQ(client->status(), SocketIOConnection::Status::Disconnected);
    EXPECT_TRUE(peer.waitFor("namespace-refused"));
    EXPECT_TRUE(staysAway(reports, "disconnected", 1));
    EXPECT_EQ(reports.order, QStringList({"error", "disconnected"}));
    ASSERT_EQ(reports.errors.size(), 1);
    // The first item of the error data is text that includes the server's message; looking for a
    // part of it leaves room for words around it.
    EXPECT_TRUE(reports.errors.first().value(0).toString().contains("namespace refused"))
        << reports.errors.first().value(0).toString().toStdString();
}

TEST(SocketIOClient, AHandshakeThatNeverCompletesEndsAtItsTimeout) {
    // A listener that takes the connection and never answers.
    QTcpServer silent;
    // Port 0 lets the system pick a free port, which serverPort() then tells.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> accepted;
    // The sockets stay children of the server, which deletes them with itself. The list only
    // counts them and must not delete them.
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] { accepted.push_back(silent.nextPendingConnection()); });
    Reports reports;
    auto client = makeClient(QUrl(QString("http://127.0.0.1:%1/").arg(silent.serverPort())), reports, 500);
    QElapsedTimer elapsed;
    elapsed.start();
    client->connect();
    ASSERT_TRUE(reports.waitFor("disconnected", 10000));
    // The bound sits 100 ms below the 500 ms timeout to allow for timer slack, yet an attempt that
    // ended at once would still fail.
    EXPECT_GE(elapsed.elapsed(), 400);
    // Unlike a refusal, a timeout is reported as a disconnect alone, with no error before it.
    EXPECT_EQ(reports.order, QStringList({"disconnected"}));
    // Exactly one connection was accepted, so the client did not quietly try again within the
    // wait.
    EXPECT_EQ(accepted.size(), 1u);
}

TEST(SocketIOClient, SecureChannelNeedsATrustedCertificate) {
    // Declared outside both blocks, so the same trust setup applies to the two peers and only
    // their certificates differ.
    TestSupport::ScopedTestTrust trust;
    {
        PushPeer peer(PushPeer::Tls::Trusted);
        ASSERT_TRUE(peer.ok());
        Reports reports;
        auto client = makeClient(peer.endpoint(), reports);
        client->connect();
        ASSERT_TRUE(reports.waitFor("connected"));
        EXPECT_TRUE(peer.waitFor("connection"));
    }
    {
        PushPeer peer(PushPeer::Tls::Untrusted);
        ASSERT_TRUE(peer.ok());
        Reports reports;
        QUrl endpoint = peer.endpoint();
        // With wss the client has to open a TLS channel, whatever scheme the peer's endpoint
        // carries.
        endpoint.setScheme("wss");
        auto client = makeClient(endpoint, reports);
        client->connect();
        ASSERT_TRUE(reports.waitFor("disconnected"));
        EXPECT_EQ(reports.order, QStringList({"error", "disconnected"}));
        // The certificate is turned down before the peer records a session, so no connection ever
        // appears on its side.
        EXPECT_TRUE(peer.seen("connection").isEmpty());
    }
}

TEST(SocketIOClient, PushedCommandReachesTheDelegateAndNoTokenIsLogged) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    AgentSettings settings;
    settings.setAuthToken(QString("secret-token-42"));
    settings.setWendrakeEndpoint(peer.endpoint().toString());
    settings.setOrvestaMachineID(QString("orv-1"));
    TestSupport::ScopedEnvironment noProxies;
    // Proxy settings of the machine running the tests are removed, so they have no say in how
    // Wendrake reaches the peer.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) noProxies.set(name, std::nullopt);
    RecordingDelegate delegate;
    Wendrake wendrake(&delegate, settings, nullptr);
    // The detailed level gives the final checks their worth: the client's own lines must be in the
    // log, so the absence of the token is not just the result of an empty one.
    ScopedLogLevel debug(LogLevelDebug);
    LogCapture log;

    wendrake.startup();
    wendrake.connect();
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.contains("connect"); }, 10000));
    EXPECT_TRUE(wendrake.isConnected());
    EXPECT_FALSE(wendrake.isConnecting());
    ASSERT_TRUE(peer.command({{"emit", "command.threat.scan"},
                              {"args", QVariantList{R"({"command":"command.threat.scan","data":{"a":1},"uuid":"J1"})"}}}));
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() >= 2; }));
    // An exact comparison: the peer's single message must lead to one command call, with no error
    // and no generic event beside it.
    EXPECT_EQ(delegate.calls, QStringList({"connect", "command command.threat.scan"}));
    ASSERT_TRUE(delegate.context);
    // The pushed JSON is taken apart on the way: its uuid becomes the job id, and its data object
    // reaches the delegate as JSON text again, here {"a":1}.
    EXPECT_EQ(delegate.context->jobId(), "J1");
    EXPECT_EQ(delegate.data, R"({"a":1})");
    EXPECT_FALSE(delegate.offMainThread);

    wendrake.disconnect();
    // The delegate hears of the disconnect through the event loop, so the call is waited for
    // before the state is read.
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.contains("disconnect"); }));
    EXPECT_FALSE(wendrake.isConnected());
    EXPECT_FALSE(log.linesWith("SocketIOClient:").isEmpty()) << "the connection's own lines at level 4";
    EXPECT_TRUE(log.linesWith("secret-token-42").isEmpty());
}
