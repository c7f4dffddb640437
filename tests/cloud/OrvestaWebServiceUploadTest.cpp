/*
 * Runs uploads of a diagnostics package against a test console and checks what arrived there, what
 * the completion was given and which error line was logged. A test writes a package under a scoped
 * root, hands its path and an UploadRecorder's completion to the service, then waits on the
 * recorder, because the result comes from another thread. Refused uploads work the other way
 * round: the call itself returns false and the completion must stay silent. The last test only
 * builds the request and inspects its headers.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <mutex>

#include "agent/shared/AgentSettings.h"
#include "cloud/OrvestaWebService.h"
#include "support/LogCapture.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::RecordedRequest;
using TestSupport::ScopedRoot;
using TestSupport::TestConsole;

namespace {

// Records the upload's completion, which runs on a worker thread.
struct UploadRecorder {
    // Guards the fields below against the thread that runs the completion. The tests read status,
    // error and onMainThread without locking, but only once wait() has returned true: by then
    // callCount() has taken this mutex after the completion let go of it, so the writes are
    // visible.
    std::mutex mutex;
    int calls = 0;
    // Sticky: a single call on the main thread leaves it true, whatever later calls do.
    bool onMainThread = false;
    // Starts at -1, which no test expects, so a status that was never stored cannot pass for a
    // real one.
    qint64 status = -1;
    std::optional<QString> error;

    // The closure keeps a plain pointer to this recorder, so the recorder must still exist when
    // the completion runs.
    OrvestaWebService::UploadCompletion completion() {
        return [this](qint64 s, const std::optional<QString>& e) {
            // The count rises before status and error are set, but one lock spans all the writes,
            // so callCount() cannot show the new count before the result is in place.
            std::lock_guard lock(mutex);
            ++calls;
            onMainThread = onMainThread || QThread::currentThread() == QCoreApplication::instance()->thread();
            status = s;
            error = e;
        };
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool wait() { return TestSupport::waitUntil([this] { return callCount() > 0; }, 15000); }
};

// A package file of the given bytes in the test's root.
QString packageFile(const ScopedRoot& root, const QByteArray& bytes, const QString& name = "diagnostic_info-20240101000000.zip") {
    const QString path = root.path() + "/Diagnostics/" + name;
    // EXPECT_TRUE, since a fatal ASSERT_TRUE returns without a value and does not compile in a
    // function that returns a QString.
    EXPECT_TRUE(TestSupport::writeFile(path, bytes));
    return path;
}

// The start of the logged line, spaces included. The tests append the expected detail and compare
// whole lines, so extra text after the detail fails too.
const QString kErrorLine = QStringLiteral("ERROR   Diagnostic file upload error: ");

}  // namespace

TEST(OrvestaWebServiceUpload, TheFileIsStreamedAsTheRawBody) {
    ScopedRoot root;
    TestConsole console({{"PUT /upload", QVariantList{TestConsole::answer(201)}}});
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    settings.setOrvestaURL(console.url("/"));
    // A token is set so that the missing Authorization header checked below means the service left
    // it out, not that it had none to send.
    settings.setAuthToken("auth-secret");
    OrvestaWebService service(settings);
    QByteArray bytes;
    // Byte i is i * 7 modulo 256. As 7 is odd, each run of 256 bytes holds every byte value once,
    // zero and line breaks included, so a body cut at a zero or converted as text would differ.
    for (int i = 0; i < 300000; ++i) bytes.append(char(i * 7));
    const QString path = packageFile(root, bytes);

    UploadRecorder outcome;
    ASSERT_TRUE(service.uploadDiagnosticDataFile(console.url("/upload?sig=abc"), path, outcome.completion()));
    ASSERT_TRUE(outcome.wait());
    // The console answered 201, yet the completion gets 200: success is reported as one fixed
    // status, not as the server's own code.
    EXPECT_EQ(outcome.status, 200);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.onMainThread);
    ASSERT_EQ(console.requests().size(), 1);
    const RecordedRequest request = console.requests().first();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, "/upload?sig=abc");
    EXPECT_EQ(request.body, bytes);
    EXPECT_EQ(request.header("Content-Length"), QString::number(bytes.size()));
    EXPECT_EQ(request.header("Content-Type"), "application/zip");
    EXPECT_EQ(request.header("Content-Disposition"),
              "form-data; name=\"DiagnosticsFile\"; filename=\"diagnostic_info-20240101000000.zip\"");
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_NE(request.header("User-Agent"), service.buildUserAgentString());
}

TEST(OrvestaWebServiceUpload, Answers) {
    ScopedRoot root;
    const QString path = packageFile(root, "PK\x03\x04 package");
    AgentSettings settings;
    OrvestaWebService service(settings);
    // The logged detail is the Code and the Message joined by " - ", whether Error is the root or
    // a child. The two encoded line break characters in "two&#13;&#10;lines" become one space
    // each, which keeps the log entry on one line. An answer that yields no such pair, or that
    // declares its own entities, logs no detail line but still completes with 500.
    const struct {
        const char* name;
        QVariantMap answer;
        qint64 status;
        const char* line;  // after "Diagnostic file upload error: ", or "" for none
    } cases[] = {
        {"201", TestConsole::answer(201, "created"), 200, ""},
        {"204", TestConsole::answer(204), 200, ""},
        {"403, Error as the root", TestConsole::answer(403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Request has expired</Message><RequestId>1</RequestId></Error>"),
         500, "AccessDenied - Request has expired"},
        {"403, Error as a child", TestConsole::answer(403, "<Response><Other/><Error><Code>SignatureDoesNotMatch</Code><Message>two&#13;&#10;lines</Message></Error></Response>"),
         500, "SignatureDoesNotMatch - two  lines"},
        {"500, HTML", TestConsole::answer(500, "<html><body><h1>Oops</h1></body></html>"), 500, ""},
        {"500, empty", TestConsole::answer(500), 500, ""},
        {"403, a document with its own entities",
         TestConsole::answer(403, "<!DOCTYPE Error [<!ENTITY x \"expanded\">]><Error><Code>&x;</Code><Message>m</Message></Error>"), 500, ""},
        {"302 elsewhere: not followed", TestConsole::answer(302, "", {{"Location", "/other"}}), 500, ""},
    };
    for (const auto& c : cases) {
        // The redirect target is served with a 200, so following the 302 would show up as status
        // 200 and a second request instead of 500 and one.
        TestConsole console({{"PUT /upload", QVariantList{c.answer}}, {"PUT /other", QVariantList{TestConsole::answer(200)}}});
        ASSERT_TRUE(console.ok());
        LogCapture log;
        UploadRecorder outcome;
        ASSERT_TRUE(service.uploadDiagnosticDataFile(console.url("/upload"), path, outcome.completion())) << c.name;
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.status, c.status) << c.name;
        // An HTTP failure leaves the error unset; it is filled only when no answer came, as the
        // next test shows.
        EXPECT_FALSE(outcome.error) << c.name;
        EXPECT_EQ(console.requests().size(), 1) << c.name;
        const QStringList lines = log.linesWith(kErrorLine);
        // An empty text means that no upload error line may be logged at all, not a line with an
        // empty detail.
        if (*c.line)
            EXPECT_EQ(lines, QStringList{kErrorLine + c.line}) << c.name;
        else
            EXPECT_TRUE(lines.isEmpty()) << c.name << ": " << lines.join('\n').toStdString();
    }
}

TEST(OrvestaWebServiceUpload, NoAnswerCompletesWithTheError) {
    ScopedRoot root;
    AgentSettings settings;
    OrvestaWebService service(settings);
    const QString file = packageFile(root, "bytes");
    // The delay must outlast the transfer timeout set below; otherwise this address would complete
    // with an answer and no error.
    TestConsole stalling({{"PUT /upload", QVariantList{QVariantMap{{"status", 200}, {"delay", 5}}}}});
    ASSERT_TRUE(stalling.ok());
    WebService::setTransferTimeoutForTesting(500);
    // Two ways to get no answer: a port where nothing listens, and a console that takes the
    // request but holds its reply back.
    for (const QString& url : {QStringLiteral("http://127.0.0.1:%1/upload").arg(TestSupport::closedLoopbackPort()),
                               stalling.url("/upload")}) {
        UploadRecorder outcome;
        ASSERT_TRUE(service.uploadDiagnosticDataFile(url, file, outcome.completion()));
        ASSERT_TRUE(outcome.wait()) << url.toStdString();
        // The status matches that of a server's failing answer, so only the error tells the two
        // apart.
        EXPECT_EQ(outcome.status, 500) << url.toStdString();
        ASSERT_TRUE(outcome.error) << url.toStdString();
        EXPECT_FALSE(outcome.error->isEmpty()) << url.toStdString();
        EXPECT_FALSE(outcome.onMainThread);
    }
    // The timeout is set through a static call and not on this service, so it would carry over
    // into later tests.
    WebService::setTransferTimeoutForTesting(0);
}

TEST(OrvestaWebServiceUpload, RefusedBeforeAnythingIsSent) {
    ScopedRoot root;
    TestConsole console({{"PUT /upload", QVariantList{TestConsole::answer(200)}}});
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    OrvestaWebService service(settings);
    const QString file = packageFile(root, "bytes");
    // A folder whose name ends in .zip: the path exists, but there is no file data to load from
    // it.
    QDir().mkpath(root.path() + "/folder.zip");
    const struct {
        const char* name;
        QString url;
        QString path;
        const char* line;
    } cases[] = {
        {"missing file", console.url("/upload"), root.path() + "/missing.zip", "Could not load file data for upload: "},
        {"a folder", console.url("/upload"), root.path() + "/folder.zip", "Could not load file data for upload: "},
        {"file: address", "file://" + root.path() + "/written.zip", file, "The upload address is not allowed: "},
        {"remote http", "http://upload.example/upload", file, "The upload address is not allowed: "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        UploadRecorder outcome;
        EXPECT_FALSE(service.uploadDiagnosticDataFile(c.url, c.path, outcome.completion())) << c.name;
        EXPECT_EQ(log.linesWith(QString("ERROR   OrvestaWebService: ") + c.line).size(), 1) << c.name;
        // Runs whatever was queued for the main thread, so that a completion posted late would
        // still be counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(outcome.callCount(), 0) << c.name;
    }
    // The cases share one console, so a single check after the loop covers them all. It is
    // expected to run out and costs the full 300 ms.
    EXPECT_FALSE(TestSupport::waitUntil([&] { return !console.requests().isEmpty(); }, 300));
    EXPECT_FALSE(QFile::exists(root.path() + "/written.zip"));
}

// The file name is the quoted "filename" parameter whatever it holds: a quote, a backslash or a
// line break can neither end the quoted text nor drop or split the header.
TEST(OrvestaWebServiceUpload, TheFileNameIsQuotedInTheContentDisposition) {
    AgentSettings settings;
    OrvestaWebService service(settings);
    // The expected values include the surrounding quotes. Quotes, backslashes and control
    // characters are percent-encoded, so a tab becomes %09, while semicolons, spaces and UTF-8
    // letters pass unchanged.
    const struct {
        QString name;
        QByteArray filename;
    } cases[] = {
        {"diagnostic_info-20240101000000.zip", "\"diagnostic_info-20240101000000.zip\""},
        {"a\"; name=\"other.zip", "\"a%22; name=%22other.zip\""},
        {"line\r\nX-Injected: yes.zip", "\"line%0D%0AX-Injected: yes.zip\""},
        {"back\\slash\t.zip", "\"back%5Cslash%09.zip\""},
        {QString::fromUtf8("d\xc3\xa9j\xc3\xa0.zip"), "\"d\xc3\xa9j\xc3\xa0.zip\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const std::optional<QNetworkRequest> request = service.buildDiagnosticsFileUploadRequest("https://upload.example/x", c.name);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->rawHeader("Content-Disposition"), "form-data; name=\"DiagnosticsFile\"; filename=" + c.filename);
        EXPECT_FALSE(request->hasRawHeader("X-Injected"));
    }
}
