// Plugin requests answered by the test update service, and the installs of what it offers: signed
// fixture bundles of the test build, zipped under "build/" as the service serves them.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <mutex>
#include <sys/stat.h>

#include "BundleSigner.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Utility.h"
#include "platform/Bundle.h"
#include "plugins/DownloadManager.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/PluginManager.h"
#include "plugins/PluginManagerDelegate.h"
#include "plugins/PluginUpdater.h"
#include "policy/PolicyFile.h"
#include "support/FixturePlugins.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"
#include "support/TestUpdateService.h"
#include "support/ZipFixture.h"

using TestSupport::LogCapture;
using TestSupport::ScopedEnvironment;
using TestSupport::ScopedRoot;
using TestSupport::TestConsole;
using TestSupport::TestUpdateService;
using TestSupport::waitUntil;

namespace {

// The bundle file, the fixture, the offered package and the policy entry all go by this one name.
const QString kName = "update";
const QString kCommand = "command.fixture.update";
// The test service's script is keyed by method and path; offer() builds the key for the archive's
// download the same way.
const QString kManifest = "POST /api/v1/updates/manifest";
const QString kArchive = "update.zip";
// Handed to the web service as its credential; the first test expects it on the manifest request
// and not on the download.
const QString kToken = "update-service-token-0123";

// Each report of the plugin updater, with the request list as it stood then.
class ReportRecorder : public PackageUpdaterDelegate {
public:
    struct Report {
        bool updated = false;
        QStringList requests;
    };
    explicit ReportRecorder(const PluginManager& manager) : manager_(manager) {}

    // A request is judged here by its completion alone, so the other callbacks stay empty.
    void packageUpdateAvailable(PackageUpdaterService*, int32_t, const QString&) override {}
    void packageUpdateDownloaded(PackageUpdaterService*, int32_t, const QString&, const QString&) override {}
    void packageUpdateCheckError(PackageUpdaterService*, int32_t, qint64) override {}
    void packageUpdateDownloadError(PackageUpdaterService*, int32_t, qint64) override {}
    void packageUpdateCheckComplete(PackageUpdaterService*, int32_t, bool updated) override {
        std::lock_guard lock(mutex_);
        // The list has to be read inside the callback: the order under test, name off the list
        // first and report second, can no longer be seen once the request is over.
        reports_.append({updated, manager_.pluginRequests()});
    }
    // Hands out a copy made under the lock, so a polling test can look at it while another report
    // comes in.
    QList<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    const PluginManager& manager_;
    mutable std::mutex mutex_;
    QList<Report> reports_;
};

// Turns each manager notice into a line such as "updated update". Tests poll texts(), because a
// notice arrives some time after the call that caused it.
class UpdateNotices : public PluginManagerDelegate {
public:
    void pluginDidLoad(const QString& name) override { record("loaded " + name); }
    void pluginDidUnload(const QString& name) override { record("unloaded " + name); }
    void pluginDidUpdate(const QString& name) override { record("updated " + name); }
    void pluginLoadError(const QString& name) override { record("load error " + name); }
    QStringList texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    // The four notices all pass through here, so texts_ keeps their order of arrival across the
    // kinds.
    void record(const QString& text) {
        std::lock_guard lock(mutex_);
        texts_.append(text);
    }
    mutable std::mutex mutex_;
    QStringList texts_;
};

// One test's daemon side: a root of its own with the update service's files in "served", the
// policy enabling the plugin, the manager with its own download manager, and the reports and
// notices recorded.
struct InstallHost {
    // Members are built in the order written and depend on it: the log and served paths lie inside
    // root, the service serves from served, and the web service takes its address from the running
    // service.
    ScopedRoot root;
    LogCapture log;
    ScopedEnvironment environment;
    const QString fixtureLog = root.path() + "/fixture.log";
    const QString plugIns = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns);
    const QString served = root.path() + "/served";
    const QString bundle = plugIns + "/" + kName + ".plugin";
    PolicyFile policy;
    PluginUpdater updater;
    TestUpdateService service{served};
    OrvestaPalomirWebService updateService{{service.url(""), kToken}};
    // &downloads is the address of a member that is not built yet at this point, so the manager's
    // constructor may do no more than store it.
    PluginManager manager{policy, updater, updateService, &downloads};
    // Ended before the manager: transfers it aborts still complete into the manager.
    DownloadManager downloads;
    ReportRecorder reports{manager};
    UpdateNotices notices;

