/*
 * Checks how OrvestaPalomirWebService asks for updates and judges the answers, using a local
 * console whose replies are scripted. A check posts to the manifest path; the service then turns
 * the reply into a status and a map and hands both to a CheckOutcome, whose fields the test
 * compares after waiting. Completions arrive on the main thread, so the recording needs no lock,
 * but the wait must let that thread's events run. The remaining tests make no request: they look
 * at the URLs built for method codes and at the endpoint and token read from a settings file.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <functional>
#include <sys/stat.h>

#include "BuildConfig.h"
#include "foundation/FolderPaths.h"
#include "foundation/JSONSerialization.h"
#include "foundation/PathCodec.h"
#include "inventory/MachineInfo.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "support/LogCapture.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::RecordedRequest;
using TestSupport::TestConsole;

namespace {

// Compared in the request header and also searched for in the log, so it has to be a text that
// does not turn up there by chance.
const QString kToken = "abcdefghij0123456789";
// The script key that the agent, user agent and plugin checks share, since all of them post to
// this one path.
const QString kManifest = "POST /api/v1/updates/manifest";

// Bodies are compared as parsed values, so the order of keys and the spacing do not matter. Text
// that is not JSON gives an invalid QVariant, which equals no expected map.
QVariant json(const QByteArray& text) { return JSONSerialization::JSONObjectWithData(text).value_or(QVariant()); }

// The calls of one check's completion.
struct CheckOutcome {
    // A plain int is enough: the completion and the waiting test run on the same thread.
    int calls = 0;
    // Stays true once set, so one call on a wrong thread is not hidden by a later call on the
    // right one.
    bool offMainThread = false;
    // Not 0, because 0 is a real result here: the status when no server answered.
    qint64 status = -1;
    std::optional<QVariantMap> answer;

    // Holds a pointer to this object, which must therefore stay in scope until the completion has
    // come.
    OrvestaPalomirWebService::CheckCompletion completion() {
        return [this](qint64 s, const std::optional<QVariantMap>& a) {
            ++calls;
            offMainThread = offMainThread || QThread::currentThread() != QCoreApplication::instance()->thread();
            status = s;
            answer = a;
        };
    }
    bool wait() {
        return TestSupport::waitUntil([this] { return calls > 0; }, 15000);
    }
};

// A manifest answer offering one package; an empty field is left out.
QString manifest(const QString& name, const QString& semver, const QString& url) {
    // The result nests as manifest, packages, available_packages, file_hash. The name belongs to
    // the package, while semver and the download URL belong to the version offered inside it.
    QVariantMap available{{"md5", "0123456789abcdef0123456789abcdef"}};
    if (!semver.isEmpty()) available.insert("semver", semver);
    // The size is put in even when the URL is left out, so such an answer has a file_hash without
    // an address rather than no file_hash at all.
    QVariantMap fileHash{{"file_size", 1234}};
    if (!url.isEmpty()) fileHash.insert("url", url);
    available.insert("file_hash", fileHash);
    QVariantMap package{{"available_packages", QVariantList{available}}};
    if (!name.isEmpty()) package.insert("name", name);
    const QVariantMap answer{{"manifest", QVariantMap{{"packages", QVariantList{package}}}}};
    return QString::fromUtf8(JSONSerialization::dataWithJSONObject(answer, QJsonDocument::Compact).value_or(""));
}

// The channel is fixed at "release". In the request test the service is set to "beta", so these
// entries also show that plugin entries are sent as given and not rewritten to the service's
// channel.
QVariantMap installed(const QString& name, const QString& semver) {
    return {{"name", name}, {"semver", semver}, {"channel", "release"}};
}

}  // namespace

TEST(OrvestaPalomirWebService, ManifestRequestsCarryTheirBodyAndHeaders) {
    // An empty object offers nothing, so each check ends with its own "no update" status and the
    // test can concentrate on the request.
    TestConsole console({{kManifest, QVariantList{TestConsole::answer(200, "{}")}}});
    ASSERT_TRUE(console.ok());
    OrvestaPalomirWebService service({console.url(""), kToken});
    // Differs from the default channel "release", so finding it in the body proves that the
    // setting was used.
    service.setChannel(QString("beta"));
    service.setUserAgent(QString("QuelvaneMacOrvestaAgent/1.0.0"));
    const QString osVersion = MachineInfo::getOSVersion();
    const QString installationToken = "local_uuid:" + MachineInfo::getHardwareUUID();
    const QVariantList pluginEntries{installed("zul.mac.plugin.sample", "1.0.9")};
    const struct {
        const char* name;
        // Wraps checks with different parameters in one signature, so that the loop can run them
        // all alike.
        std::function<bool(OrvestaPalomirWebService::CheckCompletion)> check;
        const char* semver;
        QVariantList packages;
        qint64 nothingOffered;
    } cases[] = {
        {"agent daemon", [&](auto c) { return service.checkUpdatedAgent("1.0.0.1", "1.5.142", c); }, "1.0.0.1",
         {QVariantMap{{"name", "zul.mac.daemon"}, {"semver", "1.5.142"}, {"channel", "beta"}}}, UpdateStatusNoAgentUpdate},
        {"user agent", [&](auto c) { return service.checkUpdatedUserAgent("2.0.0.7", "2.0.7", c); }, "1.5.0",
         {QVariantMap{{"name", "zul.mac.useragent"}, {"semver", "2.0.7"}, {"channel", "beta"}}}, UpdateStatusNoAgentUpdate},
        {"plugin", [&](auto c) { return service.checkUpdatedPlugin("zul.mac.plugin.sample", pluginEntries, true, c); }, "1.5.0",
         pluginEntries, UpdateStatusNoPluginUpdate},
        {"plugin without entries", [&](auto c) { return service.checkUpdatedPlugin("x", {}, false, c); }, "1.5.0", {},
         UpdateStatusNoPluginUpdate},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // The console keeps the requests of earlier cases, so the count is taken first; exactly
        // one more afterwards means that a check neither repeats its request nor sends a second
        // one.
        const int before = console.requests().size();
        CheckOutcome outcome;
        ASSERT_TRUE(c.check(outcome.completion())) << c.name;
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.calls, 1) << c.name;
        EXPECT_FALSE(outcome.offMainThread) << c.name;
        EXPECT_EQ(outcome.status, c.nothingOffered) << c.name;
        ASSERT_EQ(console.requests().size(), before + 1) << c.name;
        const RecordedRequest request = console.requests().last();
        EXPECT_EQ(request.method, "POST") << c.name;
        EXPECT_EQ(request.path, "/api/v1/updates/manifest") << c.name;
        EXPECT_EQ(request.header("Authorization"), "Token token=" + kToken) << c.name;
        EXPECT_EQ(request.header("Accept"), "*/*") << c.name;
        EXPECT_EQ(request.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(request.header("User-Agent"), "QuelvaneMacOrvestaAgent/1.0.0") << c.name;
        // Whole maps are compared, so a surplus key fails as much as a missing one. For the plugin
        // check without entries, installed_packages must still be present as an empty list.
        const QVariantMap expected{{"product", "zul-mac"},
                                   {"build", "common"},
                                   {"semver", c.semver},
                                   {"os_version", osVersion},
                                   {"installation_token", installationToken},
                                   {"installed_packages", c.packages}};
        EXPECT_EQ(json(request.body), QVariant(expected)) << c.name << ": " << request.body.toStdString();
        // The token goes in the header only, never into the log.
        EXPECT_TRUE(log.linesWith(kToken).isEmpty()) << c.name;
    }
}

