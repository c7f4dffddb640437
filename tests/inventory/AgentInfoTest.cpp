/*
 * Checks the document that AgentInfo builds for a machine, both as a map and as compact JSON text,
 * together with the MD5 hash of that text. Three inputs meet in it: machine facts served by a fake
 * probe, values held in AgentSettings, and plugins, schedules and the user agent path supplied by
 * an AgentInfoSources object. The tests set up a Machine before they construct AgentInfo, because
 * the constructor already reads host facts through the installed probe. The later tests vary one
 * input at a time: the user agent bundle, texts made of a NUL character, and values that JSON has
 * no form for.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>

#include "agent/shared/AgentSettings.h"
#include "foundation/FolderPaths.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Utility.h"
#include "inventory/AgentInfo.h"
#include "inventory/MachineInfo.h"
#include "support/BundleFixture.h"
#include "support/FakeSystemProbe.h"
#include "support/TestSupport.h"

using TestSupport::probedInterface;

namespace {

// The fields are public and the test keeps its own shared pointer, so a test can fill in plugins,
// tasks and path directly and reuse the same lists in its expectations.
class FakeSources : public AgentInfoSources {
public:
    QVariantList pluginDictionaries() const override { return plugins; }
    QList<ScheduleEntry> scheduledTasks() const override { return tasks; }
    QString userAgentFilePath() const override { return userAgentPath; }

    QVariantList plugins;
    QList<ScheduleEntry> tasks;
    QString userAgentPath = QStringLiteral("/nonexistent/UserAgent.app");
};

// A machine with en0 and en1 on IPv4, en2 without an address, and a loopback.
struct Machine {
    Machine() {
        probe->interfaceList = {
            probedInterface("lo", 1, "00:00:00:00:00:00", {"127.0.0.1"}, false),
            probedInterface("en0", 2, "00:1a:2b:3c:4d:5e", {"10.0.0.2"}),
            probedInterface("en1", 3, "00:1a:2b:3c:4d:5f", {"192.168.7.20", "192.168.7.21"}),
            probedInterface("en2", 4, "00:1a:2b:3c:4d:60", {}),
        };
        // The short and the canonical name differ on purpose, so a mix-up of host_name and
        // fully_qualified_host_name would show.
        probe->kernelHostName = QStringLiteral("mac-7");
        probe->canonical = QStringLiteral("mac-7.local");
        // VERSION_ID 12 is expected as os_version 12.0.0, and the release name joins NAME, the
        // code name and that padded version: "Debian GNU/Linux bookworm 12.0.0".
        probe->writeFile("/etc/os-release",
                         "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
    }
    // Must stay declared before scope, which is initialised from it. Members are destroyed in
    // reverse order, so the scope also ends before this pointer is released.
    std::shared_ptr<TestSupport::FakeSystemProbe> probe = std::make_shared<TestSupport::FakeSystemProbe>();
    TestSupport::ScopedProbe scope{probe};
    TestSupport::ScopedTimeZone zone{"America/New_York"};
};

// Absent text, text that does not parse and JSON that is not an object give an empty map, so a
// comparison in the caller fails instead of dereferencing an empty optional.
QVariantMap parsed(const std::optional<QString>& json) {
    if (!json) return {};
    return JSONSerialization::JSONObjectWithData(json->toUtf8()).value_or(QVariant()).toMap();
}

// A variant holding a null pointer differs from the invalid QVariant that value() returns for a
// missing key, so comparing with it tells a JSON null from an absent entry.
const QVariant null = QVariant::fromValue(nullptr);

}  // namespace

TEST(AgentInfo, GoldenDocumentFromTheMachineTheSettingsAndTheSources) {
    Machine machine;
    TestSupport::ScopedRoot root;
    AgentSettings settings;
    settings.setMachine_object_id("6f1c2a7e-guid");
    settings.setPolicyETAG("policy-etag-9");
    auto sources = std::make_shared<FakeSources>();
    sources->plugins = {QVariantMap{{"product_name", "Protection"}, {"sdk_version", "2.1"}, {"plugin_version", "5.0.3"}},
                        QVariantMap{{"product_name", "Assets"}, {"sdk_version", "2.1"}}};
    // The second task has no etag; its entry in the document must then lack the schedule_etag key
    // rather than carry an empty or null one.
    sources->tasks = {{"schedule-1", "etag-a"}, {"schedule-2", std::nullopt}};
    sources->userAgentPath = TestSupport::makeBundle(
        root.under("/Apps/UserAgent.app"),
        "<key>CFBundleExecutable</key><string>Sample</string><key>CFBundleVersion</key><string>3.2.1.7</string>");

    AgentInfo info(settings, sources);
    // Both setters are called with texts that must not surface: engine_version is expected from
    // Utility::getAppVersion() and object_guid from the settings.
    info.setEngineVersion("not part of the document");
    info.setMachineObjectGuid("not part of the document either");
    // Architecture, culture and application version are obtained through the same calls the
    // program offers, so the expectation holds whatever the build or host. The comparison covers
    // the whole map, so an additional key fails the test as well.
    const QVariantMap expected{
        {"host_name", "mac-7"},
        {"fully_qualified_host_name", "mac-7.local"},
        {"os_info", QVariantMap{{"os_platform", "MacOS"},
                                {"os_version", "12.0.0"},
                                {"os_architecture", MachineInfo::getOSArchitecture()},
                                {"os_release_name", "Debian GNU/Linux bookworm 12.0.0"},
                                {"os_type", "workstation"}}},
        {"engine_version", Utility::getAppVersion()},
        {"tray_version", "3.2.1.7"},
        {"object_guid", "6f1c2a7e-guid"},
        {"object_sid", ""},
        {"culture", MachineInfo::getLanguageCulture()},
        {"time_zone", "America/New_York"},
        {"policy_etag", "policy-etag-9"},
        {"nics", QVariantList{QVariantMap{{"mac_address", "00:1A:2B:3C:4D:5E"}, {"description", "en0"},
                                          {"ips", QVariantList{"10.0.0.2"}}},
                              QVariantMap{{"mac_address", "00:1A:2B:3C:4D:5F"}, {"description", "en1"},
                                          {"ips", QVariantList{"192.168.7.20"}}}}},
        {"plugins", sources->plugins},
        {"schedules", QVariantList{QVariantMap{{"schedule_id", "schedule-1"}, {"schedule_etag", "etag-a"}},
                                   QVariantMap{{"schedule_id", "schedule-2"}}}},
    };
    EXPECT_EQ(info.dictionary(), expected);
    const std::optional<QString> json = info.jsonString();
    ASSERT_TRUE(json);
    EXPECT_FALSE(json->contains('\n') || json->contains("\": ")) << "compact";
    EXPECT_EQ(parsed(json), expected);
    // The hash is the lower-case hex MD5 of the UTF-8 JSON text. This also requires that building
    // the text twice gives identical bytes.
    EXPECT_EQ(info.hash(), QString::fromLatin1(QCryptographicHash::hash(json->toUtf8(), QCryptographicHash::Md5).toHex()));

    // Facts are read when the object is made, the rest when the document is built.
    machine.probe->kernelHostName = QStringLiteral("mac-8");
    // The two cleared settings behave differently: the etag turns into an empty text, while
    // object_guid disappears from the document.
    settings.setPolicyETAG(std::nullopt);
    settings.setMachine_object_id(std::nullopt);
    const QVariantMap later = info.dictionary();
    EXPECT_EQ(later.value("host_name"), "mac-7");
    EXPECT_EQ(later.value("policy_etag"), "");
    EXPECT_FALSE(later.contains("object_guid"));
    // A second object made after the probe changed sees the new name, which shows that the old
    // name was kept by the first object and not by some shared store.
    EXPECT_EQ(AgentInfo(settings, sources).hostName(), "mac-8");
}

// The tray version has three outcomes: an empty text without a bundle, no key at all for a bundle
// that lacks CFBundleVersion, and otherwise the version itself.
TEST(AgentInfo, TrayVersionAndEmptyListsWithTheStandardSources) {
    Machine machine;
    const struct {
        const char* name;
        std::optional<QString> infoEntries;  // nil: no user agent at all
        std::optional<QString> trayVersion;  // nil: the key is left out
    } cases[] = {
        {"no user agent", std::nullopt, ""},
        {"a bundle without a version", "<key>CFBundleExecutable</key><string>Sample</string>", std::nullopt},
        {"a bundle with a version",
         "<key>CFBundleExecutable</key><string>Sample</string><key>CFBundleVersion</key><string>4.0.0.12</string>",
         "4.0.0.12"},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps a bundle planted by one case from being found by the
        // next.
        TestSupport::ScopedRoot root;
        if (c.infoEntries)
            TestSupport::makeBundle(FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + "/UserAgent.app",
                                    *c.infoEntries);
        AgentSettings settings;
        AgentInfo info(settings, AgentInfoSources::standard());
        EXPECT_EQ(info.getUserAgentVersion(), c.trayVersion) << c.name;
        const QVariantMap document = parsed(info.jsonString());
        EXPECT_EQ(document.contains("tray_version"), c.trayVersion.has_value()) << c.name;
        if (c.trayVersion) {
            EXPECT_EQ(document.value("tray_version"), *c.trayVersion) << c.name;
        }
        // Looks at the raw text because in the parsed map a missing key and an empty list would
        // both turn into an empty list.
        EXPECT_TRUE(info.jsonString()->contains(R"("plugins":[])")) << c.name;
        EXPECT_TRUE(info.jsonString()->contains(R"("schedules":[])")) << c.name;
        EXPECT_EQ(document.value("policy_etag"), "") << c.name;
        EXPECT_EQ(document.value("object_sid"), "") << c.name;
        EXPECT_FALSE(document.contains("object_guid")) << c.name;
        EXPECT_FALSE(document.contains("domain_name")) << c.name;
        EXPECT_FALSE(document.contains("dhcp_scope_name")) << c.name;
        EXPECT_EQ(document.value("os_info").toMap().value("os_type"), "workstation") << c.name;
    }
}

TEST(AgentInfo, TextsOfOneNulBecomeNullAtAnyDepthAndNothingElseChanges) {
    Machine machine;
    const QString nul(QChar(0));
    const QString quoteNul = QStringLiteral("x\"") + nul;
    const struct {
        const char* name;
        std::optional<QString> hostName;
        QVariantList plugins;
        QVariant hostNameAfter;
        QVariantList pluginsAfter;
    } cases[] = {
        {"top level", nul, {}, null, {}},
        {"inside a plugin dictionary", "mac-7",
         {QVariantMap{{"product_name", nul}, {"sdk_version", "2.1"}, {"list", QVariantList{nul, "a"}}}}, "mac-7",
         {QVariantMap{{"product_name", null}, {"sdk_version", "2.1"}, {"list", QVariantList{null, "a"}}}}},
        {"a quote before the NUL stays a text", quoteNul, {QVariantMap{{"product_name", quoteNul}}}, quoteNul,
         {QVariantMap{{"product_name", quoteNul}}}},
        {"a NUL within a longer text stays a text", nul + "a", {}, nul + "a", {}},
        {"a key of one NUL stays a key", "mac-7", {QVariantMap{{nul, "v"}}}, "mac-7", {QVariantMap{{nul, "v"}}}},
    };
    for (const auto& c : cases) {
        AgentSettings settings;
        auto sources = std::make_shared<FakeSources>();
        sources->plugins = c.plugins;
        AgentInfo info(settings, sources);
        info.setHostName(c.hostName);
        const std::optional<QString> json = info.jsonString();
        ASSERT_TRUE(json) << c.name;
        const std::optional<QVariant> document = JSONSerialization::JSONObjectWithData(json->toUtf8());
        // The text has to parse before its values are compared; otherwise a broken replacement
        // would appear as a mere mismatch of host_name.
        ASSERT_TRUE(document) << c.name << ": not JSON: " << json->toStdString();
        EXPECT_EQ(document->toMap().value("host_name"), c.hostNameAfter) << c.name;
        EXPECT_EQ(document->toMap().value("plugins"), c.pluginsAfter) << c.name;
    }
}

TEST(AgentInfo, ADocumentThatJsonCannotCarryHasNoText) {
    Machine machine;
    // A date and a byte array can sit in a QVariantMap but have no JSON form. One such value
    // inside a single plugin is enough to leave the whole document without text, and so without a
    // hash.
    for (const QVariant& value : {QVariant(QDateTime::currentDateTimeUtc()), QVariant(QByteArray("data"))}) {
        AgentSettings settings;
        auto sources = std::make_shared<FakeSources>();
        sources->plugins = {QVariantMap{{"product_name", "Protection"}, {"installed", value}}};
        AgentInfo info(settings, sources);
        EXPECT_EQ(info.jsonString(), std::nullopt) << value.typeName();
        EXPECT_EQ(info.hash(), std::nullopt) << value.typeName();
    }
}
