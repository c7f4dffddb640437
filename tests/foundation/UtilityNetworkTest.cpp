/*
 * Runs the URL and connectivity checks of Utility against a local test console. On a worker thread
 * the checks may wait, so each kind of answer, refusal and time-out is compared with its expected
 * result and duration. On the main thread they must give up at once and return false, which the
 * console confirms by having seen no request.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "foundation/Utility.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

using TestSupport::TestConsole;

namespace {

// The test console with the pages of these tests: "/ok" 200 "hello", "/error" 500 "boom",
// "/slow" 200 "late" after 3 s; any other path 404 with an empty body.
TestConsole pagesConsole() {
    return TestConsole({
        {"GET /ok", QVariantList{TestConsole::answer(200, "hello")}},
        {"GET /error", QVariantList{TestConsole::answer(500, "boom")}},
        {"GET /slow", QVariantList{QVariantMap{{"status", 200}, {"body", "late"}, {"delay", 3}}}},
    });
}

}  // namespace

TEST(Utility, NetworkChecksOnAWorkerThread) {
    TestConsole peer = pagesConsole();
    ASSERT_TRUE(peer.ok());
    const QString closed = QStringLiteral("http://127.0.0.1:%1/ok").arg(TestSupport::closedLoopbackPort());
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
        // This start value tells two failures apart: without an answer the text stays as it was,
        // while the 404 page overwrites it with "" although the call also returns false.
        QString text = "untouched";
        qint64 elapsed = 0;
        TestSupport::onWorkerThread([&] {
            QElapsedTimer timer;
            timer.start();
            answered = Utility::canConnectToURL(c.url, c.timeoutMs);
            hasText = Utility::getURLPageContent(c.url, &text, c.timeoutMs);
            elapsed = timer.elapsed();
        });
        EXPECT_EQ(answered, c.answered) << c.name;
        EXPECT_EQ(hasText, c.hasText) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        // For the slow page two calls at 300 ms take about 600 ms, whereas waiting for its answer
        // would take 3 s, so the bound catches a time-out that is ignored.
        EXPECT_LT(elapsed, 2500) << c.name;
    }
    bool withoutPlace = false;
    // The place for the text is optional: with a null pointer the result still tells whether the
    // page had text.
    TestSupport::onWorkerThread([&] { withoutPlace = Utility::getURLPageContent(peer.url("/ok"), nullptr); });
    EXPECT_TRUE(withoutPlace);
    // Two requests come from the "200" row, one per check, and the third from the call without a
    // place.
    EXPECT_EQ(peer.countOf("GET", "/ok"), 3);
}

TEST(Utility, NetworkChecksAnswerAtOnceOnTheMainThread) {
    TestConsole peer = pagesConsole();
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