TEST(OrvestaPalomirWebService, AnswerRules) {
    TestConsole console;
    ASSERT_TRUE(console.ok());
    OrvestaPalomirWebService service({console.url(""), kToken});
    const QString loopbackURL = console.url("/files/a.zip");
    // The two plugin checks call the same method and differ in its third argument: false for an
    // install, true for an update.
    enum Check { Agent, UserAgent, PluginInstall, PluginUpdate };
    const QVariantList sample{installed("zul.mac.plugin.sample", "1.0.9")};
    const struct {
        const char* name;
        Check check;
        QString installedSemver;  // the agent checks' installed version
        // An install takes the offered package whatever its name or version. An update needs an
        // installed entry of the same name with a lower version, and a difference in build data
        // alone (1.0.9+b1 against 1.0.9+b2) is not higher. With no entries at all there is nothing
        // to compare with, so even 0.0.1 is accepted.
        QVariantList entries;     // the plugin checks' installed entries
        int status;
        QString body;
        // 200 means an update is offered; 224 and 225 are the service's own values for no agent
        // update and no plugin update, used when a 200 reply holds nothing suitable. Other HTTP
        // codes, 201 included, are passed on unchanged, even with a usable manifest in the body.
        qint64 expected;
        QString url = {};      // "url" added to a 200 answer
        // Plugin answers get the URL but no version, so their cases leave this empty.
        QString version = {};  // "version" added for the agent checks
    } cases[] = {
        {"agent newer", Agent, "1.5.142", {}, 200, manifest("zul.mac.daemon", "1.5.143", "cdn.example/a.zip"), 200,
         "https://cdn.example/a.zip", "1.5.143"},
        {"agent same", Agent, "1.5.142", {}, 200, manifest("zul.mac.daemon", "1.5.142", "cdn.example/a.zip"), 224},
        {"agent older", Agent, "1.5.142", {}, 200, manifest("zul.mac.daemon", "1.5.99", "cdn.example/a.zip"), 224},
        {"agent installed version empty", Agent, "", {}, 200, manifest("zul.mac.daemon", "9.0.0", "cdn.example/a.zip"), 224},
        {"agent offered version unparseable", Agent, "1.5.142", {}, 200, manifest("zul.mac.daemon", "1.5.0.143", "x/a.zip"), 224},
        {"agent pre-release installed", Agent, "1.5.143-beta", {}, 200, manifest("zul.mac.daemon", "1.5.143", "https://x/a.zip"), 200,
         "https://x/a.zip", "1.5.143"},
        {"agent pre-release offered", Agent, "1.5.143", {}, 200, manifest("zul.mac.daemon", "1.5.143-beta", "https://x/a.zip"), 224},
        {"agent without url", Agent, "1.0.0", {}, 200, manifest("zul.mac.daemon", "2.0.0", ""), 224},
        {"user agent newer, http elsewhere made https", UserAgent, "1.0.0", {}, 200,
         manifest("zul.mac.useragent", "1.0.1", "http://cdn.example/a.zip"), 200, "https://http://cdn.example/a.zip", "1.0.1"},
        {"user agent newer, http on loopback kept", UserAgent, "1.0.0", {}, 200, manifest("zul.mac.useragent", "1.0.1", loopbackURL),
         200, loopbackURL, "1.0.1"},
        {"plugin install whatever the version", PluginInstall, "", sample, 200, manifest("zul.mac.plugin.sample", "0.1.0", "x/p.zip"),
         200, "https://x/p.zip"},
        {"plugin install of another name", PluginInstall, "", sample, 200, manifest("other", "0.1.0", "x/p.zip"), 200,
         "https://x/p.zip"},
        {"plugin install without url", PluginInstall, "", sample, 200, manifest("zul.mac.plugin.sample", "2.0.0", ""), 225},
        {"plugin update newer", PluginUpdate, "", sample, 200, manifest("zul.mac.plugin.sample", "1.0.10", "x/p.zip"), 200,
         "https://x/p.zip"},
        {"plugin update of another name", PluginUpdate, "", sample, 200, manifest("zul.mac.plugin.other", "2.0.0", "x/p.zip"), 225},
        {"plugin update same text", PluginUpdate, "", sample, 200, manifest("zul.mac.plugin.sample", "1.0.9", "x/p.zip"), 225},
        {"plugin update same version, other text", PluginUpdate, "", {installed("zul.mac.plugin.sample", "1.0.9+b1")}, 200,
         manifest("zul.mac.plugin.sample", "1.0.9+b2", "x/p.zip"), 225},
        {"plugin update older", PluginUpdate, "", sample, 200, manifest("zul.mac.plugin.sample", "1.0.8", "x/p.zip"), 225},
        {"plugin update without entries", PluginUpdate, "", {}, 200, manifest("zul.mac.plugin.sample", "0.0.1", "x/p.zip"), 200,
         "https://x/p.zip"},
        {"agent, packages empty", Agent, "1.0.0", {}, 200, R"({"manifest":{"packages":[]}})", 224},
        {"plugin, packages empty", PluginInstall, "", sample, 200, R"({"manifest":{"packages":[]}})", 225},
        {"plugin, available packages not a list", PluginInstall, "", sample, 200,
         R"({"manifest":{"packages":[{"available_packages":{}}]}})", 225},
        {"plugin, no manifest", PluginInstall, "", sample, 200, R"({"packages":[]})", 225},
        {"plugin, 200 without a body", PluginInstall, "", sample, 200, "", 225},
        {"500 with JSON", Agent, "1.0.0", {}, 500, R"({"error":"boom"})", 500},
        {"500 with HTML", PluginInstall, "", sample, 500, "<html><body>boom</body></html>", 500},
        {"201 passed on", PluginInstall, "", sample, 201, manifest("zul.mac.plugin.sample", "2.0.0", "x/p.zip"), 201},
    };
    for (const auto& c : cases) {
        // Replaces the previous case's script; the console and the service stay the same
        // throughout the table.
        ASSERT_TRUE(console.setScript({{kManifest, QVariantList{TestConsole::answer(c.status, c.body)}}})) << c.name;
        CheckOutcome outcome;
        switch (c.check) {
        case Agent: service.checkUpdatedAgent("1.0.0.1", c.installedSemver, outcome.completion()); break;
        case UserAgent: service.checkUpdatedUserAgent("1.0.0.1", c.installedSemver, outcome.completion()); break;
        case PluginInstall: service.checkUpdatedPlugin("zul.mac.plugin.sample", c.entries, false, outcome.completion()); break;
        case PluginUpdate: service.checkUpdatedPlugin("zul.mac.plugin.sample", c.entries, true, outcome.completion()); break;
        }
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.status, c.expected) << c.name;
        // The expected answer is worked out from the body that was sent. A missing or HTML body
        // gives no answer at all, while a JSON object is handed on even with status 500, 224 or
        // 225.
        const std::optional<QVariant> body = c.body.isEmpty() ? std::nullopt : JSONSerialization::JSONObjectWithData(c.body.toUtf8());
        std::optional<QVariantMap> expected;
        if (body && body->typeId() == QMetaType::QVariantMap) expected = body->toMap();
        // The additions sit at the top level of the map, beside "manifest", which itself must come
        // back unaltered. Cases without an offer name no URL, so their map has to equal the body
        // exactly.
        if (expected && !c.url.isEmpty()) expected->insert("url", c.url);
        if (expected && !c.version.isEmpty()) expected->insert("version", c.version);
        EXPECT_EQ(outcome.answer, expected) << c.name;
    }
}