    InstallHost() {
        // The fixture plugin writes its events to the file named here and events() reads them
        // back, so the variable has to be set before a bundle is loaded.
        environment.set("KELVORA_FIXTURE_PLUGIN_LOG", fixtureLog.toUtf8());
        QDir().mkpath(plugIns);
        QDir().mkpath(served);
        // The ASSERT macros return from the function and cannot be used in a constructor, hence
        // EXPECT here and below.
        EXPECT_TRUE(DownloadManager::prepareUpdatesFolder());
        EXPECT_TRUE(policy.parsePolicyJSONDictionary(
            TestSupport::pluginPolicyDocument({{kName, TestSupport::fixtureCommands({kCommand})}})));
        updater.setDelegate(&reports);
        manager.setDelegate(&notices);
    }
    // The body runs before the members are destroyed, so the plugin is stopped while the notices
    // and the updater are still there.
    ~InstallHost() { manager.unload(); }

    // The release 1.0.9 installed and loaded with its command.
    void installOld() {
        // A failing ASSERT leaves only this helper. The failure is recorded, but the test that
        // called it goes on.
        ASSERT_EQ(Utility::copyDirectory(TestSupport::fixturePluginBundle("update-1.0.9/" + kName), bundle), std::nullopt);
        ASSERT_TRUE(manager.loadPlugin(kName, true));
    }

    // The served archive: the bundle folder zipped under "build/<name>.plugin/", plus entries.
    QByteArray serve(const QString& bundleFolder, const QVariantList& entries = {}) {
        // With an empty bundleFolder the archive holds just the given entries and the prefix is
        // empty too. The bytes are returned so that the caller can work out the MD5 and the size
        // it offers.
        const QString path = served + "/" + kArchive;
        EXPECT_TRUE(TestSupport::makeZip(path, entries, bundleFolder, bundleFolder.isEmpty() ? QString() : "build/" + kName + ".plugin/"));
        return TestSupport::readFile(path);
    }

    // The service offers the package named `package` for the archive bytes, with that MD5 text.
    void offer(const QString& package, const QString& md5, qint64 size, const QVariantMap& download) {
        // The MD5 and the size are what the caller says, not what the file has, so a test can
        // offer values that do not fit. The offered version is 1.0.10 whatever the archive holds,
        // also for the noclass fixture.
        const QVariantMap available{{"md5", md5}, {"semver", "1.0.10"},
                                    {"file_hash", QVariantMap{{"file_size", size}, {"url", service.url("/files/" + kArchive)}}}};
        const QVariantMap answer{
            {"manifest", QVariantMap{{"packages", QVariantList{QVariantMap{{"name", package}, {"available_packages", QVariantList{available}}}}}}}};
        // Two answers are scripted: the manifest, and the GET of the url that the manifest names.
        // The second is the caller's, so a case can put in a transfer that breaks off.
        ASSERT_TRUE(service.setScript(
            {{kManifest, QVariantList{TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact)))}},
             {"GET /files/" + kArchive, QVariantList{download}}}));
    }

    // The time covers the manifest, the download, the check, the unpacking and the load. The wait
    // ends at count or more, so a test that wants exactly one report checks the size afterwards.
    bool waitForReports(int count) { return waitUntil([&] { return reports.reports().size() >= count; }, 30000); }
    QStringList events() const { return TestSupport::fixturePluginEvents(fixtureLog, kName); }
    bool logged(const QString& text) const { return !log.linesWith(text).isEmpty(); }
    // Nothing of the download or the unpacking is left.
    bool noLeftovers() const {
        // Hidden and System make dot files and dangling links count as leftovers too. exists()
        // follows a link and is false for a dangling one, hence the separate isSymLink() question.
        return QDir(DownloadManager::updatesFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System) &&
               !QFileInfo(bundle + "_folder").exists() && !QFileInfo(bundle + "_folder").isSymLink();
    }
};

// toHex() gives lower-case digits. A case below turns them into upper case and expects a refusal,
// so the letter case is part of the contract.
QString md5Hex(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()); }

QString bundleVersion(const QString& path) { return Bundle(path).stringForInfoDictionaryKey("CFBundleVersion").value_or(""); }

}  // namespace

