/*
 * Checks a socket client against peers that are absent, closed, not reading, or listening. Two
 * tests use a socketpair whose other end the test holds itself; the others connect by a path under
 * a temporary root. The delegate records connects and disconnects, the captured log shows which
 * error was reported, and a blocked signal tells whether a failed send raised SIGPIPE.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RecordingSocketDelegate.h"
#include "UserAgentPeer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "useragent/CommSocketClient.h"

using TestSupport::LogCapture;
using UserAgentPeers::UserAgentPeer;

namespace {

// A connected pair of non-blocking sockets: a client of one end, and the other end.
struct SocketPair {
    SocketPair() {
        int ends[2];
        // On failure the client stays null and `other` stays -1, which is why the tests assert the
        // client first. Both ends are non-blocking, so a full buffer gives EAGAIN instead of a
        // wait.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
        client = CommSocketClient::initWithSocket(ends[0]);
        other = ends[1];
    }
    ~SocketPair() {
        // A test that closes this end itself must set it to -1, or the descriptor would be closed
        // twice.
        if (other >= 0) ::close(other);
    }
    std::shared_ptr<CommSocketClient> client;
    int other = -1;
};

// SIGPIPE held back on this thread while the object lives; whether one was raised meanwhile.
class HeldBrokenPipe {
public:
    // While blocked, a raised SIGPIPE stays pending instead of ending the process, so raised() can
    // look for it. The old mask is kept for the destructor.
    HeldBrokenPipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    }
    // A signal still pending is delivered once the old mask lets it through.
    ~HeldBrokenPipe() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    bool raised() const {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

private:
    sigset_t previous_;
};

}  // namespace

TEST(CommSocketClient, ConnectingWhereNobodyListensFails) {
    TestSupport::ScopedRoot root;
    // The second name has 120 characters, more than the 108 bytes Linux allows for a socket
    // address, so it cannot fit whatever the root is.
    for (const QString& path : {root.path() + "/nothing-here", root.path() + "/" + QString(120, 'x')}) {
        SCOPED_TRACE(path.toStdString());
        RecordingClientDelegate delegate;
        // Declared after the delegate, so the client is destroyed first and its delegate outlives
        // it.
        CommSocketClient client(QUrl::fromLocalFile(path));
        client.setDelegate(&delegate);
        EXPECT_FALSE(client.startClient());
        EXPECT_EQ(client.sockStatus(), SockStatusStopped);
        EXPECT_FALSE(client.isSockConnected());
        EXPECT_FALSE(client.isSockRefValid());
        EXPECT_FALSE(client.messageString("unsent"));
        // The factory is expected to return a client even when connecting fails, as the result is
        // dereferenced unchecked.
        EXPECT_FALSE(CommSocketClient::initAndStartClient(QUrl::fromLocalFile(path))->isSockConnected());
    }
    // No accepted socket: a stopped client, which makes no socket of its own.
    const std::shared_ptr<CommSocketClient> none = CommSocketClient::initWithSocket(-1);
    EXPECT_EQ(none->sockStatus(), SockStatusStopped);
    EXPECT_FALSE(none->isSockRefValid());
}

TEST(CommSocketClient, SendsToAClosedPeerFailWithoutASignal) {
    SocketPair pair;
    ASSERT_TRUE(pair.client && pair.client->isSockConnected());
    ::close(pair.other);
    pair.other = -1;
    LogCapture log;
    // Must be in place before the send, since a signal raised earlier would not be held.
    HeldBrokenPipe held;
    EXPECT_FALSE(pair.client->messageString("to nobody"));
    EXPECT_FALSE(held.raised());
    // 32 is EPIPE on Linux. The failed send is to log exactly these two lines, in this order.
    EXPECT_EQ(log.lines(), QStringList({"ERROR   CommSocketClient:messageData: could not send data: error=32",
                                        "ERROR   Error: " + CommSocket::sockLastError(EPIPE)}));
    EXPECT_TRUE(CommSocket::sockLastError(EPIPE).endsWith(" (32)"));
    // The client stays as it was.
    EXPECT_TRUE(pair.client->isSockConnected());
}

TEST(CommSocketClient, AnAcceptedConnectionNeverWaitsForAPeerThatDoesNotRead) {
    SocketPair pair;
    ASSERT_TRUE(pair.client && pair.client->isSockConnected());
    LogCapture log;
    const QByteArray chunk(64 * 1024, 'c');
    // 1000 chunks of 64 KiB make 62.5 MiB, meant to be far more than the socket buffers hold. The
    // bound also ends the loop if the client never refuses a chunk.
    int sent = 0;
    while (sent < 1000 && pair.client->messageData(chunk)) ++sent;
    EXPECT_LT(sent, 1000);
    // The first refused send ends the loop, so exactly one such line is expected.
    EXPECT_EQ(log.linesWith(QStringLiteral("could not send data: error=%1").arg(EAGAIN)).size(), 1);
}

TEST(CommSocketClient, ItsArchivesAreReadByAnotherReader) {
    TestSupport::ScopedRoot root;
    const QString path = root.path() + "/commsocket";
    UserAgentPeer listener;
    ASSERT_TRUE(listener.listen(path));
    RecordingClientDelegate delegate;
    CommSocketClient client(QUrl::fromLocalFile(path));
    client.setDelegate(&delegate);
    ASSERT_TRUE(client.startClient());
    EXPECT_TRUE(client.isSockConnected());
    // Starting a connected client again succeeds without connecting anew: the delegate still has a
    // single event.
    EXPECT_TRUE(client.startClient());
    ASSERT_EQ(delegate.events.size(), 1);
    EXPECT_EQ(delegate.events[0].operation, "connect");

    // Archived dates count seconds from 2001-01-01 00:00 UTC, so the date sent below reads back as
    // 0.0.
    const QVariantMap referenceDate = {{"$date", 0.0}};
    const struct {
        std::function<bool()> send;
        QVariant read;
    } cases[] = {
        {[&] { return client.messageURL(QUrl("https://example.test/a?b=1")); }, QVariantMap{{"$url", "https://example.test/a?b=1"}}},
        {[&] { return client.messageString(QString::fromUtf8("Grüße")); }, QString::fromUtf8("Grüße")},
        {[&] { return client.messageNumber(qint64(-7)); }, qint64(-7)},
        {[&] { return client.messageNumber(true); }, true},
        {[&] { return client.messageArray({qint64(1), "a"}); }, QVariantList{qint64(1), "a"}},
        {[&] { return client.messageDict({{"when", QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)}}); },
         QVariantMap{{"when", referenceDate}}},
        {[&] { return client.messageCommand("getEndpointStatus", QVariantMap{{"k", "v"}}); },
         QVariantMap{{"command", "getEndpointStatus"}, {"data", QVariantMap{{"k", "v"}}}}},
    };
    int count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(c.send());
        // Waits for the running total, 1 for the first case and 2 for the second, so last() is
        // this case's message. The assertions stop the test on a failure, as later totals would no
        // longer match their cases.
        ASSERT_TRUE(listener.waitForMessages(++count));
        EXPECT_EQ(listener.messages().last(), c.read);
    }

    EXPECT_TRUE(client.stopClient());
    EXPECT_EQ(client.sockStatus(), SockStatusStopped);
    EXPECT_EQ(delegate.events.last().operation, "disconnect");
    // The stop must reach the peer as a closed connection, not just change the client's own
    // status.
    EXPECT_TRUE(listener.waitClosed());
}
