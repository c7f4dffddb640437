// The user agent's updater against the test update service: the notices of a check, the install
// of downloaded archives made from the build's signed "UserAgent.app", and the user agent's paths.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <functional>

#include "foundation/FileMD5Hash.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Utility.h"
#include "platform/CodeSignature.h"
#include "plugins/DownloadManager.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/UserAgentUpdateTrial.h"
#include "plugins/UserAgentUpdater.h"
#include "support/BundleFixture.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TestUpdateService.h"
#include "support/UpdateFixture.h"
#include "support/ZipFixture.h"

namespace {

using namespace TestSupport;

const QString kToken = "abcdefghij0123456789";
// Bench and the layout test put this path and the older one below a ScopedRoot with root.under(),
// so the tests compare and create folders in a root of their own.
const QString kCurrent = "/Library/Application Support/Quelvane/Quelvane Kelvora/UserAgent.app";
const QString kOlder = "/Library/Application Support/Quelvane/OrvestaAgent/UserAgent.app";

// Stands in for the real restart and only counts the calls, so a test can tell a finished install
// (1) from a refused one (0). The count is atomic, so a call from another thread would be counted
// correctly too.
class RecordingRestarter : public UserAgentUpdater::Restarter {
public:
    void restartUserAgent() override { ++restarts; }
    std::atomic<int> restarts{0};
};


// The installed bundle's tree as one fingerprint: every file's bytes and every name.
QString treePrint(const QString& bundle) {
    // The names are cut to the part below the bundle, so copies at different paths compare equal,
    // and sorted because QDirIterator promises no order. Hidden and system entries are listed as
    // well, so a leftover dot file changes the print. A hash without a value becomes "none", which
    // lets a path be compared before anything is installed there.
    QStringList names;
    QDirIterator it(bundle, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) names.append(it.next().mid(bundle.size()));
    names.sort();
    return names.join(",") + ":" + FileMD5Hash::md5HashForItemAtPath(bundle).value_or("none");
}

struct Bench {
    // The client's endpoint is the test service's own address unless the caller names another. The
    // updates folder is prepared here because the root is new for each Bench, and the recorder is
    // told which package type its notices must carry.
    explicit Bench(std::optional<QString> endpoint = std::nullopt)
        : client({endpoint.value_or(service.url("")), kToken}) {
        EXPECT_TRUE(service.ok());
        EXPECT_TRUE(DownloadManager::prepareUpdatesFolder());
        recorder.expectedType = PackageTypeUserAgent;
    }
    // An older bundle at the install folder's path.
    void installOld() { makeBundle(destination); }

    // The offered version is fixed at 3.0.0, which is newer than the 2.0.0 that check() reports.
    // An ASSERT in this helper returns from the helper alone, so the calling test goes on after a
    // failed offer.
    void offer(const QString& archive, const std::optional<QString>& md5 = {}, const std::optional<qint64>& size = {},
               const QVariantMap& download = {}) {
        ASSERT_TRUE(offerArchive(service, files.path(), archive, "3.0.0", md5, size, download));
    }
    // checkForUpdate also returns true when it turns a check away because a download or install is
    // running. Its result therefore doesn't show that a check took place, and the return value
    // comes from waiting for the recorder's end.
    bool check() {
        EXPECT_TRUE(updater.checkForUpdate("2.0.0", "2.0.0", true, &recorder));
        return recorder.waitForEnd();
    }

    // The order of these members matters, since C++ builds them in the order declared: the service
    // needs the files' path, the client the service's address, the updater its client, downloads
    // and restarter, and the destination the root. They are destroyed in reverse, so the updater
    // goes before the client and downloads it was given.
    ScopedRoot root;
    QTemporaryDir files;
    TestUpdateService service{files.path()};
    OrvestaPalomirWebService client;
    DownloadManager downloads;
    std::shared_ptr<RecordingRestarter> restarter = std::make_shared<RecordingRestarter>();
    UserAgentUpdater updater{client, downloads, restarter};
    NoticeRecorder recorder;
    const QString destination = root.under(kCurrent);
};


// The build's signed user agent in "build" under the name.
void putBundle(const QString& build, const QString& name) {
    ASSERT_TRUE(QDir().mkpath(build));
    // copyDirectory returns a value when it fails, so success is the absence of one.
    ASSERT_FALSE(Utility::copyDirectory(signedUserAgentFixture(), build + "/" + name).has_value());
}

}  // namespace