// Follows one update from end to end: 1.0.9 is loaded, 1.0.10 is served and offered, and the
// request replaces the bundle. The report and the updated notice travel separately, so each has
// its own wait before anything is checked.
TEST(PluginManagerInstall, AnInstalledPluginIsUpdatedAndLoadedWithoutItsCommands) {
    InstallHost host;
    host.installOld();
    const QByteArray archive = host.serve(TestSupport::fixturePluginBundle("update-1.0.10/" + kName));
    host.offer(kName, md5Hex(archive), archive.size(), TestUpdateService::fileAnswer(kArchive));

    host.manager.requestPlugin(kName, true);
    ASSERT_TRUE(host.waitForReports(1)) << host.log.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return host.notices.texts().contains("updated " + kName); }));

    // One report, updated, after the name left the list; the plugin-updated notice.
    ASSERT_EQ(host.reports.reports().size(), 1);
    EXPECT_TRUE(host.reports.reports()[0].updated);
    EXPECT_TRUE(host.reports.reports()[0].requests.isEmpty());
    // The new release in place, validly signed, loaded without its command.
    EXPECT_EQ(bundleVersion(host.bundle), "1.0.0.10");
    EXPECT_TRUE(host.manager.verifyPluginFileCodeSigned(host.bundle));
    EXPECT_TRUE(host.manager.isPluginLoaded(kName));
    // Loaded and able to run commands are two different states. The new instance is in the
    // manager's list, but commands are registered by a load with initialisation, which an update
    // leaves out.
    EXPECT_FALSE(host.manager.isPluginCommand(kCommand));
    const QMap<QString, Bundle> bundles = host.manager.pluginBundleDictionary();
    ASSERT_TRUE(bundles.contains(kName));
    EXPECT_EQ(bundles.find(kName)->bundlePath(), host.bundle);
    EXPECT_TRUE(host.noLeftovers());
    // The old one was stopped and its uninstall hook ran before the new one loaded.
    EXPECT_TRUE(TestSupport::inOrder(host.events(), {"initialize", "uninitialize", "uninstall", "init"}))
        << host.events().join('\n').toStdString();
    // The order matters as much as the lines: the download is found valid before it is unpacked,
    // and the installed line comes last.
    EXPECT_TRUE(TestSupport::inOrder(host.log.lines(), {"PluginManager: Requesting plugin: update from channel: release",
                                                        "PluginManager: An updated plugin is available for: update",
                                                        "PluginManager: Downloading plugin: update (1.0.10) from channel: release",
                                                        "PluginManager: Plugin downloaded: update",
                                                        "PluginManager: Downloaded plugin is valid.",
                                                        "PluginManager: Plugin extraction was successful.",
                                                        "PluginManager: Plugin was installed to: " + host.bundle}));

    // The manifest request named the installed release; the download carried no credential.
    const QList<TestSupport::RecordedRequest> requests = host.service.requests();
    // Exactly one manifest request and one download; a repeated attempt would show up here.
    ASSERT_EQ(requests.size(), 2);
    const QVariantMap body = JSONSerialization::JSONObjectWithData(requests[0].body).value_or(QVariant()).toMap();
    EXPECT_EQ(body.value("installed_packages").toList().value(0).toMap(),
              QVariantMap({{"name", kName}, {"semver", "1.0.9"}, {"channel", "release"}}));
    EXPECT_EQ(requests[0].header("Authorization"), "Token token=" + kToken);
    EXPECT_EQ(requests[1].path, "/files/" + kArchive);
    // nullopt means that the header was not sent at all, which is stricter than an empty value.
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

// With no bundle on disk it is the load that makes the request. The finished install is told
// through the report alone, without an updated notice.
TEST(PluginManagerInstall, AMissingPluginIsInstalledAndReportedUpdatedDirectly) {
    InstallHost host;
    const QByteArray archive = host.serve(TestSupport::fixturePluginBundle("update-1.0.10/" + kName));
    host.offer(kName, md5Hex(archive), archive.size(), TestUpdateService::fileAnswer(kArchive));

    host.manager.load(true, false);  // requests the enabled plugin without a bundle
    // A second request while the first is out is not sent.
    host.manager.requestPlugin(kName, false);
    EXPECT_TRUE(host.logged("PluginManager: Plugin was already requested: update"));
    ASSERT_TRUE(host.waitForReports(1)) << host.log.lines().join('\n').toStdString();

    EXPECT_TRUE(host.reports.reports()[0].updated);
    EXPECT_TRUE(host.reports.reports()[0].requests.isEmpty());
    EXPECT_EQ(bundleVersion(host.bundle), "1.0.0.10");
    EXPECT_TRUE(host.manager.isPluginLoaded(kName));
    // Two calls, one manifest request: the second call ended at the request list and did not reach
    // the service.
    EXPECT_EQ(host.service.countOf("POST", "/api/v1/updates/manifest"), 1);
    EXPECT_TRUE(host.noLeftovers());
    // No plugin-updated notice for an install: a notice sent now arrives after any sent before.
    host.manager.notifyPluginUnloaded("marker");
    ASSERT_TRUE(waitUntil([&] { return host.notices.texts().contains("unloaded marker"); }));
    EXPECT_FALSE(host.notices.texts().contains("updated " + kName));
    // Counted again at the end, because a report for the refused second request could have come in
    // while the marker was awaited.
    EXPECT_EQ(host.reports.reports().size(), 1);
}

