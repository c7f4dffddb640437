// The daemon's updater against the test update service: the notices of a check, and the install
// of downloaded archives made from the build's signed fixture program.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <sys/stat.h>

#include "foundation/FileSystemCalls.h"
#include "plugins/AgentUpdater.h"
#include "plugins/DownloadManager.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TestUpdateService.h"
#include "support/UpdateFixture.h"
#include "support/ZipFixture.h"

namespace {

using namespace TestSupport;

const QString kToken = "abcdefghij0123456789";
const QByteArray kOldDaemon = "the installed daemon";

mode_t modeOf(const QString& path) {
    const std::optional<struct stat> status = FileSystemCalls::itemStatus(path);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    // A missing file gives 0, which cannot be mistaken for the 0755 the tests expect.
    return status ? status->st_mode & 07777 : 0;
}


// One updater over its own client, downloader and update service, under a root of its own, with
// an installed daemon to replace.
struct Bench {
    // Without an endpoint the client talks to the bench's own service. A given endpoint sends it
    // elsewhere, though the service is started all the same.
    explicit Bench(std::optional<QString> endpoint = std::nullopt)
        : client({endpoint.value_or(service.url("")), kToken}) {
        EXPECT_TRUE(service.ok());
        EXPECT_TRUE(DownloadManager::prepareUpdatesFolder());
        EXPECT_TRUE(writeFile(destination, kOldDaemon));
        ::chmod(destination.toUtf8().constData(), 0755);
        // Directs an install at the file under the temporary root, so that the running test
        // program is not what gets replaced.
        updater.setDestinationPathForTesting(destination);
        recorder.expectedType = PackageTypeAgentDaemon;
    }

    // The service offers version 9.0.0 of the archive in the served folder; the manifest's MD5 and
    // size are the archive's unless given.
    void offer(const QString& archive, const std::optional<QString>& md5 = {}, const std::optional<qint64>& size = {},
               const QVariantMap& download = {}) {
        // Version 9.0.0 is above the 1.0.0 that check() reports as installed, so such an offer
        // counts as newer.
        ASSERT_TRUE(offerArchive(service, files.path(), archive, "9.0.0", md5, size, download));
    }
    // Scripts only the answer to the manifest request; no archive is put up for download.
    void script(const QVariantList& manifestAnswers) { ASSERT_TRUE(service.setScript({{kManifestRequest, manifestAnswers}})); }
    bool check() {
        // The return value says only that the call was accepted. The outcome arrives as notices,
        // and the wait ends at a closing one, which may be "downloaded" as well as "complete".
        EXPECT_TRUE(updater.checkForUpdate("1.0.0", "1.0.0", true, &recorder));
        return recorder.waitForEnd();
    }

    // The order of the members matters: the service needs the served folder, the client needs the
    // service's address, and the updater refers to the client and the downloader. They are
    // destroyed in reverse, so the updater goes before the things it refers to.
    ScopedRoot root;
    QTemporaryDir files;
    TestUpdateService service{files.path()};
    OrvestaPalomirWebService client;
    DownloadManager downloads;
    AgentUpdater updater{client, downloads};
    NoticeRecorder recorder;
    const QString destination = root.under("/opt/kelvora/KelvoraDaemon");
};


// The build's signed fixture program under a name, signed anew when it is not "KelvoraDaemon".
void putDaemon(const QString& build, const QString& name) {
    ASSERT_TRUE(QDir().mkpath(build));
    // The ready-made signature is copied along with the program, as a file of the same name with
    // ".sig" added.
    if (name == "KelvoraDaemon") {
        ASSERT_TRUE(QFile::copy(signedDaemonFixture(), build + "/" + name));
        ASSERT_TRUE(QFile::copy(signedDaemonFixture() + ".sig", build + "/" + name + ".sig"));
        return;
    }
    ASSERT_TRUE(QFile::copy(fixtureProgram(), build + "/" + name));
    ASSERT_TRUE(signWithTestKey(build + "/" + name));
}

}  // namespace

