/*
 * Runs the diagnostics command end to end against a local console and checks what comes out:
 * delegate reports, agent events, log lines, HTTP requests and the zip left on disk. A run goes
 * from exec() through packaging to asking the console for an upload address and then to a PUT at
 * that address, and each test stops the chain at a different point. The Harness must outlive the
 * commands it makes, because they get plain pointers to its delegate and agent interface. exec()
 * returns before the work is done, so the tests wait for the result report before they look at
 * anything else.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <mutex>
#include <sys/stat.h>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandContext.h"
#include "agent/shared/CommandQueue.h"
#include "agent/DiagnosticCmd.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "foundation/DataAESCrypt.h"
#include "foundation/FileEncryption.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "foundation/ManualClock.h"
#include "foundation/PathCodec.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/SystemLogger.h"
#include "support/LogCapture.h"
#include "support/RecordingAgentInterface.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"
#include "support/ZipFixture.h"

using TestSupport::LogCapture;
using TestSupport::RecordingAgentInterface;
using TestSupport::ScopedRoot;
using TestSupport::TestConsole;
using TestSupport::writeFile;

namespace {

const QString kURLPath = "/api/v1/machine/diagnostics_url";
// The fixed time behind the package names: 2024-05-06 07:08:09 UTC gives
// diagnostic_info-20240506070809.zip.
const QDateTime kNow(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);

// Records each report: which, its values, and whether it came on the main thread.
class RecordingDelegate : public DiagnosticCmdDelegate {
public:
    // One delegate call. A "started" report carries no outcome, so its success stays false and its
    // filePath empty; only "result" reports give those two a meaning.
    struct Report {
        QString operation;
        bool success = false;
        std::optional<QString> username, filePath;
        bool onMainThread = false;
    };

    void diagnosticCmdStarted(const std::optional<QString>& username) override {
        record({"started", false, username, std::nullopt, onMain()});
    }
    void diagnosticCmdResult(bool success, const std::optional<QString>& username,
                             const std::optional<QString>& filePath) override {
        record({"result", success, username, filePath, onMain()});
    }

    // Returns a copy made under the lock, so a caller can loop over it while further reports are
    // being appended.
    QList<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Turns the event loop until that many results have come.
    bool waitForResults(int count, int timeoutMs = 30000) const {
        // The command reports on the main thread, which is the thread waiting here, so a plain
        // blocking wait would keep the awaited report from arriving. Only "result" entries count;
        // "started" ones do not bring the wait to an end.
        return TestSupport::waitUntil(
            [&] {
                int results = 0;
                for (const Report& report : reports()) results += report.operation == "result";
                return results >= count;
            },
            timeoutMs);
    }

private:
    // Has to be evaluated inside the delegate call itself, since it compares the calling thread
    // with the one the application object lives in.
    static bool onMain() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }
    void record(const Report& report) {
        std::lock_guard lock(mutex_);
        reports_.append(report);
    }

    // Guards reports_, and is mutable so that the const reports() can lock it. The lock is there
    // because the delegate does not rely on the main-thread rule that the tests are checking.
    mutable std::mutex mutex_;
    QList<Report> reports_;
};

QString diagnosticsFolder() { return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentDiagnostics); }
QString installFolder() { return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent); }

// The timestamp in the names has a fixed width, so sorting by name also sorts by time. The pattern
// accepts any text after the dash, not just digits.
QStringList packages() {
    return QDir(diagnosticsFolder()).entryList({"diagnostic_info-*.zip"}, QDir::Files, QDir::Name);
}

// Permission bits only, without the file type. lstat looks at a link itself rather than at its
// target. A failed call gives 0, which no expected mode here equals, so a missing file fails the
// check.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(PathCodec::encode(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One run's world: a temporary root with a daemon log to package, the test console, a client
// reading its own settings, the recording interface and delegate.
struct Harness {
    // The settings point at the test console, so its address must be known first. The log file
    // gives each run something to package; a test that wants an empty run has to remove it again.
    explicit Harness(const QVariantMap& script) : console(script) {
        settings.setOrvestaURL(console.url(""));
        settings.setAuthToken("auth-token");
        writeFile(installFolder() + "/Logs/agent.log", "a log line\n");
    }

    // Each call makes a new command on the shared service and clock. The agent interface and
    // delegate are handed over as raw pointers into this harness, so it must still exist when the
    // last report comes.
    std::shared_ptr<DiagnosticCmd> command(const std::optional<QString>& username = std::nullopt) {
        auto made = DiagnosticCmd::create(service, clock);
        made->setOrvestaAgentInterface(&agent);
        made->setDelegate(&delegate);
        made->setUsername(username);
        return made;
    }

    // Made first, so that the log's own files lie outside this root and its packages.
    SystemLogger& logger = SystemLogger::instance();
    // Members are built in this order and destroyed in reverse, so the temporary root is in place
    // before the members below it and goes away after them.
    ScopedRoot root;
    LogCapture log;
    TestConsole console;
    AgentSettings settings;
    // Built from settings, which must therefore stay declared above it.
    OrvestaWebService service{settings};
    // Shared by all commands of one harness and not moved by the tests here, so two commands see
    // the same second and compete for the same package name.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    RecordingAgentInterface agent;
    RecordingDelegate delegate;
};

// A console script with a single answer for the upload-address request. The body may stay empty
// for statuses where only the code matters.
QVariantMap answering(int status, const QString& body = {}) {
    return {{"GET " + kURLPath, QVariantList{TestConsole::answer(status, body)}}};
}

}  // namespace

// The console is ready to give an address, yet no request may reach it: packaging comes first, and
// its failure ends the run with a result and a failure event.
TEST(DiagnosticCmd, NothingToPackageFailsWithAnEvent) {
    Harness harness(answering(200, R"({"url": "http://127.0.0.1:1/upload"})"));
    // Takes away the only file the harness wrote, which leaves the packager without entries.
    QDir(installFolder() + "/Logs").removeRecursively();
    const auto context = std::make_shared<CommandContext>();
    // The returned pointer is a temporary that dies at the end of this statement, so the command
    // has to keep itself alive until it has reported.
    ASSERT_TRUE(harness.command("alice")->exec(context));
    ASSERT_TRUE(harness.delegate.waitForResults(1));
    // Waited for separately from the result, so the test does not depend on which of the two comes
    // first.
    ASSERT_TRUE(harness.agent.waitForCalls("orvestaEvent", 1));

    const auto reports = harness.delegate.reports();
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0].operation, "started");
    EXPECT_EQ(reports[0].username, "alice");
    EXPECT_EQ(reports[1].operation, "result");
    EXPECT_FALSE(reports[1].success);
    EXPECT_EQ(reports[1].username, "alice");
    EXPECT_EQ(reports[1].filePath, std::nullopt);
    for (const auto& report : reports) EXPECT_TRUE(report.onMainThread) << report.operation.toStdString();
    const auto events = harness.agent.callsOf("orvestaEvent");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].arguments, QVariantList({"event.command.failure"}));
    // The event must carry the very context given to exec(), compared here as the same shared
    // object.
    EXPECT_EQ(events[0].context, context);
    EXPECT_EQ(harness.log.linesWith("ERROR   DiagnosticCmd: Could not package the files to post diagnostics.").size(), 1);
    EXPECT_EQ(harness.log.linesWith("INFO    DiagnosticCmd: Executing diagnostics...").size(), 1);
    EXPECT_EQ(harness.console.requests().size(), 0);
    EXPECT_EQ(packages(), QStringList());
}

// When no address can be had, the run ends with a failed result that names no file and with no
// agent event. This differs from a run that got a 200 answer, where both are present even if the
// upload fails.
TEST(DiagnosticCmd, RefusedUploadAddressFailsWithoutAnEvent) {
    const struct {
        const char* what;
        QVariantMap script;
        bool consoleDown;
        qint64 status;
    } cases[] = {
        {"401", answering(401, R"({"error": "unauthorized"})"), false, 401},
        {"503", answering(503), false, 503},
        {"no console", {}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness harness(c.script);
        // Nothing listens on this port, so the connection fails before any HTTP status exists and
        // the log line shows 0.
        if (c.consoleDown) harness.settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()));
        // Watches the command without owning it, so the test can see when the last owner lets go.
        std::weak_ptr<DiagnosticCmd> held;
        {
            // The inner scope drops the test's own pointer right after exec(). From then on only
            // the running command can keep itself alive.
            const auto command = harness.command();
            held = command;
            ASSERT_TRUE(command->exec(std::make_shared<CommandContext>()));
        }
        ASSERT_TRUE(harness.delegate.waitForResults(1));
        // Nothing holds the command once its last report is done.
        EXPECT_TRUE(TestSupport::waitUntil([&] { return held.expired(); }));

        const auto reports = harness.delegate.reports();
        ASSERT_EQ(reports.size(), 2);
        EXPECT_EQ(reports[1].operation, "result");
        EXPECT_FALSE(reports[1].success);
        EXPECT_EQ(reports[1].username, std::nullopt);
        EXPECT_EQ(reports[1].filePath, std::nullopt);
        // Checked after the command has expired, so the zero is not just the result of looking too
        // early.
        EXPECT_EQ(harness.agent.callsOf("orvestaEvent").size(), 0);
        // The status is part of the text: 401 and 503 come from the console, 0 stands for no
        // answer at all.
        EXPECT_EQ(harness.log.linesWith(QString("ERROR   DiagnosticCmd: Could not get the diagnostics upload URL from Orvesta: %1")
                                            .arg(c.status))
                      .size(),
                  1);
        // With the console down the settings point elsewhere, so this harness's console has no
        // request to inspect.
        if (!c.consoleDown) {
            ASSERT_EQ(harness.console.requests().size(), 1);
            EXPECT_EQ(harness.console.requests()[0].path, kURLPath);
            EXPECT_EQ(harness.console.requests()[0].header("Authorization"), "Bearer auth-token");
        }
        // The package stays, whatever the outcome.
        EXPECT_EQ(packages(), QStringList({"diagnostic_info-20240506070809.zip"}));
    }
}

// The address request succeeds with 200 in each case; what varies is the address inside the answer
// and how the storage host behaves. The result names the package in each case, and an event
// follows, success or failure.
TEST(DiagnosticCmd, UploadsThePackageToTheAddressTheConsoleGives) {
    // The upload address is a host of its own, as the console's storage is.
    TestConsole storage({{"PUT /upload", QVariantList{TestConsole::answer(201)}},
                         {"PUT /failing", QVariantList{TestConsole::answer(500, "<html>busy</html>")}}});
    ASSERT_TRUE(storage.ok());
    const QString closed = QStringLiteral("http://127.0.0.1:%1/upload").arg(TestSupport::closedLoopbackPort());
    // puts separates the two kinds of failure: the 500 case reaches storage once, while a closed
    // port or a refused address leaves it at 0. Refused are a missing url, a url that is a number,
    // and plain http to a remote host; plain http to the loopback address is accepted.
    const struct {
        const char* what;
        QString answer;  // of the upload-address request
        bool success;
        int puts;          // requests the storage host receives
        const char* line;  // a line the run writes
    } cases[] = {
        {"201", QString(R"({"url": "%1"})").arg(storage.url("/upload")), true, 1, "INFO    DiagnosticCmd: uploadDiagnostics success!"},
        {"500", QString(R"({"url": "%1"})").arg(storage.url("/failing")), false, 1, "ERROR   DiagnosticCmd: uploadDiagnostics failed: "},
        {"closed port", QString(R"({"url": "%1"})").arg(closed), false, 0, "ERROR   DiagnosticCmd: uploadDiagnostics failed: "},
        {"no url", R"({"address": "elsewhere"})", false, 0, "ERROR   OrvestaWebService: The upload address is not allowed: "},
        {"a url that is not a text", R"({"url": 7})", false, 0, "ERROR   OrvestaWebService: The upload address is not allowed: "},
        {"remote http", R"({"url": "http://upload.example/upload"})", false, 0, "ERROR   OrvestaWebService: The upload address is not allowed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The storage host is shared by all cases and keeps its request list, so each case
        // remembers where its own part begins.
        const int before = int(storage.requests().size());
        // A new harness brings a new temporary root, which is why exactly one package is expected
        // in each case.
        Harness harness(answering(200, c.answer));
        const auto context = std::make_shared<CommandContext>();
        ASSERT_TRUE(harness.command("alice")->exec(context));
        ASSERT_TRUE(harness.delegate.waitForResults(1));
        ASSERT_TRUE(harness.agent.waitForCalls("orvestaEvent", 1));

        ASSERT_EQ(packages().size(), 1);
        const QString package = diagnosticsFolder() + "/" + packages().first();
        const auto reports = harness.delegate.reports();
        ASSERT_EQ(reports.size(), 2);
        EXPECT_EQ(reports[0].operation, "started");
        EXPECT_EQ(reports[1].operation, "result");
        EXPECT_EQ(reports[1].success, c.success);
        EXPECT_EQ(reports[1].username, "alice");
        // The upload began: the package's full path, which stays whatever the outcome.
        EXPECT_EQ(reports[1].filePath, package);
        EXPECT_TRUE(QFileInfo(package).isFile());
        for (const auto& report : reports) EXPECT_TRUE(report.onMainThread) << report.operation.toStdString();
        const auto events = harness.agent.callsOf("orvestaEvent");
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events[0].arguments, QVariantList({c.success ? "event.command.success" : "event.command.failure"}));
        EXPECT_EQ(events[0].context, context);
        EXPECT_EQ(harness.log.linesWith(c.line).size(), 1) << harness.log.lines().join('\n').toStdString();

        // Only the requests since this case began. For the second case before is 1, so the first
        // case's PUT is skipped.
        const auto received = storage.requests().mid(before);
        ASSERT_EQ(received.size(), c.puts);
        if (c.puts == 1) {
            // The package as it lies on the disk, with none of the console's credentials.
            EXPECT_EQ(received[0].method, "PUT");
            EXPECT_EQ(received[0].body, TestSupport::readFile(package));
            EXPECT_EQ(received[0].header("Content-Type"), "application/zip");
            EXPECT_FALSE(received[0].header("Authorization"));
        }
    }
}

// A command object is good for one exec(), but separate objects may run at the same time. The 401
// answer ends both runs early, without an upload.
TEST(DiagnosticCmd, RunsOnceAndRunsSideBySide) {
    Harness harness(answering(401));
    const auto first = harness.command();
    ASSERT_TRUE(first->exec(std::make_shared<CommandContext>()));
    EXPECT_TRUE(first->busy());
    // The refused call must leave no trace: further down there are two "started" reports, two log
    // lines and two requests for three exec() calls.
    EXPECT_FALSE(first->exec(std::make_shared<CommandContext>()));
    const auto second = harness.command("bob");
    ASSERT_TRUE(second->exec(std::make_shared<CommandContext>()));
    // Both runs must be over before counting, as they finish in no fixed order.
    ASSERT_TRUE(harness.delegate.waitForResults(2));

    int started = 0;
    // Each comparison adds 1 or 0, so this counts the "started" reports.
    for (const auto& report : harness.delegate.reports()) started += report.operation == "started";
    EXPECT_EQ(started, 2);
    EXPECT_EQ(harness.log.linesWith("DiagnosticCmd: Executing diagnostics...").size(), 2);
    EXPECT_EQ(harness.console.countOf("GET", kURLPath), 2);
    // Both built in the same second: the second took the next one.
    EXPECT_EQ(packages(), QStringList({"diagnostic_info-20240506070809.zip", "diagnostic_info-20240506070810.zip"}));
}

// Old packages are trimmed even though this run ends in a 401, so the trimming does not hang on a
// successful upload.
TEST(DiagnosticCmd, KeepsTheFiveNewestPackagesInAPrivateFolder) {
    Harness harness(answering(401));
    const QString folder = diagnosticsFolder();
    // Names end in 00 to 06. With the new package there are eight, so the three oldest, 00, 01 and
    // 02, must go and 03 to 06 stay beside the new one.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(writeFile(folder + QString("/diagnostic_info-2023010100000%1.zip").arg(i), "old"));
    // Neither name has a timestamp, so these files must neither be deleted nor counted among the
    // five. The second one shows that the common prefix alone is not enough.
    for (const char* other : {"notes.zip", "diagnostic_info-latest.zip"}) ASSERT_TRUE(writeFile(folder + "/" + other, "kept"));
    // Starts the folder off readable by others, so that the 0700 expected below can only come from
    // the run itself.
    ASSERT_EQ(::chmod(PathCodec::encode(folder).constData(), 0755), 0);

    ASSERT_TRUE(harness.command()->exec(std::make_shared<CommandContext>()));
    ASSERT_TRUE(harness.delegate.waitForResults(1));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              QStringList({"diagnostic_info-20230101000003.zip", "diagnostic_info-20230101000004.zip",
                           "diagnostic_info-20230101000005.zip", "diagnostic_info-20230101000006.zip",
                           "diagnostic_info-20240506070809.zip", "diagnostic_info-latest.zip", "notes.zip"}));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/diagnostic_info-20240506070809.zip"), 0600u);
}

// Checks which files the command picks from the whole temporary root, under which names they are
// packed, and that credentials are masked on the way.
TEST(DiagnosticCmd, PackagesTheDaemonsFiles) {
    Harness harness(answering(401));
    const QString install = installFolder();
    const QString key = RC4Encrypt::mainKey().value_or(QString());
    // Builds a state file as the agent stores it: a keyed archive, then AES with the main key. A
    // failed encryption gives empty bytes, which would show up later as a missing or wrong entry.
    const auto stateFile = [&](const QVariant& root) {
        return DataAESCrypt::AES256EncryptWithKey(KeyedArchive::archivedData(root), key).value_or(QByteArray());
    };
    const QString userAgentLogs = "/Library/Application Support/Quelvane/Quelvane User Agent/Logs/";
    const QString sibling = "/Library/Application Support/Quelvane/ZOKT/";
    // Wanted files and near misses side by side. other.dat is not packed though it lies in the
    // same Data folder, KelvoraDaemon3.crash lacks the underscore of the expected prefix, and
    // Other_4.crash belongs to another program.
    const struct {
        QString path;
        QByteArray bytes;
    } files[] = {
        {install + "/Data/settings.dat", stateFile(QVariantMap{{"accountToken", "secret"}, {"channel", "release"}})},
        {install + "/Data/exclusions.dat", stateFile(QVariantList{"/tmp/x"})},
        {install + "/Data/settings.txt", "token=secret\n"},
        {install + "/Data/quarantine.list.txt", "quarantined"},
        {install + "/Data/other.dat", "not in the list"},
        {FolderPaths::systemPath("/var/log/com.quelvane.Kelvora.log"), "daemon"},
        {FolderPaths::systemPath("/var/log/system.log"), "system"},
        {FolderPaths::getSystemFolderPath(SystemFolderTypeUserAgentLogs) + "/caller.log", "caller"},
        {FolderPaths::systemPath("/home/alice" + userAgentLogs + "alice.log"), "alice"},
        {FolderPaths::systemPath(sibling + "Logs/sibling.log"), "sibling log"},
        {FolderPaths::systemPath(sibling + "Settings/sibling.conf"), "sibling settings"},
        {FolderPaths::systemPath("/Library/Logs/DiagnosticReports/KelvoraDaemon_1.crash"), "crash"},
        {FolderPaths::systemPath("/Library/Logs/DiagnosticReports/KelvoraDaemon_2.diag"), "diag"},
        {FolderPaths::systemPath("/Library/Logs/DiagnosticReports/KelvoraDaemon3.crash"), "not ours"},
        {FolderPaths::systemPath("/Library/Logs/DiagnosticReports/Other_4.crash"), "not ours"},
    };
    for (const auto& file : files) ASSERT_TRUE(writeFile(file.path, file.bytes)) << file.path.toStdString();
    // The queues, kept in the database, go in as their files.
    const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
    // The record's values are arbitrary; only its guid is compared again after the round trip
    // through the package.
    record->setResultType(7);
    record->setEventName(QString("event.command.success"));
    WebServiceStore(install + "/Data/queuedRequests.dat").add(record);
    // The pending command below is added through the queue itself, so queuedCommands.dat in the
    // package has to be produced from stored data rather than copied from a file written here.
    CommandQueue commands;
    ASSERT_TRUE(commands.addCommand(QString("command.threat.scan"), nullptr, QString("{}"), CommandStatePending));

    ASSERT_TRUE(harness.command()->exec(std::make_shared<CommandContext>()));
    ASSERT_TRUE(harness.delegate.waitForResults(1));
    ASSERT_EQ(packages().size(), 1);
    const auto entries = TestSupport::readZip(diagnosticsFolder() + "/" + packages().first());
    ASSERT_TRUE(entries);
    QMap<QString, QByteArray> contents;
    // Moving the entries into a map sorts them by name with capitals first, which is the order of
    // the expected list.
    for (const auto& entry : *entries) contents.insert(entry.name, entry.data);
    EXPECT_EQ(contents.keys(), QStringList({"KelvoraDaemon_1.crash", "KelvoraDaemon_2.diag", "agent.log", "alice.log",
                                            "caller.log", "com.quelvane.Kelvora.log", "exclusions.dat.txt",
                                            "quarantine.list.txt", "queuedCommands.dat", "queuedRequests.dat", "settings.dat.txt", "settings.txt",
                                            "sibling.conf", "sibling.log", "system.log"}));
    // A dictionary without dates becomes compact JSON. The token's value is replaced, while the
    // harmless channel value stays readable.
    EXPECT_EQ(contents.value("settings.dat.txt"), R"({"accountToken":"xxxxxx","channel":"release"})");
    EXPECT_EQ(contents.value("settings.txt"), "token=xxxxxx\n");
    // A list comes out as indented JSON with a final newline, unlike the dictionary above.
    EXPECT_EQ(contents.value("exclusions.dat.txt"), "[\n    \"/tmp/x\"\n]\n");
    // The unarchiver takes only the classes it is given, so RequestEntry has to be added to the
    // plain value classes.
    const std::optional<QVariant> requests = KeyedArchive::unarchivedObject(
        contents.value("queuedRequests.dat"), KeyedArchive::valueClasses() + QSet<QString>{"RequestEntry"});
    ASSERT_TRUE(requests);
    ASSERT_EQ(requests->toList().size(), 1);
    EXPECT_EQ(requests->toList().first().value<KeyedRecord>().fields.value("guid"), QVariant(*record->guid()));
    // This queue file is encrypted and must be decrypted before it can be unarchived;
    // queuedRequests.dat above is read directly.
    const std::optional<QByteArray> queued = FileEncryption::decryptData(contents.value("queuedCommands.dat"));
    ASSERT_TRUE(queued);
    const std::optional<QVariant> commandList = KeyedArchive::unarchivedObject(*queued, KeyedArchive::valueClasses());
    ASSERT_TRUE(commandList);
    // value(0) gives an invalid variant for an empty list, so a lost command fails the comparison
    // instead of reading past the end.
    EXPECT_EQ(commandList->toList().value(0).toMap().value("command"), QVariant("command.threat.scan"));
}