// Every way a request can end without an install: one report, not updated, after the name left
// the list; the installed plugin byte-identical and still loaded, nothing left behind.
TEST(PluginManagerInstall, FailedRequestsLeaveTheInstalledPluginAsItWas) {
    const QString newRelease = TestSupport::fixturePluginBundle("update-1.0.10/" + kName);
    // prepare sets up the service on a fresh host that already has 1.0.9 loaded. The expected line
    // shows that the request ended for the intended reason and not for another one.
    struct Case {
        const char* name;
        std::function<void(InstallHost&)> prepare;
        QString line;  // the log line of the outcome
        bool update = true;  // NO: the package is wanted whatever its version or name
    };
    // Offers an archive with its true MD5 and size, so that the case fails at a later step than
    // the checksum. An empty download map stands for the plain file answer.
    const auto offerArchive = [](InstallHost& host, const QByteArray& archive, const QVariantMap& download = {}) {
        host.offer(kName, md5Hex(archive), archive.size(), download.isEmpty() ? TestUpdateService::fileAnswer(kArchive) : download);
    };
    const QList<Case> cases = {
        {"nothing newer (225)",
         [](InstallHost& h) { ASSERT_TRUE(h.service.setScript({{kManifest, QVariantList{TestConsole::answer(200, "{}")}}})); },
         "PluginManager: No plugin update is available: update"},
        {"an empty url",
         [&](InstallHost& h) {
             // A full offer of a newer release in which just the url is empty. It counts as no
             // offer, so the expected line is the same as for nothing newer.
             const QVariantMap answer{{"manifest", QVariantMap{{"packages", QVariantList{QVariantMap{
                                                       {"name", kName},
                                                       {"available_packages", QVariantList{QVariantMap{{"md5", "x"}, {"semver", "1.0.10"},
                                                                                                    {"file_hash", QVariantMap{{"file_size", 1}, {"url", ""}}}}}}}}}}}};
             const QString text = QString::fromUtf8(QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact));
             ASSERT_TRUE(h.service.setScript({{kManifest, QVariantList{TestConsole::answer(200, text)}}}));
         },
         "PluginManager: No plugin update is available: update"},
        {"the service fails",
         [](InstallHost& h) { ASSERT_TRUE(h.service.setScript({{kManifest, QVariantList{TestConsole::answer(500, "<html>no</html>")}}})); },
         "PluginManager: Failed to get plugin data for plugin: update from Palomir: 500"},
        {"another package name",
         [&](InstallHost& h) {
             // The archive is good and its MD5 and size fit; what differs is the package name in
             // the manifest. The outcome is still logged with the MD5 or file size line.
             const QByteArray archive = h.serve(newRelease);
             h.offer("zul.other", md5Hex(archive), archive.size(), TestUpdateService::fileAnswer(kArchive));
         },
         "PluginManager: Downloaded plugin MD5 or file size were incorrect!", false},
        {"the MD5 in upper case",
         [&](InstallHost& h) {
             // The digest is right and differs in letter case alone. The texts are compared
             // exactly, so the archive is refused.
             const QByteArray archive = h.serve(newRelease);
             h.offer(kName, md5Hex(archive).toUpper(), archive.size(), TestUpdateService::fileAnswer(kArchive));
         },
         "PluginManager: Downloaded plugin MD5 or file size were incorrect!"},
        {"a cut download", [&](InstallHost& h) { offerArchive(h, h.serve(newRelease), TestUpdateService::cutAnswer(kArchive, 100)); },
         "PluginManager: Plugin download error: "},
        {"an offer larger than the archives' cap",
         [&](InstallHost& h) {
             const QByteArray archive = h.serve(newRelease);
             // 1 << 31 is 2147483648, twice the limit of 1073741824. The cast keeps the shift in
             // 64 bits, where the result stays positive. The archive really served is small, so
             // the refusal rests on the offered size.
             h.offer(kName, md5Hex(archive), qint64(1) << 31, TestUpdateService::fileAnswer(kArchive));
         },
         "ERROR   PluginManager: The plugin update is not downloaded: the offered archive of 2147483648 bytes is larger "
         "than the limit of 1073741824 bytes."},
        {"a zip-slip archive",
         [&](InstallHost& h) { offerArchive(h, h.serve(newRelease, {TestSupport::zipEntry("build/../../escaped.txt", "x")})); },
         "PluginManager: Plugin failed to extract!"},
        {"no bundle in build",
         [&](InstallHost& h) { offerArchive(h, h.serve(QString(), {TestSupport::zipEntry("build/other.plugin/Contents/x", "x")})); },
         "PluginManager: Plugin format is invalid for update."},
        {"signed with a foreign key",
         [&](InstallHost& h) {
             // A copy is signed, so the built fixture that other tests use keeps its own
             // signature. The signature fits the copied files; the key is the one thing that is
             // not accepted.
             const QString copy = h.root.path() + "/foreign/" + kName + ".plugin";
             ASSERT_TRUE(QDir().mkpath(h.root.path() + "/foreign"));
             ASSERT_EQ(Utility::copyDirectory(newRelease, copy), std::nullopt);
             QString error;
             ASSERT_TRUE(BundleSigner::generateKeyPair(h.root.path() + "/foreign.pem", h.root.path() + "/foreign.pub", &error));
             ASSERT_TRUE(BundleSigner(h.root.path() + "/foreign.pem").signBundle(copy, &error)) << error.toStdString();
             offerArchive(h, h.serve(copy));
         },
         "PluginManager: Plugin format is invalid for update."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A host of its own for each case, so that a log line or report of one case cannot satisfy
        // the next.
        InstallHost host;
        host.installOld();
        // Kept for a byte comparison at the end, which would also show a library replaced by
        // another one under the same version.
        const QByteArray installed = TestSupport::readFile(host.bundle + "/Contents/MacOS/Fixture");
        // The archive is unpacked in "update.plugin_folder" inside PlugIns. The entry
        // "build/../../escaped.txt" climbs out of build and then out of that folder, which would
        // put it here.
        const QString sentinel = host.plugIns + "/escaped.txt";
        c.prepare(host);

        host.manager.requestPlugin(kName, c.update);
        ASSERT_TRUE(host.waitForReports(1)) << host.log.lines().join('\n').toStdString();
        EXPECT_TRUE(host.logged(c.line)) << host.log.lines().join('\n').toStdString();
        ASSERT_EQ(host.reports.reports().size(), 1);
        EXPECT_FALSE(host.reports.reports()[0].updated);
        EXPECT_TRUE(host.reports.reports()[0].requests.isEmpty());
        // A failed request has to leave the manager free for the next one.
        EXPECT_FALSE(host.manager.isUpdatingPlugin());

        EXPECT_EQ(bundleVersion(host.bundle), "1.0.0.9");
        EXPECT_EQ(TestSupport::readFile(host.bundle + "/Contents/MacOS/Fixture"), installed);
        EXPECT_TRUE(host.manager.verifyPluginFileCodeSigned(host.bundle));
        // The old instance still has its command, as none of the cases gets as far as stopping it.
        // The uninstall event missing below says the same of its hook.
        EXPECT_TRUE(host.manager.isPluginCommand(kCommand));
        EXPECT_FALSE(host.events().contains("uninstall"));
        EXPECT_FALSE(QFileInfo::exists(sentinel));
        EXPECT_TRUE(host.noLeftovers());
    }
}