TEST(OrvestaPalomirWebService, FailuresWriteTheirLinesAndNoServerGivesZero) {
    TestConsole console;
    ASSERT_TRUE(console.ok());
    OrvestaPalomirWebService service({console.url(""), kToken});
    {
        // Lives for this block only, so the count below covers the lines of a single check.
        LogCapture log;
        // The offer is complete except for its URL, which makes the missing address the reason for
        // the refusal.
        ASSERT_TRUE(console.setScript({{kManifest, QVariantList{TestConsole::answer(
                                                       200, manifest("zul.mac.plugin.sample", "2.0.0", ""))}}}));
        CheckOutcome outcome;
        service.checkUpdatedPlugin("zul.mac.plugin.sample", {}, false, outcome.completion());
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.status, UpdateStatusNoPluginUpdate);
        EXPECT_EQ(log.linesWith("OrvestaPalomirWebService: Could not parse plugin download URL from Palomir response!").size(), 1);
    }
    {
        LogCapture log;
        ASSERT_TRUE(console.setScript({{kManifest, QVariantList{TestConsole::answer(503, R"({"error":"busy"})")}}}));
        CheckOutcome outcome;
        service.checkUpdatedAgent("1.0.0.1", "1.0.0", outcome.completion());
        ASSERT_TRUE(outcome.wait());
        // The text is matched up to the status code and the colon; what the service writes after
        // them is left open.
        EXPECT_EQ(log.linesWith("OrvestaPalomirWebService: checkUpdatedAgent error - status code: 503: ").size(), 1);
    }

    // Points at a port where nothing listens, so the connection itself fails and no HTTP status
    // exists.
    OrvestaPalomirWebService nowhere({QString("http://127.0.0.1:%1").arg(TestSupport::closedLoopbackPort()), kToken});
    // Both checks are started before either is waited for, so each needs an Outcome of its own,
    // and the two running side by side must not mix up their completions.
    CheckOutcome agent, plugin;
    nowhere.checkUpdatedAgent("1.0.0.1", "1.0.0", agent.completion());
    nowhere.checkUpdatedPlugin("zul.mac.plugin.sample", {}, false, plugin.completion());
    ASSERT_TRUE(agent.wait() && plugin.wait());
    EXPECT_EQ(agent.status, 0);
    EXPECT_EQ(agent.answer, std::nullopt);
    EXPECT_EQ(plugin.status, 0);
    EXPECT_EQ(plugin.answer, std::nullopt);
    // Each was waited for, so a total of 2 rules out a second call for either.
    EXPECT_EQ(agent.calls + plugin.calls, 2);
}