TEST(UserAgentUpdater, EachKindOfAnswerGivesItsNoticesInOrder) {
    UpdateArchiveTree tree;
    putBundle(tree.build(), "UserAgent.app");
    const QString archive = tree.zip();
    // The manifest column is used only by the cases without a download answer; the others get
    // their manifest from offer(). The last case's size is 1 << 40, which needs the qint64 cast
    // because it doesn't fit a 32-bit int.
    const struct {
        const char* name;
        QVariantList manifest;
        QVariantMap download;
        QStringList notices;
        std::optional<qint64> offeredSize = std::nullopt;  // the archive's own when none
    } cases[] = {
        {"nothing newer", {offerAnswer("1.0.0", "https://x.invalid/a.zip", "0", 1)}, {}, {"complete 0"}},
        {"server error", {TestConsole::answer(503, "{}")}, {}, {"checkError 503", "complete 0"}},
        {"offered and downloaded", {}, TestUpdateService::fileAnswer(kServedArchive), {"available 3.0.0", "downloaded 3.0.0"}},
        {"download cut short", {}, TestUpdateService::cutAnswer(kServedArchive, 100),
         {"available 3.0.0", "downloadError -1005", "complete 0"}},
        // A body without a length that runs far past the offered size stops at it.
        {"a body longer than the offer", {}, TestUpdateService::floodAnswer(kServedArchive, qint64(256) << 20),
         {"available 3.0.0", "downloadError -1103", "complete 0"}},
        // An offer above the archives' cap is not downloaded: one line, and the check ends.
        {"an offer larger than the cap", {}, TestUpdateService::fileAnswer(kServedArchive), {"available 3.0.0", "complete 0"},
         qint64(1) << 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Bench for each case gives it a root, a service and a recorder of its own, so
        // archives and notices of one case can't satisfy the next.
        Bench bench;
        LogCapture log;
        if (!c.download.isEmpty())
            bench.offer(archive, std::nullopt, c.offeredSize, c.download);
        else
            ASSERT_TRUE(bench.service.setScript({{kManifestRequest, c.manifest}}));
        ASSERT_TRUE(bench.check());
        EXPECT_EQ(bench.recorder.notices(), c.notices);
        EXPECT_EQ(bench.recorder.strays(), 0);
        // Both flags must be down after errors as well as after success, because a flag left up
        // would turn later checks away.
        EXPECT_FALSE(bench.updater.checkingForUpdate());
        EXPECT_FALSE(bench.updater.downloadingUpdate());
        EXPECT_EQ(log.linesWith("UserAgentUpdater: user agent semver: 2.0.0").size(), 1);
        const QStringList refusals = log.linesWith("UserAgentUpdater: The user agent update is not downloaded: ");
        EXPECT_EQ(refusals.size(), c.offeredSize ? 1 : 0) << refusals.join('\n').toStdString();
        if (c.offeredSize) {
            // The refusal rests on the offered size alone and comes before any request for the
            // archive.
            EXPECT_EQ(bench.service.countOf("GET", "/" + kServedArchive), 0);
        }
        // A check that ends with "complete 0" leaves no partial archive behind. The case ending in
        // "downloaded 3.0.0" is left out, since its archive stays for the install to use.
        if (c.notices.last() == "complete 0") {
            EXPECT_TRUE(updatesFolderEntries().isEmpty()) << updatesFolderEntries().join(", ").toStdString();
        }
    }
}

TEST(UserAgentUpdater, ACheckWaitsForTheDownloadAndTheInstallToEnd) {
    Bench bench;
    LogCapture log;
    // The flags are set by hand to imitate a download and then an install in progress, without a
    // real one whose timing the test would have to control.
    bench.updater.setDownloadingUpdate(true);
    EXPECT_TRUE(bench.updater.checkForUpdate("2.0.0", "2.0.0", true, &bench.recorder));
    bench.updater.setDownloadingUpdate(false);
    bench.updater.setInstallingUpdate(true);
    EXPECT_TRUE(bench.updater.checkForUpdate("2.0.0", "2.0.0", true, &bench.recorder));
    EXPECT_FALSE(bench.updater.checkingForUpdate());
    // A check that starts logs the user agent's versions, so an empty log shows that neither call
    // got that far.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();

    // An install while one runs, or without an offer, does nothing but end the check.
    bench.updater.setDelegate(&bench.recorder);
    EXPECT_FALSE(bench.updater.installUpdate());
    bench.updater.setInstallingUpdate(false);
    EXPECT_FALSE(bench.updater.installUpdate());
    // One "complete 0" comes from each of the two installs, and the checks turned away above add
    // none.
    EXPECT_EQ(bench.recorder.notices(), QStringList({"complete 0", "complete 0"}));
    EXPECT_EQ(bench.restarter->restarts, 0);
}

TEST(UserAgentUpdater, AnInstallExchangesTheBundleOnlyForAVerifiedSignedOne) {
    // UpperCaseMD5 offers the right digest in capital letters. It is refused at the install, so
    // the comparison is exact to the letter case.
    enum Offer { Exact, UpperCaseMD5 };
    const struct {
        const char* name;
        std::function<void(const QString& build)> fill;
        QVariantList extraEntries;
        Offer offer;
        bool installed;
        bool installs;
    } cases[] = {
        {"UserAgent.app", [](const QString& b) { putBundle(b, "UserAgent.app"); }, {}, Exact, true, true},
        {"only the older name", [](const QString& b) { putBundle(b, "OrvestaUserAgent.app"); }, {}, Exact, true, true},
        {"none installed yet", [](const QString& b) { putBundle(b, "UserAgent.app"); }, {}, Exact, false, true},
        {"MD5 in upper case", [](const QString& b) { putBundle(b, "UserAgent.app"); }, {}, UpperCaseMD5, true, false},
        {"unsigned", [](const QString& b) {
             putBundle(b, "UserAgent.app");
             removeTree(b + "/UserAgent.app/Contents/_CodeSignature");
         }, {}, Exact, true, false},
        {"one byte changed", [](const QString& b) {
             putBundle(b, "UserAgent.app");
             const QString executable = b + "/UserAgent.app/Contents/MacOS/UserAgent";
             QByteArray bytes = readFile(executable);
             // Flipping one bit keeps the executable's length. The archive is zipped and its MD5
             // taken after the change, so size and digest both match the offer, and the signature
             // is what has to stop this bundle.
             bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
             ASSERT_TRUE(writeFile(executable, bytes));
         }, {}, Exact, true, false},
        {"an entry leaving the folder", [](const QString& b) { putBundle(b, "UserAgent.app"); },
         {zipEntry("build/../../escaped", "x")}, Exact, true, false},
        {"neither bundle", [](const QString& b) { putBundle(b, "Other.app"); }, {}, Exact, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        if (c.installed) bench.installOld();
        // Taken before the download, so the later comparison also catches a change made to the
        // installed bundle by the check itself.
        const QString before = treePrint(bench.destination);
        UpdateArchiveTree tree;
        c.fill(tree.build());
        const QString archive = tree.zip(c.extraEntries);
        bench.offer(archive, c.offer == UpperCaseMD5 ? md5Of(archive).toUpper() : md5Of(archive));
        ASSERT_TRUE(bench.check());
        // The bad archives are downloaded like the good ones, the upper case MD5 included: what
        // this test refuses is refused by installUpdate.
        ASSERT_EQ(bench.recorder.notices(), QStringList({"available 3.0.0", "downloaded 3.0.0"}));
        // Clearing the recorder here, and opening the log only after the check, leaves just the
        // install's own notice and lines to be counted below.
        bench.recorder.clear();

        LogCapture log;
        EXPECT_EQ(bench.updater.installUpdate(), c.installs);
        EXPECT_FALSE(bench.updater.installingUpdate());
        EXPECT_EQ(bench.recorder.notices(), QStringList({QString("complete %1").arg(c.installs ? 1 : 0)}));
        if (c.installs) {
            EXPECT_EQ(CodeSignature::validateBundle(bench.destination), CodeSignStateValid);
            // This holds for the archive with the older name too: whatever name the bundle has in
            // the archive, it ends up at the destination under the destination's name, with the
            // same tree as the fixture.
            EXPECT_EQ(treePrint(bench.destination), treePrint(signedUserAgentFixture()));
            EXPECT_EQ(bench.restarter->restarts, 1);
            EXPECT_EQ(log.linesWith("UserAgentUpdater: Udpated user agent copied to: " + bench.destination).size(), 1);
        } else {
            EXPECT_EQ(treePrint(bench.destination), before);
            EXPECT_EQ(bench.restarter->restarts, 0);
            EXPECT_EQ(log.linesWith("UserAgentUpdater: The updated user agent failed to install.").size(), 1);
        }
        if (QString(c.name) == "neither bundle") {
            EXPECT_EQ(log.linesWith("ERROR   UserAgentUpdater: Could not install the udpated user agent application.").size(), 1);
        }
        // An install keeps the bundle it replaced, whole, and puts the new one on trial; the copy
        // is gone, and nothing is left in the updates folder.
        const bool kept = c.installed && c.installs;
        UserAgentUpdateTrial trial(bench.destination);
        // The filter finds any sibling whose name begins with ".UserAgent.app", so a temporary
        // copy left beside the bundle would fail this as well as a missing or unexpected kept one.
        // QDir::Hidden is needed because the names start with a dot.
        EXPECT_EQ(QDir(QFileInfo(bench.destination).path())
                      .entryList({".UserAgent.app*"}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  kept ? QStringList{".UserAgent.app.previous"} : QStringList{});
        if (kept) {
            EXPECT_EQ(treePrint(trial.keptPath()), before);
        }
        EXPECT_EQ(trial.onTrial(), kept);
        EXPECT_EQ(QFileInfo(bench.destination).isDir(), c.installed || c.installs);
        EXPECT_TRUE(updatesFolderEntries().isEmpty()) << updatesFolderEntries().join(", ").toStdString();
    }
}

TEST(UserAgentUpdater, TheInstalledUserAgentIsTheCurrentLayoutsThenTheOlderOnes) {
    const struct {
        bool current, older;
        QString expected;
    } cases[] = {{false, false, kCurrent}, {false, true, kOlder}, {true, true, kCurrent}, {true, false, kCurrent}};
    // With neither folder present the current path is still the answer, so a returned path doesn't
    // mean that something is installed. Empty folders are enough to decide the choice; no
    // signature or content is needed.
    for (const auto& c : cases) {
        ScopedRoot root;
        if (c.current) {
            ASSERT_TRUE(QDir().mkpath(root.under(kCurrent)));
        }
        if (c.older) {
            ASSERT_TRUE(QDir().mkpath(root.under(kOlder)));
        }
        EXPECT_EQ(UserAgentUpdater::userAgentFilePath(), root.under(c.expected)) << c.current << c.older;
        EXPECT_EQ(UserAgentUpdater::userAgentFileBinaryPath(), root.under(c.expected) + "/Contents/MacOS/UserAgent");
    }
}

TEST(UserAgentUpdater, TheCheckOfTheInstalledUserAgentSendsItsVersions) {
    // Without a bundle the check reports 1.5.0 for both version and semver. The fixture has
    // version 2.0.0 but semver 2.0.7, so mixing up the two values would show.
    for (const bool installed : {false, true}) {
        Bench bench;
        if (installed) {
            ASSERT_FALSE(Utility::copyDirectory(signedUserAgentFixture(), bench.destination).has_value());
        }
        // An error answer ends the check early, while the request, which is what matters here, has
        // already been received.
        ASSERT_TRUE(bench.service.setScript({{kManifestRequest, QVariantList{TestConsole::answer(500, "{}")}}}));
        LogCapture log;
        EXPECT_TRUE(bench.updater.checkForUpdate(true, &bench.recorder));
        ASSERT_TRUE(bench.recorder.waitForEnd());
        EXPECT_EQ(log.linesWith(installed ? "UserAgentUpdater: user agent version: 2.0.0" : "UserAgentUpdater: user agent version: 1.5.0")
                      .size(),
                  1);
        EXPECT_EQ(log.linesWith(installed ? "UserAgentUpdater: user agent semver: 2.0.7" : "UserAgentUpdater: user agent semver: 1.5.0")
                      .size(),
                  1);
        const QVariantMap body =
            JSONSerialization::JSONObjectWithData(bench.service.requests().last().body).value_or(QVariant()).toMap();
        EXPECT_EQ(body.value("installed_packages").toList().value(0).toMap().value("semver"), installed ? "2.0.7" : "1.5.0");
    }
}

TEST(UserAgentUpdater, AVersionRolledBackHereIsNotDownloadedAgainUntilAnotherIsOffered) {
    Bench bench;
    bench.installOld();
    UserAgentUpdateTrial trial(bench.destination);
    // A bundle at the kept path gives the rollback something to restore, just as a real install
    // would have left it.
    makeBundle(trial.keptPath());
    trial.beginTrial("3.0.0", "2.0.0");
    // The first failed start of a version on trial earns another attempt and the second rolls it
    // back, which records 3.0.0 as failed.
    ASSERT_EQ(trial.startFailed(), UserAgentUpdateTrial::AfterFailure::StartAgain);
    ASSERT_EQ(trial.startFailed(), UserAgentUpdateTrial::AfterFailure::RolledBack);
    UpdateArchiveTree tree;
    putBundle(tree.build(), "UserAgent.app");
    const QString archive = tree.zip();

    LogCapture log;
    bench.offer(archive, md5Of(archive));
    ASSERT_TRUE(bench.check());
    // The completion is reported at once, the offer queued: their order is not the point here.
    QStringList notices = bench.recorder.notices();
    notices.sort();
    EXPECT_EQ(notices, QStringList({"available 3.0.0", "complete 0"}));
    EXPECT_EQ(log.linesWith("UserAgentUpdater: User agent version 3.0.0 was rolled back on this machine: it is not installed again.").size(), 1);
    EXPECT_EQ(bench.service.countOf("GET", "/" + kServedArchive), 0);
    EXPECT_EQ(trial.failedUpdates().size(), 1);

    bench.recorder.clear();
    // The same archive is offered as 3.0.1, so the version alone decides. Downloading it also
    // empties the record of failed updates.
    ASSERT_TRUE(offerArchive(bench.service, bench.files.path(), archive, "3.0.1", md5Of(archive)));
    ASSERT_TRUE(bench.check());
    EXPECT_EQ(bench.recorder.notices(), QStringList({"available 3.0.1", "downloaded 3.0.1"}));
    EXPECT_TRUE(trial.failedUpdates().isEmpty());
}