// Installed and updated are separate outcomes: the bundle passes the signature check and is put in
// place, then fails to load, and the report says not updated.
TEST(PluginManagerInstall, ANewBundleThatDoesNotLoadIsReportedNotUpdated) {
    InstallHost host;
    // Validly signed, but its Info.plist names no principal class.
    const QByteArray archive = host.serve(TestSupport::fixturePluginBundle("noclass"));
    // The archive holds the noclass fixture under the name of the wanted plugin, so it is
    // installed as update.plugin.
    host.offer(kName, md5Hex(archive), archive.size(), TestUpdateService::fileAnswer(kArchive));

    host.manager.requestPlugin(kName, false);
    ASSERT_TRUE(host.waitForReports(1)) << host.log.lines().join('\n').toStdString();
    EXPECT_TRUE(host.logged("PluginManager: Plugin was installed to: " + host.bundle));
    EXPECT_TRUE(host.logged("PluginManager: Plugin not loaded: update"));
    EXPECT_FALSE(host.reports.reports()[0].updated);
    EXPECT_TRUE(host.reports.reports()[0].requests.isEmpty());
    EXPECT_FALSE(host.manager.isPluginLoaded(kName));
}

TEST(PluginManagerInstall, AFolderLeftByAnEarlierInstallIsReplaced) {
    InstallHost host;
    // What an install that ended halfway would leave. The stale file sits in build, where the
    // archive's entries go, so it would mix with them if the folder were used again as it is.
    TestSupport::writeFile(host.bundle + "_folder/build/stale.txt", "stale");
    const QByteArray archive = host.serve(TestSupport::fixturePluginBundle("update-1.0.10/" + kName));
    host.offer(kName, md5Hex(archive), archive.size(), TestUpdateService::fileAnswer(kArchive));

    host.manager.requestPlugin(kName, false);
    ASSERT_TRUE(host.waitForReports(1)) << host.log.lines().join('\n').toStdString();
    EXPECT_TRUE(host.logged("PluginManager: Removing previous folder: " + host.bundle + "_folder"));
    EXPECT_TRUE(host.reports.reports()[0].updated);
    EXPECT_TRUE(host.manager.isPluginLoaded(kName));
    // The old folder and the new unpacking share one path, so this covers the stale file as well.
    EXPECT_TRUE(host.noLeftovers());
}