TEST(AgentUpdater, EachKindOfAnswerGivesItsNoticesInOrder) {
    // The archive is built once and offered by each case that has a download; each case gets a new
    // Bench, so no state carries over.
    UpdateArchiveTree tree;
    putDaemon(tree.build(), "KelvoraDaemon");
    const QString archive = tree.zip();
    // A case with a download offers the real archive and leaves the manifest empty; the others
    // script the manifest alone. The flooding case would send 256 << 20, that is 268435456 bytes,
    // if it were not stopped.
    const struct {
        const char* name;
        bool noServer;
        QVariantList manifest;
        QVariantMap download;
        QStringList notices;
        bool updating;
        std::optional<qint64> offeredSize = std::nullopt;  // the archive's own when none
    } cases[] = {
        {"nothing newer", false, {offerAnswer("0.9.0", "https://x.invalid/a.zip", "0", 1)}, {}, {"complete 0"}, false},
        {"server error", false, {TestConsole::answer(500, "{}")}, {}, {"checkError 500", "complete 0"}, false},
        {"no server", true, {}, {}, {"checkError 0", "complete 0"}, false},
        {"offered and downloaded", false, {}, TestUpdateService::fileAnswer(kServedArchive), {"available 9.0.0", "downloaded 9.0.0"},
         true},
        {"download cut short", false, {}, TestUpdateService::cutAnswer(kServedArchive, 100),
         {"available 9.0.0", "downloadError -1005", "complete 0"}, false},
        // A body without a length that runs far past the offered size stops at it.
        {"a body longer than the offer", false, {}, TestUpdateService::floodAnswer(kServedArchive, qint64(256) << 20),
         {"available 9.0.0", "downloadError -1103", "complete 0"}, false},
        // An offer above the archives' cap is not downloaded: one line, and the check ends.
        {"an offer larger than the cap", false, {}, TestUpdateService::fileAnswer(kServedArchive),
         {"available 9.0.0", "complete 0"}, false, qint64(1000000000000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing listens on a closed loopback port, so the connection fails at once and the check
        // reports error 0, as there is no HTTP status to give.
        Bench bench(c.noServer ? std::optional<QString>(QString("http://127.0.0.1:%1").arg(closedLoopbackPort()))
                               : std::nullopt);
        LogCapture log;
        // The case without a server takes neither branch, since no request of its client reaches
        // the service.
        if (!c.download.isEmpty())
            bench.offer(archive, std::nullopt, c.offeredSize, c.download);
        else if (!c.noServer)
            bench.script(c.manifest);
        ASSERT_TRUE(bench.check()) << bench.recorder.notices().join(", ").toStdString();
        EXPECT_EQ(bench.recorder.notices(), c.notices);
        EXPECT_EQ(bench.recorder.strays(), 0);
        // Stays true only after a finished download, when the install is still to come; every
        // other ending has to clear it, or later checks would be ignored.
        EXPECT_EQ(bench.updater.updating(), c.updating);
        EXPECT_FALSE(bench.updater.checkingForUpdate());
        const QStringList refusals = log.linesWith("AgentUpdater: The agent update is not downloaded: ");
        if (c.offeredSize) {
            // The limit of 1073741824 bytes is 1024 * 1024 * 1024. The offered size is compared
            // with it before the archive is requested, which is why the service counts no GET.
            EXPECT_EQ(refusals, QStringList{"ERROR   AgentUpdater: The agent update is not downloaded: the offered archive of "
                                            "1000000000000000 bytes is larger than the limit of 1073741824 bytes."});
            EXPECT_EQ(bench.service.countOf("GET", "/" + kServedArchive), 0);
        } else {
            EXPECT_TRUE(refusals.isEmpty());
        }
        if (c.updating) {
            EXPECT_EQ(bench.updater.updatePackageFilePath(), bench.recorder.downloadedPath());
            // The bytes are compared with the served archive, so a truncated or altered file would
            // not pass as downloaded.
            EXPECT_EQ(readFile(bench.recorder.downloadedPath()), readFile(archive));
            EXPECT_TRUE(bench.recorder.downloadedPath().startsWith(DownloadManager::updatesFolder() + "/"));
        } else {
            // A download that was cut short or stopped must not leave a partial file behind.
            EXPECT_TRUE(updatesFolderEntries().isEmpty()) << updatesFolderEntries().join(", ").toStdString();
        }
    }
}

TEST(AgentUpdater, AnotherCheckWhileOneWaitsOrAnUpdateIsUnderWaySendsNothing) {
    Bench bench;
    QVariantMap slow = offerAnswer("0.9.0", "https://x.invalid/a.zip", "0", 1);
    // The delay keeps the first check waiting long enough for the second call to fall within it.
    slow.insert("delay", 0.5);
    bench.script({slow});
    LogCapture log;
    EXPECT_TRUE(bench.updater.checkForUpdate("1.0.0", "1.0.0", true, &bench.recorder));
    EXPECT_TRUE(bench.updater.checkingForUpdate());
    // The second call also returns true although it starts nothing, so a caller cannot tell from
    // the result that a check was already waiting.
    EXPECT_TRUE(bench.updater.checkForUpdate("1.0.0", "1.0.0", true, &bench.recorder));
    ASSERT_TRUE(bench.recorder.waitForEnd());
    // Both calls named the same recorder, yet it hears of one ending only: the second call is
    // dropped, not queued.
    EXPECT_EQ(bench.recorder.notices(), QStringList({"complete 0"}));
    EXPECT_EQ(bench.service.countOf("POST", "/api/v1/updates/manifest"), 1);
    EXPECT_EQ(log.linesWith("AgentUpdater: Checking for kelvora update on channel release...").size(), 1);

    // While an update is under way, a check is not even started.
    log.clear();
    // Set by hand, which puts the updater in the state it has between a download and its install.
    bench.updater.setUpdating(true);
    EXPECT_TRUE(bench.updater.checkForUpdate("1.0.0", "1.0.0", true, &bench.recorder));
    EXPECT_FALSE(bench.updater.checkingForUpdate());
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();
}

TEST(AgentUpdater, AnInstallReplacesTheDaemonOnlyWithAVerifiedSignedExecutable) {
    QTemporaryDir keys;
    // How the manifest describes the archive: correctly, with the MD5 in capital letters, or with
    // a size one byte too large.
    enum Offer { Exact, UpperCaseMD5, SizeOneMore };
    const struct {
        const char* name;
        // Fills the archive's build folder; extraEntries are added to the zip directly, which
        // allows an entry name that no file in that folder could have.
        std::function<void(const QString& build)> fill;
        QVariantList extraEntries;
        Offer offer;
        bool destinationExists;
        bool installs;
    } cases[] = {
        {"KelvoraDaemon", [](const QString& b) { putDaemon(b, "KelvoraDaemon"); }, {}, Exact, true, true},
        {"only the older name", [](const QString& b) { putDaemon(b, "OrvestaAgentDaemon"); }, {}, Exact, true, true},
        {"both names: the current one", [](const QString& b) {
             putDaemon(b, "KelvoraDaemon");
             // This file has no signature and is no program, so the install can succeed only if
             // the current name is preferred.
             ASSERT_TRUE(writeFile(b + "/OrvestaAgentDaemon", "not this one"));
         }, {}, Exact, true, true},
        {"MD5 in upper case", [](const QString& b) { putDaemon(b, "KelvoraDaemon"); }, {}, UpperCaseMD5, true, false},
        {"size differs", [](const QString& b) { putDaemon(b, "KelvoraDaemon"); }, {}, SizeOneMore, true, false},
        {"unsigned", [](const QString& b) {
             putDaemon(b, "KelvoraDaemon");
             QFile::remove(b + "/KelvoraDaemon.sig");
         }, {}, Exact, true, false},
        {"foreign key", [&keys](const QString& b) {
             putDaemon(b, "KelvoraDaemon");
             QFile::remove(b + "/KelvoraDaemon.sig");
             // The signature is well formed and fits the program, but was made with another key,
             // so its mere presence must not be enough.
             ASSERT_TRUE(signWithForeignKey(b + "/KelvoraDaemon", keys.path()));
         }, {}, Exact, true, false},
        {"one byte changed", [](const QString& b) {
             putDaemon(b, "KelvoraDaemon");
             QByteArray bytes = readFile(b + "/KelvoraDaemon");
             // Flips the lowest bit of the middle byte. The size stays the same and the signature
             // beside it is still the one for the unchanged program.
             bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
             ASSERT_TRUE(writeFile(b + "/KelvoraDaemon", bytes));
         }, {}, Exact, true, false},
        {"an entry leaving the folder", [](const QString& b) { putDaemon(b, "KelvoraDaemon"); },
         {zipEntry("../escaped", "x")}, Exact, true, false},
        {"nothing in build", [](const QString& b) { ASSERT_TRUE(writeFile(b + "/readme.txt", "empty")); }, {}, Exact, true,
         false},
        {"no installed daemon", [](const QString& b) { putDaemon(b, "KelvoraDaemon"); }, {}, Exact, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        UpdateArchiveTree tree;
        c.fill(tree.build());
        const QString archive = tree.zip(c.extraEntries);
        // Taken from the finished archive, so a tampered program inside it still matches the
        // manifest. Those cases can be refused only by the signature check, not by the MD5.
        const QString md5 = md5Of(archive);
        // For an archive of 5000 bytes, SizeOneMore offers 5001. The upper-case MD5 has the same
        // value but is refused, so the comparison depends on the case of the letters.
        bench.offer(archive, c.offer == UpperCaseMD5 ? md5.toUpper() : md5,
                    QFileInfo(archive).size() + (c.offer == SizeOneMore ? 1 : 0));
        // Removed only now because the Bench constructor always writes an installed daemon; its
        // folder stays.
        if (!c.destinationExists) QFile::remove(bench.destination);
        ASSERT_TRUE(bench.check());
        // The cases with a wrong MD5 or size get this far too, so it is the install that compares
        // them with the archive, not the download.
        ASSERT_EQ(bench.recorder.notices(), QStringList({"available 9.0.0", "downloaded 9.0.0"}));
        // Emptied so that the notices below can come only from the install.
        bench.recorder.clear();

        LogCapture log;
        EXPECT_EQ(bench.updater.installUpdate(), c.installs);
        EXPECT_FALSE(bench.updater.updating());
        if (c.installs) {
            // The signature is a separate file, so the installed bytes are exactly those of the
            // fixture program.
            EXPECT_EQ(readFile(bench.destination), readFile(fixtureProgram()));
            EXPECT_EQ(modeOf(bench.destination), 0755u);
            EXPECT_TRUE(bench.recorder.notices().isEmpty()) << "the controller ends the process";
            EXPECT_EQ(log.linesWith("AgentUpdater: The updated agent was installed.").size(), 1);
        } else {
            if (c.destinationExists) {
                // A refused update must leave the installed daemon as it was, both its contents
                // and its mode.
                EXPECT_EQ(readFile(bench.destination), kOldDaemon);
                EXPECT_EQ(modeOf(bench.destination), 0755u);
            } else {
                // An install replaces an existing daemon; it does not create one where none was.
                EXPECT_FALSE(FileSystemCalls::itemStatus(bench.destination).has_value());
            }
            // The closing notice may arrive after installUpdate has returned, so it is waited for.
            ASSERT_TRUE(waitUntil([&] { return !bench.recorder.notices().isEmpty(); }));
            EXPECT_EQ(bench.recorder.notices(), QStringList({"complete 0"}));
            EXPECT_EQ(log.linesWith("AgentUpdater: The updated agent failed to install.").size(), 1);
        }
        // Nothing is left beside the installed daemon or in the updates folder, but the daemon an
        // install replaced, kept until the new one has completed its start-up.
        const QString kept = QFileInfo(bench.destination).path() + "/.KelvoraDaemon.previous";
        // Hidden entries are listed because the kept daemon's name begins with a dot. The listing
        // is sorted by name, which puts it before "KelvoraDaemon".
        EXPECT_EQ(QDir(QFileInfo(bench.destination).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  c.installs ? QStringList({".KelvoraDaemon.previous", "KelvoraDaemon"})
                  : c.destinationExists ? QStringList({"KelvoraDaemon"}) : QStringList());
        if (c.installs) {
            EXPECT_EQ(readFile(kept), kOldDaemon);
        }
        EXPECT_TRUE(updatesFolderEntries().isEmpty()) << updatesFolderEntries().join(", ").toStdString();
    }
}

TEST(AgentUpdater, AnInstallWithoutAnOfferDoesNothingAndEndsTheCheck) {
    Bench bench;
    // No check is made in this test, so the recorder has to be set as the delegate directly to
    // receive the notice.
    bench.updater.setDelegate(&bench.recorder);
    // Makes the reset visible: the flag would be false from the beginning otherwise, and the check
    // after the install would prove nothing.
    bench.updater.setUpdating(true);
    EXPECT_FALSE(bench.updater.installUpdate());
    EXPECT_FALSE(bench.updater.updating());
    EXPECT_EQ(readFile(bench.destination), kOldDaemon);
    // Read without a wait: with no offer to work on, the notice has been given by the time
    // installUpdate returns.
    EXPECT_EQ(bench.recorder.notices(), QStringList({"complete 0"}));
}

TEST(AgentUpdater, TheCheckWithABlockReportsToItAndDownloadsNothing) {
    // The first two answers differ only in the version, and comparison with the installed 1.0.0
    // decides the status: 9.0.0 gives 200, 0.9.0 gives 224. A server error passes its own status
    // through.
    const struct {
        const char* name;
        QVariantMap answer;
        qint64 status;
        QStringList notices;
        bool available;
    } cases[] = {
        {"offered", offerAnswer("9.0.0", "https://x.invalid/a.zip", "0", 1), 200, {}, true},
        {"nothing newer", offerAnswer("0.9.0", "https://x.invalid/a.zip", "0", 1), 224, {"complete 0"}, false},
        {"server error", TestConsole::answer(500, "{}"), 500, {"complete 0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.script({c.answer});
        // The delegate is set as well, to show what it still hears when a block is given: nothing
        // for an offer, and "complete 0" otherwise.
        bench.updater.setDelegate(&bench.recorder);
        std::optional<qint64> status;
        EXPECT_TRUE(bench.updater.checkForUpdate("1.0.0", "1.0.0", [&](qint64 s, const std::optional<QVariantMap>&) {
            // Fails if the block is called a second time, since the first call has already filled
            // the status.
            EXPECT_FALSE(status.has_value());
            status = s;
        }));
        ASSERT_TRUE(waitUntil([&] { return status.has_value(); }));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(bench.recorder.notices(), c.notices);
        EXPECT_EQ(bench.updater.updateAvailable(), c.available);
        EXPECT_FALSE(bench.updater.checkingForUpdate());
        // An offer found this way is only remembered; the updater does not count as updating, so a
        // later check can still start.
        EXPECT_FALSE(bench.updater.updating());
        if (c.available) {
            // The address from the manifest is kept for a later download.
            EXPECT_EQ(bench.updater.updateDownloadURL(), "https://x.invalid/a.zip");
        }
        EXPECT_EQ(bench.service.countOf("GET", "/a.zip"), 0);
    }
}

TEST(AgentUpdater, TheDestinationIsTheRunningExecutable) {
    // On Linux this link leads to the executable of the calling process; resolving it gives the
    // real path with no symbolic links left in it.
    EXPECT_EQ(AgentUpdater::runningExecutablePath(), QFileInfo("/proc/self/exe").canonicalFilePath());
}
