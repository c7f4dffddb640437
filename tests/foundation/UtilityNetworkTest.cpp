#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include "foundation/Utility.h"
#include "support/TestSupport.h"

namespace {

// The python3 peer of tests/peers/status_http_peer.py, on loopback, for one test.
class HttpPeer {
public:
    HttpPeer() {
        process_.start("python3", {TestSupport::sourceDir() + "/tests/peers/status_http_peer.py"});
        if (process_.waitForReadyRead(10000)) {
            const QByteArray line = process_.readLine().trimmed();
            if (line.startsWith("port ")) port_ = line.mid(5).toInt();
        }
    }
    ~HttpPeer() {
        process_.kill();
        process_.waitForFinished();
    }
    bool ok() const { return port_ > 0; }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    // The requests it has got so far ("GET /ok").
    QStringList requests() {
        process_.waitForReadyRead(200);
        received_ += QString::fromUtf8(process_.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        return received_;
    }

private:
    QProcess process_;
    int port_ = 0;
    QStringList received_;
};

// A loopback port that nothing listens on.
int closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

template <typename Function>
void onWorkerThread(const Function& function) {
    QThread* thread = QThread::create(function);
    thread->start();
    thread->wait();
    delete thread;
}

}  // namespace

TEST(Utility, NetworkChecksOnAWorkerThread) {
    HttpPeer peer;
    ASSERT_TRUE(peer.ok());
    const QString closed = QStringLiteral("http://127.0.0.1:%1/ok").arg(closedPort());
    const struct {
        const char* name;
        QString url;
        int timeoutMs;
        bool answered;
        bool hasText;
        QString text;
    } cases[] = {
        {"200", peer.url("/ok"), 10000, true, true, "hello"},
        {"500 is an answer too", peer.url("/error"), 10000, true, true, "boom"},
        {"404 with an empty body", peer.url("/none"), 10000, true, false, ""},
        {"closed port", closed, 10000, false, false, "untouched"},
        {"answer slower than the time-out", peer.url("/slow"), 300, false, false, "untouched"},
        {"not http", "file:///etc/hostname", 10000, false, false, "untouched"},
    };
    for (const auto& c : cases) {
        bool answered = false, hasText = false;
        QString text = "untouched";
        qint64 elapsed = 0;
        onWorkerThread([&] {
            QElapsedTimer timer;
            timer.start();
            answered = Utility::canConnectToURL(c.url, c.timeoutMs);
            hasText = Utility::getURLPageContent(c.url, &text, c.timeoutMs);
            elapsed = timer.elapsed();
        });
        EXPECT_EQ(answered, c.answered) << c.name;
        EXPECT_EQ(hasText, c.hasText) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_LT(elapsed, 2500) << c.name;
    }
    bool withoutPlace = false;
    onWorkerThread([&] { withoutPlace = Utility::getURLPageContent(peer.url("/ok"), nullptr); });
    EXPECT_TRUE(withoutPlace);
    EXPECT_EQ(peer.requests().count("GET /ok"), 3);
}

TEST(Utility, NetworkChecksAnswerAtOnceOnTheMainThread) {
    HttpPeer peer;
    ASSERT_TRUE(peer.ok());
    QString text = "untouched";
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(Utility::canConnectToURL(peer.url("/ok")));
    EXPECT_FALSE(Utility::getURLPageContent(peer.url("/ok"), &text));
    EXPECT_FALSE(Utility::hasNetworkConnection());
    EXPECT_FALSE(Utility::isNetworkAvailable());
    EXPECT_LT(timer.elapsed(), 100);
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(peer.requests().isEmpty()) << "no request is sent";
}