// A new installation has no PlugIns folder: the first install makes it (mode 0755 whatever the
// umask). A link in its place is never followed: the install is refused and nothing is written
// through it.
TEST(PluginManagerInstall, TheFirstInstallMakesThePlugInsFolderButNeverFollowsALink) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "missing");
        InstallHost host;
        // rmdir removes nothing but an empty folder, which PlugIns is until something is
        // installed.
        ASSERT_TRUE(QDir().rmdir(host.plugIns));
        const QString elsewhere = host.root.path() + "/elsewhere";
        if (link) {
            ASSERT_TRUE(QDir().mkpath(elsewhere));
            ASSERT_TRUE(QFile::link(elsewhere, host.plugIns));
        }
        const QByteArray archive = host.serve(TestSupport::fixturePluginBundle("update-1.0.10/" + kName));
        host.offer(kName, md5Hex(archive), archive.size(), TestUpdateService::fileAnswer(kArchive));
        // Under umask 077 a folder made with mode 0755 would end up as 0700, so the 0755 checked
        // below has to be set explicitly. The umask belongs to the whole process: it stays changed
        // until the request has ended, and is put back before an ASSERT can leave the test.
        const mode_t previous = ::umask(077);
        host.manager.requestPlugin(kName, false);
        const bool ended = host.waitForReports(1);
        ::umask(previous);
        ASSERT_TRUE(ended) << host.log.lines().join('\n').toStdString();

        EXPECT_EQ(host.reports.reports()[0].updated, !link);
        EXPECT_EQ(host.manager.isPluginLoaded(kName), !link);
        // Refusing a link is an outcome with its own log line and must not appear as a failed
        // extraction.
        EXPECT_FALSE(host.logged("PluginManager: Plugin failed to extract!"));
        // The status has to be that of the item itself and not of a link's target, or S_ISLNK
        // below could not hold.
        const std::optional<struct stat> status = FileSystemCalls::itemStatus(host.plugIns);
        ASSERT_TRUE(status);
        if (link) {
            EXPECT_TRUE(S_ISLNK(status->st_mode));
            EXPECT_TRUE(host.logged("PluginManager: The PlugIns folder cannot be used: "));
            EXPECT_TRUE(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
        } else {
            EXPECT_TRUE(S_ISDIR(status->st_mode));
            // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so 0755
            // also says that none of them is set.
            EXPECT_EQ(status->st_mode & 07777, 0755u);
            EXPECT_EQ(bundleVersion(host.bundle), "1.0.0.10");
            EXPECT_TRUE(host.manager.verifyPluginFileCodeSigned(host.bundle));
        }
        // Holds for both rounds: a refused install leaves nothing in the updates folder either.
        EXPECT_TRUE(QDir(DownloadManager::updatesFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    }
}