TEST(OrvestaPalomirWebService, URLsOfTheMethodCodes) {
    // A token is not needed to build a URL, so none is given.
    const OrvestaPalomirWebService service({"https://updates.example", std::nullopt});
    const struct {
        qint64 method;
        std::optional<QString> url;
    } cases[] = {
        {0, "https://updates.example/api/v1/updates/manifest.json"},
        {1, "https://updates.example/api/v1/health.json"},
        {300, "https://updates.example/api/v1/updates/manifest"},
        {310, "https://updates.example/api/v1/updates/manifest"},
        {350, "https://updates.example/api/v1/updates/manifest"},
        {400, "https://updates.example/api/v1/updates/manifest"},
        {401, "https://updates.example/api/v1/updates/manifest"},
        {2, std::nullopt},
        {299, std::nullopt},
        {402, std::nullopt},
    };
    // Codes 0 and 1 give paths ending in .json, and the listed codes from 300 to 401 share the
    // manifest path. 2, 299 and 402 lie just beside accepted codes and must give no URL rather
    // than a nearby one.
    for (const auto& c : cases) EXPECT_EQ(service.urlForMethod(c.method), c.url) << c.method;
}

TEST(OrvestaPalomirWebService, EndpointAndTokenFromTheRootOnlyFile) {
    TestSupport::ScopedRoot root;
    const QString file = FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + "/update_service.txt";
    const QString builtIn = QString(BuildConfig::kUpdateServiceUrl).remove(QRegularExpression("/+$"));
    const struct {
        const char* name;
        // No value means that the file is not created at all, which differs from a file that is
        // empty.
        std::optional<QByteArray> contents;
        mode_t mode;
        QString endpoint;
        // A token line with nothing after the equals sign does not count, so the later line with a
        // value is used; blanks, carriage returns and the # line do no harm. When others may write
        // to the file, its URL and its token are both ignored.
        std::optional<QString> token;
    } cases[] = {
        {"no file", std::nullopt, 0600, builtIn, std::nullopt},
        {"url and token", "url=https://updates.example/\ntoken=" + kToken.toUtf8() + "\n", 0600, "https://updates.example", kToken},
        {"token alone, lines with blanks and CRs", "  token = \r\n# comment\r\ntoken=" + kToken.toUtf8() + "\r\n", 0600, builtIn,
         kToken},
        {"url alone", "url=http://127.0.0.1:8080", 0600, "http://127.0.0.1:8080", std::nullopt},
        {"writable by others", "url=https://evil.example\ntoken=x", 0666, builtIn, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file. For the first case there is none, so the result is not
        // checked.
        QFile::remove(file);
        if (c.contents) {
            ASSERT_TRUE(TestSupport::writeFile(file, *c.contents)) << c.name;
            // Set explicitly, because the mode of a newly written file would otherwise depend on
            // the process's umask.
            ASSERT_EQ(::chmod(PathCodec::encode(file).constData(), c.mode), 0) << c.name;
        }
        // Has to start before the service is constructed, since the constructor is what reads the
        // file and writes the line looked for below.
        LogCapture log;
        const OrvestaPalomirWebService service;
        EXPECT_EQ(service.endpoint(), c.endpoint) << c.name;
        EXPECT_EQ(service.palomirToken(), c.token) << c.name;
        // The separately built PalomirService must arrive at the same endpoint from the same file.
        EXPECT_EQ(PalomirService().endpoint(), c.endpoint) << c.name;
        EXPECT_EQ(service.channel(), "release") << c.name;
        // 022 are the write bits of group and others. 0666 has both, so the refusal must be
        // logged; 0600 has neither, and the log is not looked at.
        if (c.mode & 022) {
            EXPECT_FALSE(log.linesWith("update_service.txt is not used").isEmpty()) << c.name;
        }
    }
}
