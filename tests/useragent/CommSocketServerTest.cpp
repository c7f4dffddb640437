/*
 * Runs a CommSocketServer on a Unix socket inside a temporary root and checks what its delegate
 * hears, which connections it keeps and what it logs. ServerFixture joins the server to a fake
 * console user, a recording delegate and a manual clock, so log spans and time limits pass when a
 * test advances that clock. UserAgentPeer plays clients that may run as other users, while
 * RawConnection is a plain connection of the test's own process. Messages reach the delegate's
 * event list after an unknown delay, so the tests wait for a visible effect before they assert or
 * move the clock.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "RecordingSocketDelegate.h"
#include "UserAgentPeer.h"
#include "foundation/KeyedArchive.h"
#include "foundation/ManualClock.h"
#include "foundation/PathCodec.h"
#include "platform/ConsoleUserWatch.h"
#include "support/FakeConsoleUser.h"
#include "support/LogCapture.h"
#include "support/ProcessTie.h"
#include "support/TestSupport.h"
#include "useragent/CommSocketServer.h"

using TestSupport::LogCapture;
using UserAgentPeers::archivePart;
using UserAgentPeers::rawPart;
using UserAgentPeers::UserAgentPeer;

namespace {

// The start of the line logged for bytes that give no usable message. Tests count these lines to
// tell a reported drop from a silent one, so the text has to match the client's log line exactly.
const QString kUndecodable = QStringLiteral("CommSocketClient: Dropped undecodable message:");

// A server at "<root>/socket/commsocket" with a recording delegate; the console user is this
// process's user, so that the peers it starts may stay also where the tests do not run as root.
struct ServerFixture {
    ServerFixture() {
        // The server does not make this folder itself: a start whose folder is missing fails, as
        // the table of failed starts checks.
        QDir().mkpath(root.path() + "/socket");
        console.fake->setUser(ConsoleUser::User{::geteuid(), "tester"});
        server.setDelegate(&delegate);
    }

    // Waits until the delegate has heard the operation `count` times.
    bool waitFor(const QString& operation, int count = 1) {
        // Counts from the last time the events were cleared, and deliver() clears them too. After
        // either, the wanted number starts from zero again, whatever connected earlier.
        return TestSupport::waitUntil([&] { return delegate.count(operation) >= count; });
    }
    // Sends the parts and then the text "end", and gives what the delegate heard before "end".
    QList<SocketEvent> deliver(UserAgentPeer& peer, const QList<QByteArray>& parts, const QList<int>& split = {},
                               int pauseMs = 0) {
        // Earlier events, such as the peer's own "connect", would otherwise be returned as if
        // these parts had caused them.
        delegate.events.clear();
        if (!peer.send(parts, split, pauseMs) || !peer.send(archivePart(R"("end")"))) return {};
        // The marker travels on the same connection as the parts, and a stream keeps its order.
        // Once "end" is heard, whatever the parts cause has been heard as well, so a test can
        // assert silence without a fixed sleep.
        const bool ended = TestSupport::waitUntil([&] {
            return !delegate.events.isEmpty() && delegate.events.last().operation == "string" &&
                   delegate.events.last().value == QVariant("end");
        });
        // A marker that does not come yields an event of its own. An empty list here would look
        // like success to a test that expects nothing to be heard.
        if (!ended) return {{"no end", {}, {}, nullptr}};
        return delegate.events.mid(0, delegate.events.size() - 1);
    }

    // The order of these members matters. The path is built from the root, and the server from the
    // path and the clock, so those come first. Destruction runs backwards: the server goes first,
    // while the delegate it reports to and the folder of its socket still exist.
    TestSupport::ScopedRoot root;
    TestSupport::ScopedConsoleUser console;
    const QString path = root.path() + "/socket/commsocket";
    RecordingServerDelegate delegate;
    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CommSocketServer server{QUrl::fromLocalFile(path), clock};
};

// A connection of this process to the socket, closed at the end.
class RawConnection {
public:
    // The connection is made in the constructor without a helper process, so the peer has the
    // test's own user. SOCK_CLOEXEC keeps the descriptor out of programs started later, which
    // would otherwise hold the connection open after the destructor has closed it here.
    explicit RawConnection(const QString& path) : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = PathCodec::encode(path);
        // The zeroed address supplies the NUL that ends the path. The copy has no length check of
        // its own, so the path must be shorter than sun_path, which holds 108 bytes on Linux.
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        // Success means that the kernel has queued the connection, not that the server has
        // accepted it or let it stay. Tests therefore wait for the delegate's "connect" or for the
        // close.
        connected_ = ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(socket_); }
    // The object owns its descriptor. A copy would close the same number a second time, by when it
    // could belong to another connection.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isConnected() const { return connected_; }
    // With MSG_NOSIGNAL a write to a connection the server has closed returns an error instead of
    // ending the test process with SIGPIPE. A partial send counts as a failure.
    bool write(const QByteArray& bytes) { return ::send(socket_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }
    // Whether the other end has closed it.
    bool isClosed() {
        char byte;
        // Zero is the end of the stream. An open connection with nothing to read gives -1 at once
        // because of MSG_DONTWAIT. A waiting byte gives 1 and is taken off the stream.
        return ::recv(socket_, &byte, 1, MSG_DONTWAIT) == 0;
    }
    bool waitClosed() { return TestSupport::waitUntil([&] { return isClosed(); }); }

private:
    int socket_;
    bool connected_ = false;
};

QByteArray archiveOf(const QString& text) { return KeyedArchive::archivedData(text); }

bool isSocket(const QString& path) {
    struct stat status {};
    // lstat looks at the path itself, so a symbolic link that leads to a socket does not pass for
    // one.
    return ::lstat(PathCodec::encode(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

TEST(CommSocketServer, StartStopAndFailedStarts) {
    const struct {
        const char* name;
        QString folder;    // under the root
        // A Unix socket address has room for 108 bytes including the closing NUL, so 107 is the
        // longest path that can be bound and 108 is the first that must be refused.
        int pathBytes;     // the whole path's length; 0 for "commsocket" in the folder
        bool staleFile;
        bool starts;
    } cases[] = {
        {"a new path", "/socket", 0, false, true},
        {"a stale file at the path", "/socket", 0, true, true},
        {"the longest path that fits", "/socket", 107, false, true},
        {"a path one byte too long", "/socket", 108, false, false},
        {"a missing folder", "/missing", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture fixture;
        QString path = fixture.root.path() + c.folder + "/commsocket";
        // Fills the file name up to the wanted length: a path of 40 characters gets 67 times "x"
        // to reach 107. The root has to be short enough for the difference to stay positive.
        if (c.pathBytes) path += QString(c.pathBytes - path.size(), 'x');
        // The limit is in encoded bytes while QString counts UTF-16 units, so the encoded length
        // is checked before the case is trusted to test the boundary.
        ASSERT_TRUE(c.pathBytes == 0 || PathCodec::encode(path).size() == c.pathBytes);
        if (c.staleFile) {
            ASSERT_TRUE(TestSupport::writeFile(path, "stale"));
        }
        // A server of its own for the case's path. The fixture lends its root and its delegate,
        // and its own server stays unstarted here.
        CommSocketServer server(QUrl::fromLocalFile(path));
        server.setDelegate(&fixture.delegate);
        EXPECT_EQ(server.sockStatus(), SockStatusStopped);
        LogCapture log;

        EXPECT_EQ(server.startServer(), c.starts);
        if (!c.starts) {
            EXPECT_EQ(server.sockStatus(), SockStatusStopped);
            EXPECT_FALSE(server.isSockRefValid());
            // A failed start is told to the delegate as "stopped", just as a stop is, and exactly
            // once.
            EXPECT_EQ(fixture.delegate.operations(), QStringList{"stopped"});
            EXPECT_EQ(log.linesWith("ERROR   CommSocketServer: ").size(), 1);
            // Nothing was bound at a shortened path either.
            EXPECT_EQ(QDir(fixture.root.path() + "/socket").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
                      QStringList());
            continue;
        }
        EXPECT_EQ(server.sockStatus(), SockStatusRunning);
        EXPECT_TRUE(server.isSockConnected());
        EXPECT_TRUE(isSocket(path));
        struct stat status {};
        ASSERT_EQ(::stat(PathCodec::encode(path).constData(), &status), 0);
        // Connecting to a Unix socket on Linux needs write permission on it, so the mode opens it
        // to all users. Who may stay is decided after the connection, by the peer's uid. The mask
        // 07777 also shows that no setuid, setgid or sticky bit is set.
        EXPECT_EQ(status.st_mode & 07777, 0777u);
        // Starting a running server changes nothing.
        const int socket = server.sockRef();
        EXPECT_TRUE(server.startServer());
        EXPECT_EQ(server.sockRef(), socket);
        EXPECT_TRUE(fixture.delegate.events.isEmpty());
        EXPECT_TRUE(log.lines().isEmpty());

        EXPECT_TRUE(server.stopServer());
        EXPECT_EQ(server.sockStatus(), SockStatusStopped);
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_EQ(fixture.delegate.operations(), QStringList{"stopped"});
        // A stopped server starts again.
        EXPECT_TRUE(server.startServer());
        EXPECT_TRUE(isSocket(path));
    }
}

TEST(CommSocketServer, EveryClientThatLeavesGivesOneDisconnect) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.server.startServer());

    UserAgentPeer first;
    ASSERT_TRUE(first.connect(fixture.path));
    ASSERT_TRUE(fixture.waitFor("connect"));
    EXPECT_EQ(fixture.server.sockClients()->size(), 1);
    first.stop();
    ASSERT_TRUE(fixture.waitFor("disconnect"));
    EXPECT_EQ(fixture.delegate.operations(), QStringList({"connect", "disconnect"}));
    // Both events carry the same sender, so a delegate can match a disconnect to the connect it
    // heard before.
    EXPECT_EQ(fixture.delegate.events[0].sender, fixture.delegate.events[1].sender);
    EXPECT_TRUE(fixture.server.sockClients()->isEmpty());

    UserAgentPeer second;
    UserAgentPeer third;
    ASSERT_TRUE(second.connect(fixture.path));
    ASSERT_TRUE(third.connect(fixture.path));
    // The first client's "connect" is still in the list, so two new clients bring the count to
    // three.
    ASSERT_TRUE(fixture.waitFor("connect", 3));
    // The list is shared and const. A caller may go on reading the one it holds while clients
    // leave, which requires the server to put a new list in place instead of changing this one.
    const std::shared_ptr<const CommSocketServer::ClientList> before = fixture.server.sockClients();
    ASSERT_EQ(before->size(), 2);
    fixture.delegate.events.clear();
    EXPECT_TRUE(fixture.server.stopServer());
    // There is no wait between the stop and this check: stopServer() has reported both
    // disconnects, and after them its own end, by the time it returns.
    EXPECT_EQ(fixture.delegate.operations(), QStringList({"disconnect", "disconnect", "stopped"}));
    EXPECT_EQ(fixture.server.sockStatus(), SockStatusStopped);
    EXPECT_TRUE(fixture.server.sockClients()->isEmpty());
    // The snapshot taken before stays whole.
    EXPECT_EQ(before->size(), 2);
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(third.waitClosed());
}

TEST(CommSocketServer, MessagesReachTheDelegateByTheirKind) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.server.startServer());
    UserAgentPeer peer;
    ASSERT_TRUE(peer.connect(fixture.path));
    ASSERT_TRUE(fixture.waitFor("connect"));
    const void* client = fixture.delegate.events[0].sender;

    // Archived dates count seconds from the start of 2001 in UTC, so {"$date":0} must come out as
    // this moment.
    const QDateTime referenceDate = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    // A dictionary with both "command" and "data" is heard as a command;
    // {"command":"userAgentCommand"} alone stays a plain dictionary. A date on its own is heard by
    // nobody yet logs no undecodable line, while raw data or a null inside a container makes the
    // whole message undecodable and costs one line.
    const struct {
        const char* value;
        QString operation;  // "" when nobody hears it
        QVariant expected;
        QString command;
        int errorLines;
    } cases[] = {
        {R"({"$url":"https://example.test/a?b=1"})", "url", QUrl("https://example.test/a?b=1"), {}, 0},
        {R"("Grüße")", "string", QString::fromUtf8("Grüße"), {}, 0},
        {"42", "number", qint64(42), {}, 0},
        {R"({"$real":2.5})", "number", 2.5, {}, 0},
        {"true", "number", true, {}, 0},
        {R"([1,"a",{"k":"v"}])", "array", QVariantList{qint64(1), "a", QVariantMap{{"k", "v"}}}, {}, 0},
        {R"({"command":"getEndpointStatus","data":{"k":1}})", "command", QVariantMap{{"k", qint64(1)}}, "getEndpointStatus", 0},
        {R"({"command":"userAgentCommand"})", "dict", QVariantMap{{"command", "userAgentCommand"}}, {}, 0},
        {R"({"when":{"$date":0}})", "dict", QVariantMap{{"when", referenceDate}}, {}, 0},
        {R"({"$date":0})", "", {}, {}, 0},
        {R"({"k":{"$data":"AAE="}})", "", {}, {}, 1},
        {R"([{"$null":null}])", "", {}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        const QList<SocketEvent> events = fixture.deliver(peer, {archivePart(c.value)});
        if (c.operation.isEmpty()) {
            EXPECT_TRUE(events.isEmpty());
        } else {
            ASSERT_EQ(events.size(), 1);
            EXPECT_EQ(events[0].operation, c.operation);
            EXPECT_EQ(events[0].value, c.expected);
            EXPECT_EQ(events[0].command, c.command);
            EXPECT_EQ(events[0].sender, client);
        }
        EXPECT_EQ(log.linesWith(kUndecodable).size(), c.errorLines);
    }
    // One connection has carried all the rows, the undecodable ones included: a message that
    // cannot be used is dropped without costing the peer its connection.
    EXPECT_FALSE(peer.isClosed());
}

// What a peer sends is handled whole, but the lines it causes, its handling's as well as the
// dropped reads', are cut and held to the peer user's budget.
TEST(CommSocketServer, APeersLinesAreCutAndHeldToItsUsersBudget) {
    if (!TestSupport::canSwitchUsers()) GTEST_SKIP() << "a peer other than root needs root and setpriv";
    // A delegate that logs each text it hears, as the controller logs a request.
    struct LoggingDelegate : RecordingServerDelegate {
        void handleSocketServerMsgString(const QString& string, CommSocketClient* client) override {
            SystemLogger::instance().info(QStringLiteral("delegate heard: %1"), string);
            // The base class still records the text, so the test can compare the messages handled
            // with the lines written.
            RecordingServerDelegate::handleSocketServerMsgString(string, client);
        }
    };
    LoggingDelegate delegate;  // outlives the server, which reports its stop
    ServerFixture fixture;
    // The peer below runs as uid 65534, and a peer that is not root may stay only while its user
    // is at the console.
    fixture.console.fake->setUser(ConsoleUser::User{65534, "nobody"});
    fixture.server.setDelegate(&delegate);
    ASSERT_TRUE(fixture.server.startServer());
    const QString peerFolder = fixture.root.path() + "/peer";
    // The temporary folders must let uid 65534 through before that peer starts, or it could not
    // reach the socket.
    ASSERT_TRUE(UserAgentPeers::openToEveryone(fixture.root.path() + "/socket", fixture.root.path()));
    ASSERT_TRUE(UserAgentPeers::openToEveryone(peerFolder, fixture.root.path()));
    UserAgentPeer peer;
    ASSERT_TRUE(peer.connect(fixture.path, 65534, peerFolder));
    // fixture.waitFor() would look at the fixture's own delegate, which was replaced above and
    // hears nothing.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return delegate.count("connect") == 1; }));
    LogCapture log;

    const QByteArray longText = "\"" + QByteArray(5000, 'y') + "\"";
    QList<QByteArray> parts;
    // Each round causes two lines, one from the delegate for the long text and one for the dropped
    // bytes. Fifty rounds and the final "end" make 101 lines, the total the count line is checked
    // against below.
    for (int i = 0; i < 50; ++i) parts << archivePart(longText) << rawPart("not an archive " + QByteArray::number(i));
    parts << archivePart(R"("end")");
    ASSERT_TRUE(peer.send(parts));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return delegate.strings().contains("end"); }));
    // Fifty long texts and "end": messages are handled in full even where the lines about them are
    // held back.
    EXPECT_EQ(delegate.count("string"), 51);

    const QStringList peerLines = log.lines();
    ASSERT_EQ(peerLines.size(), CommSocketServer::kPeerLinesPerSpan) << peerLines.join('\n').toStdString();
    EXPECT_FALSE(log.linesWith("INFO    delegate heard: yyyy").isEmpty());
    EXPECT_FALSE(log.linesWith(kUndecodable).isEmpty());
    // The allowance of 40 characters is for what a line carries besides the cut text.
    for (const QString& line : peerLines) EXPECT_LE(line.size(), LogLineLimit::kMaxLineCharacters + 40);
    // Lines of the daemon's own are not the peer's.
    SystemLogger::instance().info(QStringLiteral("the daemon's own line"));
    EXPECT_EQ(log.lines().size(), CommSocketServer::kPeerLinesPerSpan + 1);

    // The span's end counts the rest: 101 lines in all.
    fixture.clock->advance(CommSocketServer::kPeerLineSpanSecs);
    // What was held back is the total less what was written. If the budget were 20 lines, for
    // instance, this line would report 81.
    const QString counted = LogFormat::format("INFO    CommSocketServer: %1 more lines caused by the peer of uid %2 were not written.",
                                              101 - CommSocketServer::kPeerLinesPerSpan, qint64(65534));
    EXPECT_EQ(log.lines().last(), counted);
    // The next span lets lines through again, and the peer's leaving is a line of its own.
    ASSERT_TRUE(peer.send(archivePart(R"("again")")));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !log.linesWith("delegate heard: again").isEmpty(); }));
    peer.stop();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return delegate.count("disconnect") == 1; }));
}

TEST(CommSocketServer, MessagesAreCutWhereTheyEndWhateverTheReads) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.server.startServer());
    UserAgentPeer peer;
    ASSERT_TRUE(peer.connect(fixture.path));
    ASSERT_TRUE(fixture.waitFor("connect"));
    // Long enough to need several reads, yet it must still be collected whole.
    const QByteArray longText = '"' + QByteArray(60 * 1024, 'L') + '"';

    // The rows share one connection and run in order, so each also shows that the row before left
    // the stream usable. A split of {20} with a pause of 100 ms sends one archive as two writes.
    // The 70 KiB that begin like an archive must be given up, or the "end" behind them would be
    // swallowed as part of it.
    const struct {
        const char* name;
        QList<QByteArray> parts;
        QList<int> split;
        int pauseMs;
        QStringList expected;
        bool dropsBytes;
    } cases[] = {
        {"two archives in one write", {archivePart(R"("one")"), archivePart(R"("two")")}, {}, 0, {"one", "two"}, false},
        {"one archive in two writes", {archivePart(R"("whole")")}, {20}, 100, {"whole"}, false},
        {"a 60 KiB archive over several reads", {archivePart(longText)}, {}, 0, {QString(60 * 1024, 'L')}, false},
        {"bytes before an archive", {rawPart("garbage"), archivePart(R"("after")")}, {}, 0, {"after"}, true},
        {"a beginning that never ends", {rawPart("bplist00" + QByteArray(70 * 1024, 'x'))}, {}, 0, {}, true},
        {"then an archive", {archivePart(R"("later")")}, {}, 0, {"later"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const QList<SocketEvent> events = fixture.deliver(peer, c.parts, c.split, c.pauseMs);
        QStringList texts;
        // An event of another kind is entered by its operation, so an unexpected one shows up in
        // the comparison instead of vanishing.
        for (const SocketEvent& event : events) texts.append(event.operation == "string" ? event.value.toString() : event.operation);
        EXPECT_EQ(texts, c.expected);
        // Asks whether there is such a line and not how many, since how the bytes fall into reads
        // is not fixed.
        EXPECT_EQ(!log.linesWith(kUndecodable).isEmpty(), c.dropsBytes);
    }
    EXPECT_FALSE(peer.isClosed());
    EXPECT_EQ(fixture.server.sockClients()->size(), 1);
}

TEST(CommSocketServer, PeersMayStayOnlyAsRootOrTheConsoleUser) {
    if (!TestSupport::canSwitchUsers()) GTEST_SKIP() << "peers of other users need root and setpriv";
    ServerFixture fixture;
    const QString peerFolder = fixture.root.path() + "/peer";
    ASSERT_TRUE(UserAgentPeers::openToEveryone(fixture.root.path() + "/socket", fixture.root.path()));
    ASSERT_TRUE(UserAgentPeers::openToEveryone(peerFolder, fixture.root.path()));
    ASSERT_TRUE(fixture.server.startServer());
    const ConsoleUser::User nobody{65534, "nobody"};
    fixture.console.fake->setUser(nobody);
    LogCapture log;

    // The console user stays and is heard.
    UserAgentPeer console;
    ASSERT_TRUE(console.connect(fixture.path, 65534, peerFolder));
    ASSERT_TRUE(fixture.waitFor("connect"));
    ASSERT_EQ(fixture.server.sockClients()->size(), 1);
    EXPECT_EQ(fixture.server.sockClients()->first()->peerUid(), 65534u);
    const QList<SocketEvent> heard = fixture.deliver(console, {archivePart(R"("hello")")});
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].value, QVariant("hello"));

    // Another user is closed without a notice.
    UserAgentPeer other;
    ASSERT_TRUE(other.connect(fixture.path, 4242, peerFolder));
    EXPECT_TRUE(other.waitClosed());
    // deliver() emptied the event list after the console user had connected, so zero means that
    // the refused peer was not announced.
    EXPECT_EQ(fixture.delegate.count("connect"), 0);
    EXPECT_EQ(fixture.server.sockClients()->size(), 1);
    EXPECT_EQ(log.linesWith("INFO    CommSocketServer: Refused connection from uid 4242.").size(), 1);

    // A flood of connections from that user is refused without asking who is at the console, and
    // its lines are summed up once the span ends.
    const int queries = fixture.console.fake->queries();
    UserAgentPeer flood;
    ASSERT_TRUE(flood.connectMany(fixture.path, 200, true, 4242, peerFolder));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return flood.closedCount() == 200; }, 20000));
    // Still the one line of the first refusal; the 200 are merely counted until the span ends,
    // which brings the total to two.
    EXPECT_EQ(log.linesWith("CommSocketServer: Refused").size(), 1);
    EXPECT_EQ(fixture.server.sockClients()->size(), 1);
    EXPECT_EQ(fixture.console.fake->queries(), queries);
    fixture.clock->advance(CommSocketServer::kRefusalLogSecs);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !log.linesWith("Refused 200 more connections from uid 4242.").isEmpty(); }));
    EXPECT_EQ(log.linesWith("CommSocketServer: Refused").size(), 2);

    // Once the console user has changed, the connected peer's messages are dropped. The message
    // goes with the beginning of another, whose time limit shows that the read is over.
    fixture.console.fake->setUser(ConsoleUser::User{4243, "someone"});
    // A change in the fake reaches the server's view later. Sending before the view is current
    // would have the message judged by the former user.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        return fixture.server.consoleUser().isCurrent() && fixture.server.consoleUser().user()->uid == 4243;
    }));
    const QByteArray kept = archiveOf("kept");
    // An unfinished message arms a timer. When the number of timers grows, the read that held
    // "dropped" and these 20 bytes is over, which silence alone could not show.
    const int timers = fixture.clock->armedTimerCount();
    ASSERT_TRUE(console.send({archivePart(R"("dropped")"), rawPart(kept.left(20))}));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return fixture.clock->armedTimerCount() > timers; }));
    fixture.console.fake->setUser(nobody);
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        return fixture.server.consoleUser().isCurrent() && fixture.server.consoleUser().user()->uid == 65534;
    }));
    // The first 20 bytes arrived while the user was away from the console and must have been kept,
    // since the message comes out whole once the rest follows.
    ASSERT_TRUE(console.send(rawPart(kept.mid(20))));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return fixture.delegate.strings().contains("kept"); }));
    // "dropped" was sent before "kept" on the same connection, so it can no longer arrive at this
    // point.
    EXPECT_FALSE(fixture.delegate.strings().contains("dropped"));
    EXPECT_FALSE(console.isClosed());

    // With nobody at the console only root may stay.
    fixture.console.fake->setUser(std::nullopt);
    UserAgentPeer late;
    ASSERT_TRUE(late.connect(fixture.path, 65534, peerFolder));
    EXPECT_TRUE(late.waitClosed());
    UserAgentPeer root;
    // Without a uid the peer runs as the test's own user, which is root here because the test is
    // skipped otherwise.
    ASSERT_TRUE(root.connect(fixture.path));
    ASSERT_TRUE(fixture.waitFor("connect", 1));
    // Root and the first console peer. A connection that was let in stays open when its user
    // leaves the console.
    EXPECT_EQ(fixture.server.sockClients()->size(), 2);
    ASSERT_TRUE(root.send(archivePart(R"("from root")")));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return fixture.delegate.strings().contains("from root"); }));
}

TEST(CommSocketServer, ConnectionsOfOneUserAreBoundedAndTheirRefusalsSummedUp) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.server.startServer());
    const qint64 uid = ::geteuid();
    LogCapture log;
    // Reads the log anew at each call, so the same name serves before and after the clock moves.
    const auto refusals = [&] { return log.linesWith("CommSocketServer: Refused"); };

    std::vector<std::unique_ptr<RawConnection>> kept;
    for (int i = 0; i < CommSocketServer::kMaxConnectionsPerUser; ++i) {
        kept.push_back(std::make_unique<RawConnection>(fixture.path));
        ASSERT_TRUE(kept.back()->isConnected());
    }
    ASSERT_TRUE(fixture.waitFor("connect", CommSocketServer::kMaxConnectionsPerUser));
    std::vector<std::unique_ptr<RawConnection>> refused;
    // With the user's four places taken, ten more are turned away: the first is logged at once and
    // nine are left for the summary.
    for (int i = 0; i < 10; ++i) refused.push_back(std::make_unique<RawConnection>(fixture.path));
    for (const auto& connection : refused) EXPECT_TRUE(connection->waitClosed());
    EXPECT_EQ(fixture.server.sockClients()->size(), CommSocketServer::kMaxConnectionsPerUser);
    ASSERT_EQ(refusals().size(), 1);
    EXPECT_TRUE(refusals()[0].endsWith(LogFormat::format(
        "CommSocketServer: Refused connection from uid %1: 4 connections of that user are open already.", uid)));

    // One line sums up the span; a quiet span ends it.
    fixture.clock->advance(CommSocketServer::kRefusalLogSecs);
    ASSERT_EQ(refusals().size(), 2);
    EXPECT_TRUE(refusals()[1].endsWith(LogFormat::format("CommSocketServer: Refused 9 more connections from uid %1.", uid)));
    // A span without a refusal writes nothing and ends the counting, so a later refusal gets a
    // line of its own again.
    fixture.clock->advance(CommSocketServer::kRefusalLogSecs);
    EXPECT_EQ(refusals().size(), 2);

    // A connection that leaves makes room; the next refusal is logged again.
    kept.erase(kept.begin());
    ASSERT_TRUE(fixture.waitFor("disconnect"));
    kept.push_back(std::make_unique<RawConnection>(fixture.path));
    // The count runs from the start of the test: four connections and then the one that took the
    // free place make five.
    ASSERT_TRUE(fixture.waitFor("connect", CommSocketServer::kMaxConnectionsPerUser + 1));
    RawConnection late(fixture.path);
    EXPECT_TRUE(late.waitClosed());
    EXPECT_EQ(refusals().size(), 3);
}

TEST(CommSocketServer, AMessageMustArriveWholeWithinTheTimeLimit) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.server.startServer());
    RawConnection connection(fixture.path);
    ASSERT_TRUE(fixture.waitFor("connect"));
    LogCapture log;
    // Exactly one timer with the full limit still to run. Waiting for it matters, because
    // advancing the clock before the server has read the bytes would let the limit start too late.
    const auto armed = [&] { return fixture.clock->timerDelays() == QList<double>{CommSocketClient::kUnfinishedMessageSecs}; };

    // Each message that comes out whole starts the limit anew for the next one.
    const QByteArray first = archiveOf("first");
    const QByteArray second = archiveOf("second");
    ASSERT_TRUE(connection.write(first.left(20)));
    ASSERT_TRUE(TestSupport::waitUntil(armed));
    fixture.clock->advance(CommSocketClient::kUnfinishedMessageSecs - 1);
    ASSERT_TRUE(connection.write(first.mid(20) + second.left(20)));
    ASSERT_TRUE(fixture.waitFor("string"));
    // With the limit of 10 seconds, 18 have passed since the first message began but 9 since the
    // second did. The connection stays open only if the limit was started anew.
    fixture.clock->advance(CommSocketClient::kUnfinishedMessageSecs - 1);
    EXPECT_FALSE(connection.isClosed());
    ASSERT_TRUE(connection.write(second.mid(20)));
    ASSERT_TRUE(fixture.waitFor("string", 2));
    // No timer runs while nothing is unfinished, so an idle connection has no limit to exceed.
    EXPECT_TRUE(fixture.clock->timerDelays().isEmpty());

    // A beginning that stays unfinished closes the connection.
    ASSERT_TRUE(connection.write("bplist00"));
    ASSERT_TRUE(TestSupport::waitUntil(armed));
    fixture.clock->advance(CommSocketClient::kUnfinishedMessageSecs);
    EXPECT_TRUE(connection.waitClosed());
    EXPECT_EQ(fixture.delegate.count("disconnect"), 1);
    EXPECT_TRUE(fixture.server.sockClients()->isEmpty());
    EXPECT_EQ(log.linesWith("ERROR   CommSocketClient: Closing the connection: a message stayed unfinished for 10 seconds.").size(), 1);
}

TEST(CommSocketServer, ConnectionsWaitingForTheConsoleUserAreBoundedInAll) {
    if (!TestSupport::canSwitchUsers()) GTEST_SKIP() << "peers of other users need root and setpriv";
    ServerFixture fixture;
    const QString peerFolder = fixture.root.path() + "/peer";
    ASSERT_TRUE(UserAgentPeers::openToEveryone(fixture.root.path() + "/socket", fixture.root.path()));
    ASSERT_TRUE(UserAgentPeers::openToEveryone(peerFolder, fixture.root.path()));
    fixture.console.fake->setUser(ConsoleUser::User{4001, "first"});
    // The server's question about the console user stays unanswered, which holds connections in
    // the state between accepted and let in.
    fixture.console.fake->holdAnswers(true);
    // Released also when the test stops early, since the server waits for its question at its end.
    const std::unique_ptr<void, std::function<void(void*)>> release(fixture.console.fake.get(),
                                                                    [&](void*) { fixture.console.fake->holdAnswers(false); });
    ASSERT_TRUE(fixture.server.startServer());
    LogCapture log;

    // While the answer is awaited, four users' connections fill the bound; a fifth user's are
    // refused at once.
    const int users = CommSocketServer::kMaxConnections / CommSocketServer::kMaxConnectionsPerUser + 1;
    std::vector<std::unique_ptr<UserAgentPeer>> peers;
    for (int i = 0; i < users; ++i) {
        peers.push_back(std::make_unique<UserAgentPeer>());
        ASSERT_TRUE(peers.back()->connectMany(fixture.path, CommSocketServer::kMaxConnectionsPerUser, true, 4001 + i, peerFolder));
    }
    ASSERT_TRUE(TestSupport::waitUntil([&] { return peers.back()->closedCount() == CommSocketServer::kMaxConnectionsPerUser; }));
    EXPECT_EQ(log.linesWith("CommSocketServer: Refused connection from uid 4005: 16 connections are open already.").size(), 1);
    // The fifth user's other three refusals are held for the span's summary, so one line stands
    // for four closed connections.
    EXPECT_EQ(log.linesWith("CommSocketServer: Refused").size(), 1);
    EXPECT_TRUE(fixture.delegate.events.isEmpty());

    // The answer lets the console user's connections in and turns the others away.
    fixture.console.fake->holdAnswers(false);
    ASSERT_TRUE(fixture.waitFor("connect", CommSocketServer::kMaxConnectionsPerUser));
    // Uids 4002 to 4004. The first user stays, and the fifth was turned away before the answer
    // came.
    for (int i = 1; i < users - 1; ++i) {
        EXPECT_TRUE(TestSupport::waitUntil([&] { return peers[i]->closedCount() == CommSocketServer::kMaxConnectionsPerUser; }));
    }
    EXPECT_EQ(peers[0]->closedCount(), 0);
    EXPECT_EQ(fixture.server.sockClients()->size(), CommSocketServer::kMaxConnectionsPerUser);
    // The shortened number matches the first refusals of 4002, 4003, 4004 and 4005, one line for
    // each user.
    EXPECT_EQ(log.linesWith("CommSocketServer: Refused connection from uid 400").size(), 4);
}
