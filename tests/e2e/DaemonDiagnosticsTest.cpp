// The built daemon running a console's diagnostics job: the package built from its own files,
// uploaded to the address the console gives, with none of the console's credentials in it, and
// the job's events posted back.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "support/TestSupport.h"
#include "support/ZipFixture.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;

const QByteArray kAuthToken = "auth-e2e-diag-7f3a";
const QByteArray kRefreshToken = "refresh-e2e-diag-91c2";
const QByteArray kAccountToken = "account-e2e-diag-55d0";

QVariantList answerWith(const QVariant& body) {
    return {TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)))};
}

// The permission bits of the file or folder; -1 when it is not there.
int modeOf(const QString& path) {
    struct stat status {};
    if (::lstat(path.toUtf8().constData(), &status) != 0) return -1;
    return int(status.st_mode & 07777);
}

// The index of the first results post whose body holds every text; -1 when none does.
int firstPostWith(const QList<TestSupport::RecordedRequest>& requests, const QList<QByteArray>& texts) {
    for (int i = 0; i < requests.size(); ++i) {
        if (requests[i].method != "POST" || requests[i].path != "/api/v1/machine/results") continue;
        bool all = true;
        for (const QByteArray& text : texts) all = all && requests[i].body.contains(text);
        if (all) return i;
    }
    return -1;
}

TEST(DaemonDiagnostics, AConsoleJobUploadsAPackageWithoutTheTokensAndReportsTheJob) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    // The upload address is a host of its own, as the console's storage is.
    TestConsole storage({{"PUT /upload", QVariantList{TestConsole::answer(201)}}});
    ASSERT_TRUE(storage.ok());
    const QVariantMap sync{
        {"jobs", QVariantList{QVariantMap{{"command", "command.service.diag"}, {"id", "job-diag-1"}}}}};
    DaemonHarness daemon({{"GET /api/v1/machine/sync", answerWith(sync)},
                          {"GET /api/v1/machine/diagnostics_url", answerWith(QVariantMap{{"url", storage.url("/upload")}})},
                          {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}});
    ASSERT_TRUE(daemon.console().ok());
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString::fromLatin1(kAuthToken));
        settings.setRefreshToken(QString::fromLatin1(kRefreshToken));
        settings.setAccountToken(QString::fromLatin1(kAccountToken));
        settings.setLogLevel(LogLevelInfo);
    });
    ASSERT_TRUE(daemon.start());

    ASSERT_TRUE(TestSupport::waitUntil([&] { return !storage.requests().isEmpty(); }, 60000))
        << daemon.lines().join('\n').toStdString();
    const TestSupport::RecordedRequest upload = storage.requests().constFirst();
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.header("Content-Type"), "application/zip");
    EXPECT_FALSE(upload.header("Authorization"));
    // The address was asked of the console with the daemon's own credentials.
    bool askedWithToken = false;
    for (const TestSupport::RecordedRequest& request : daemon.console().requests())
        if (request.path == "/api/v1/machine/diagnostics_url")
            askedWithToken = request.header("Authorization") == "Bearer " + QString::fromLatin1(kAuthToken);
    EXPECT_TRUE(askedWithToken);

    // The uploaded zip holds the settings as text, and no token in any entry nor in its bytes.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString copy = scratch.filePath("uploaded.zip");
    ASSERT_TRUE(TestSupport::writeFile(copy, upload.body));
    const std::optional<QList<TestSupport::ReadZipEntry>> entries = TestSupport::readZip(copy);
    ASSERT_TRUE(entries) << "the upload is no zip";
    QStringList names;
    for (const TestSupport::ReadZipEntry& entry : *entries) {
        names << entry.name;
        for (const QByteArray& token : {kAuthToken, kRefreshToken, kAccountToken})
            EXPECT_FALSE(entry.data.contains(token)) << entry.name.toStdString() << " holds " << token.toStdString();
    }
    EXPECT_TRUE(names.contains("settings.dat.txt")) << names.join(' ').toStdString();
    for (const QByteArray& token : {kAuthToken, kRefreshToken, kAccountToken}) EXPECT_FALSE(upload.body.contains(token));

    // The job is announced, then reported done, with its id.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return firstPostWith(daemon.console().requests(), {"event.command.success", "job-diag-1"}) >= 0; }, 30000))
        << daemon.lines().join('\n').toStdString();
    const QList<TestSupport::RecordedRequest> requests = daemon.console().requests();
    const int received = firstPostWith(requests, {"event.command.received", "job-diag-1"});
    EXPECT_GE(received, 0);
    EXPECT_LT(received, firstPostWith(requests, {"event.command.success", "job-diag-1"}));
    EXPECT_EQ(firstPostWith(requests, {"event.command.failure"}), -1);

    // The package stays, private to root, in a private folder.
    const QString folder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentDiagnostics);
    const QStringList packages = QDir(folder).entryList({"diagnostic_info-*.zip"}, QDir::Files);
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(folder + "/" + packages.first()), 0600);
    EXPECT_EQ(TestSupport::readFile(folder + "/" + packages.first()), upload.body);
    EXPECT_TRUE(daemon.isRunning());
}

}  // namespace
