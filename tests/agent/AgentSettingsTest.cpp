#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <atomic>
#include <functional>
#include <thread>

#include "BuildConfig.h"
#include "agent/shared/AgentSettings.h"
#include "foundation/DataAESCrypt.h"
#include "foundation/FileEncryption.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "foundation/Utility.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;

namespace {

using TextGetter = std::optional<QString> (AgentSettings::*)() const;
using TextSetter = void (AgentSettings::*)(const std::optional<QString>&);

enum class OnMissingKey { Keeps, Clears, TakesDefault };

struct TextField {
    const char* key;
    TextGetter get;
    TextSetter set;
    OnMissingKey missing;
};

// Every text the file keeps, and what a load does when the file lacks its key.
const TextField kTextFields[] = {
    {"accountToken", &AgentSettings::accountToken, &AgentSettings::setAccountToken, OnMissingKey::Keeps},
    {"authToken", &AgentSettings::authToken, &AgentSettings::setAuthToken, OnMissingKey::Keeps},
    {"refreshToken", &AgentSettings::refreshToken, &AgentSettings::setRefreshToken, OnMissingKey::Keeps},
    {"orvestaMachineID", &AgentSettings::orvestaMachineID, &AgentSettings::setOrvestaMachineID, OnMissingKey::Keeps},
    {"channel", &AgentSettings::channel, &AgentSettings::setChannel, OnMissingKey::TakesDefault},
    {"policyETAG", &AgentSettings::policyETAG, &AgentSettings::setPolicyETAG, OnMissingKey::Keeps},
    {"scheduleETAG", &AgentSettings::scheduleETAG, &AgentSettings::setScheduleETAG, OnMissingKey::Keeps},
    {"exclusionsETAG", &AgentSettings::exclusionsETAG, &AgentSettings::setExclusionsETAG, OnMissingKey::Keeps},
    {"agentInfoHash", &AgentSettings::agentInfoHash, &AgentSettings::setAgentInfoHash, OnMissingKey::Keeps},
    {"wendrakeEndpoint", &AgentSettings::wendrakeEndpoint, &AgentSettings::setWendrakeEndpoint, OnMissingKey::Keeps},
    {"accountID", &AgentSettings::orvesta_account_id, &AgentSettings::setOrvesta_account_id, OnMissingKey::Keeps},
    {"groupID", &AgentSettings::orvesta_group_id, &AgentSettings::setOrvesta_group_id, OnMissingKey::Keeps},
    {"policyID", &AgentSettings::orvesta_policy_id, &AgentSettings::setOrvesta_policy_id, OnMissingKey::Keeps},
    {"machineObjectGuid", &AgentSettings::machine_object_id, &AgentSettings::setMachine_object_id, OnMissingKey::TakesDefault},
    {"requestedGroupId", &AgentSettings::requested_group_id, &AgentSettings::setRequested_group_id, OnMissingKey::TakesDefault},
    {"lastHostName", &AgentSettings::lastHostName, &AgentSettings::setLastHostName, OnMissingKey::Clears},
    {"lastOSVersion", &AgentSettings::lastOSVersion, &AgentSettings::setLastOSVersion, OnMissingKey::Clears},
    {"lastWendrakeEndpoint", &AgentSettings::lastWendrakeEndpoint, &AgentSettings::setLastWendrakeEndpoint, OnMissingKey::Clears},
    {"lastNetworkInterfaces", &AgentSettings::lastNetworkInterfaces, &AgentSettings::setLastNetworkInterfaces, OnMissingKey::Clears},
    {"lastPolicyETAG", &AgentSettings::lastPolicyETAG, &AgentSettings::setLastPolicyETAG, OnMissingKey::Clears},
    {"lastScheduleHash", &AgentSettings::lastScheduleHASH, &AgentSettings::setLastScheduleHASH, OnMissingKey::Clears},
    {"lastPalomirChannel", &AgentSettings::lastPalomirChannel, &AgentSettings::setLastPalomirChannel, OnMissingKey::Clears},
    {"lastAgentVersion", &AgentSettings::lastAgentVersion, &AgentSettings::setLastAgentVersion, OnMissingKey::Clears},
    {"lastPluginVersions", &AgentSettings::lastPluginVersions, &AgentSettings::setLastPluginVersions, OnMissingKey::Clears},
    {"orvestaURL", &AgentSettings::orvestaURL, &AgentSettings::setOrvestaURL, OnMissingKey::TakesDefault},
    {"lastBootID", &AgentSettings::lastBootID, &AgentSettings::setLastBootID, OnMissingKey::Clears},
};

const QString kFailedLoad = QStringLiteral("ERROR   AgentSettings: Failed to load the settings.dat file.");
const QString kConsoleUrl = QString::fromUtf8(BuildConfig::kConsoleUrl);

// The value a load gives a field whose key the file lacks.
std::optional<QString> defaultOf(const QString& key) {
    if (key == "channel") return QString("release");
    if (key == "orvestaURL") return kConsoleUrl;
    return QString("");
}

QByteArray encryptedArchive(const QVariant& root) {
    return FileEncryption::encryptData(KeyedArchive::archivedData(root)).value_or(QByteArray());
}

// The file's dictionary as it is stored.
QVariantMap storedDictionary() {
    const std::optional<QByteArray> archive = FileEncryption::decryptData(TestSupport::readFile(AgentSettings::settingsFilePath()));
    if (!archive) return {};
    return KeyedArchive::unarchivedObject(*archive, KeyedArchive::valueClasses()).value_or(QVariant()).toMap();
}


}  // namespace

TEST(AgentSettings, LoadOverMissingEmptyForeignAndValidFiles) {
    const QVariantMap valid = {{"accountToken", "file-token"},
                               {"channel", "beta"},
                               {"logLevel", qint64(4)},
                               {"orvestaURL", "https://console.example.test/"}};
    const struct {
        const char* name;
        std::optional<std::function<QByteArray()>> file;  // no file at all when absent
        bool failed;
    } cases[] = {
        {"missing", std::nullopt, false},
        {"zero bytes", [] { return QByteArray(); }, true},
        {"another key", [&] { return DataAESCrypt::AES256EncryptWithKey(KeyedArchive::archivedData(valid), "000000001").value(); }, true},
        {"not a dictionary", [] { return encryptedArchive(QString("settings")); }, true},
        {"valid", [&] { return encryptedArchive(valid); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRoot root;
        AgentSettings settings;
        settings.setAccountToken(QString("memory-token"));
        settings.setLastHostName(QString("memory-host"));
        settings.setChannel(QString("dev"));
        settings.setLogLevel(5);
        settings.setDebugNotifications(true);
        if (c.file) {
            ASSERT_TRUE(TestSupport::writeFile(AgentSettings::settingsFilePath(), (*c.file)()));
        }

        const QByteArray bytes = c.file ? TestSupport::readFile(AgentSettings::settingsFilePath()) : QByteArray();
        LogCapture log;
        const AgentSettings::LoadOutcome outcome = settings.load();

        const bool fromFile = QString(c.name) == "valid";
        const QString kept = AgentSettings::settingsFilePath() + ".corrupt";
        EXPECT_EQ(outcome, c.failed ? AgentSettings::LoadOutcome::Unreadable
                           : fromFile ? AgentSettings::LoadOutcome::Loaded
                                      : AgentSettings::LoadOutcome::Missing);
        EXPECT_EQ(settings.unreadableFileSetAside(), c.failed);
        // An unreadable file is set aside, so that the next save does not write over it.
        EXPECT_EQ(log.lines(), c.failed ? QStringList({kFailedLoad, "ERROR   AgentSettings: The unreadable file is kept as " + kept})
                                        : QStringList{});
        EXPECT_EQ(QFileInfo::exists(kept), c.failed);
        if (c.failed) {
            EXPECT_EQ(TestSupport::readFile(kept), bytes);
            EXPECT_FALSE(QFileInfo::exists(AgentSettings::settingsFilePath()));
        }
        EXPECT_EQ(settings.accountToken(), QString(fromFile ? "file-token" : "memory-token"));
        EXPECT_EQ(settings.lastHostName(), fromFile ? std::nullopt : std::optional<QString>("memory-host"));
        EXPECT_EQ(settings.channel(), QString(fromFile ? "beta" : "release"));
        EXPECT_EQ(OrvestaPalomirWebService::instance().channel(), settings.channel());
        EXPECT_EQ(settings.logLevel(), fromFile ? 4 : 3);
        EXPECT_EQ(settings.orvestaURL(), fromFile ? QString("https://console.example.test/") : kConsoleUrl);
        EXPECT_EQ(settings.machine_object_id(), QString(""));
        EXPECT_EQ(settings.requested_group_id(), QString(""));
        EXPECT_EQ(settings.authToken(), std::nullopt);
        EXPECT_EQ(settings.pollingIntervalSecs(), 0);
        EXPECT_FALSE(settings.debugNotifications());
    }
}

TEST(AgentSettings, AReloadThatCannotReadTheFileKeepsEveryValueInMemory) {
    ScopedRoot root;
    AgentSettings settings;
    settings.setAccountToken(QString("account-secret"));
    settings.setAuthToken(QString("auth-secret"));
    settings.setOrvestaURL(QString("https://console.example.test/"));
    settings.setLogLevel(5);
    settings.save();
    const QVariantMap before = settings.dictionary();

    // Damaged: set aside, nothing in memory changes; gone: nothing changes either.
    ASSERT_TRUE(TestSupport::writeFile(AgentSettings::settingsFilePath(), "damaged"));
    LogCapture log;
    EXPECT_EQ(settings.reload(), AgentSettings::LoadOutcome::Unreadable);
    EXPECT_EQ(settings.dictionary(), before);
    EXPECT_EQ(TestSupport::readFile(AgentSettings::settingsFilePath() + ".corrupt"), "damaged");
    EXPECT_EQ(settings.reload(), AgentSettings::LoadOutcome::Missing);
    EXPECT_EQ(settings.dictionary(), before);
    EXPECT_EQ(log.linesWith(kFailedLoad).size(), 1);

    // The next save writes the values in memory; a reload that reads takes the file's.
    settings.save();
    AgentSettings stored;
    EXPECT_EQ(stored.load(), AgentSettings::LoadOutcome::Loaded);
    EXPECT_EQ(stored.authToken(), "auth-secret");
    EXPECT_EQ(stored.orvestaURL(), "https://console.example.test/");
    stored.setLogLevel(2);
    stored.save();
    EXPECT_EQ(settings.reload(), AgentSettings::LoadOutcome::Loaded);
    EXPECT_EQ(settings.logLevel(), 2);
}

TEST(AgentSettings, KeysMissingFromTheFileKeepOrClearTheirFields) {
    ScopedRoot root;
    // A store with nothing set writes no text or date keys at all.
    AgentSettings().save();
    const QVariantMap stored = storedDictionary();
    EXPECT_EQ(stored.keys(), QStringList({"firstAssetScan", "lastSystemUptime", "logLevel", "pollingInterval", "rebootPending"}));

    AgentSettings settings;
    for (const TextField& field : kTextFields) (settings.*field.set)(QString("memory"));
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    settings.setAuthTokenExpire(expiry);
    settings.setRefreshTokenExpire(expiry);
    settings.load();

    for (const TextField& field : kTextFields) {
        SCOPED_TRACE(field.key);
        switch (field.missing) {
        case OnMissingKey::Keeps: EXPECT_EQ((settings.*field.get)(), QString("memory")); break;
        case OnMissingKey::Clears: EXPECT_EQ((settings.*field.get)(), std::nullopt); break;
        case OnMissingKey::TakesDefault: EXPECT_EQ((settings.*field.get)(), defaultOf(field.key)); break;
        }
    }
    EXPECT_EQ(settings.authTokenExpire(), expiry);
    EXPECT_EQ(settings.refreshTokenExpire(), expiry);

    // Numbers and flags the file lacks keep their values too; the log level takes its default.
    settings.setPollingIntervalSecs(90);
    settings.setRebootPending(true);
    settings.setLastSystemUptime(1.5);
    settings.setFirstAssetScan(true);
    settings.setLogLevel(5);
    ASSERT_TRUE(TestSupport::writeFile(AgentSettings::settingsFilePath(), encryptedArchive(QVariantMap{{"channel", "beta"}})));
    settings.load();
    EXPECT_EQ(settings.channel(), QString("beta"));
    EXPECT_EQ(settings.pollingIntervalSecs(), 90);
    EXPECT_TRUE(settings.rebootPending());
    EXPECT_EQ(settings.lastSystemUptime(), 1.5);
    EXPECT_TRUE(settings.firstAssetScan());
    EXPECT_EQ(settings.logLevel(), 3);
}

TEST(AgentSettings, EveryFieldAndTypeRoundTrips) {
    ScopedRoot root;
    AgentSettings written;
    for (const TextField& field : kTextFields) (written.*field.set)(QString(field.key) + QString::fromUtf8("-värde"));
    const QDateTime authExpiry = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    const QDateTime refreshExpiry = QDateTime::fromMSecsSinceEpoch(-86400000, Qt::UTC);
    written.setAuthTokenExpire(authExpiry);
    written.setRefreshTokenExpire(refreshExpiry);
    written.setPollingIntervalSecs(-42);
    written.setLogLevel(5);
    written.setRebootPending(true);
    written.setLastSystemUptime(12345.678);
    written.setFirstAssetScan(true);
    written.setDebugNotifications(true);
    written.save();

    // The file keeps all 33 keys, each as an object of its own type.
    const QVariantMap stored = storedDictionary();
    EXPECT_EQ(stored.size(), 33);
    EXPECT_FALSE(stored.contains("debugNotifications"));
    EXPECT_EQ(stored.value("pollingInterval").typeId(), QMetaType::LongLong);
    EXPECT_EQ(stored.value("logLevel").typeId(), QMetaType::LongLong);
    EXPECT_EQ(stored.value("rebootPending").typeId(), QMetaType::Bool);
    EXPECT_EQ(stored.value("firstAssetScan").typeId(), QMetaType::Bool);
    EXPECT_EQ(stored.value("lastSystemUptime").typeId(), QMetaType::Double);
    EXPECT_EQ(stored.value("authTokenExpire").typeId(), QMetaType::QDateTime);

    AgentSettings read;
    read.load();
    EXPECT_EQ(read.dictionary(), written.dictionary());
    EXPECT_EQ(read.authToken(), QString::fromUtf8("authToken-värde"));
    EXPECT_EQ(read.lastScheduleHASH(), QString::fromUtf8("lastScheduleHash-värde"));
    EXPECT_EQ(read.authTokenExpire(), authExpiry);
    EXPECT_EQ(read.refreshTokenExpire(), refreshExpiry);
    EXPECT_EQ(read.pollingIntervalSecs(), -42);
    EXPECT_EQ(read.logLevel(), 5);
    EXPECT_TRUE(read.rebootPending());
    EXPECT_DOUBLE_EQ(read.lastSystemUptime(), 12345.678);
    EXPECT_TRUE(read.firstAssetScan());
    EXPECT_FALSE(read.debugNotifications());

    // Loading again changes nothing, and the reload after the store's own save switches the
    // debug notifications off.
    read.load();
    EXPECT_EQ(read.dictionary(), written.dictionary());
    written.load();
    EXPECT_FALSE(written.debugNotifications());
}

TEST(AgentSettings, FileIsCiphertextWithMode0600InAPrivateDataFolder) {
    ScopedRoot root;
    AgentSettings settings;
    settings.setAuthToken(QString("secret-auth-token"));
    settings.save();

    const QString path = AgentSettings::settingsFilePath();
    EXPECT_EQ(path, FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData) + "/settings.dat");
    const QByteArray bytes = TestSupport::readFile(path);
    EXPECT_FALSE(bytes.startsWith("bplist"));
    EXPECT_FALSE(bytes.contains("secret-auth-token"));
    EXPECT_TRUE(FileEncryption::decryptData(bytes).value_or(QByteArray()).startsWith("bplist00"));
    EXPECT_EQ(Utility::filePermissions(path) & 07777, 0600u);
    EXPECT_EQ(Utility::filePermissions(QFileInfo(path).path()) & 07777, 0700u);
}

TEST(AgentSettings, SaveHeldAfterItsSnapshotCannotOverwriteANewerSave) {
    ScopedRoot root;
    AgentSettings settings;
    settings.setAuthToken(QString("old-token"));
    QSemaphore snapshotTaken;
    QSemaphore release;
    std::atomic<int> saves{0};
    settings.setSaveHookForTesting([&] {
        if (saves.fetch_add(1) == 0) {
            snapshotTaken.release();
            release.acquire();
        }
    });

    std::thread older([&] { settings.save(); });
    ASSERT_TRUE(snapshotTaken.tryAcquire(1, 5000));
    // The newer values are set and saved while the older save holds its snapshot.
    settings.setAuthToken(QString("new-token"));
    std::atomic<bool> newerDone{false};
    std::thread newer([&] {
        settings.save();
        newerDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(newerDone.load());
    // Readers do not wait on a save.
    EXPECT_EQ(settings.authToken(), QString("new-token"));
    release.release();
    older.join();
    newer.join();

    AgentSettings read;
    read.load();
    EXPECT_EQ(read.authToken(), QString("new-token"));
}

TEST(AgentSettings, AValueTheFileCannotHoldIsRefusedAndLaterSavesSurvive) {
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    const struct {
        const char* key;
        std::function<void(AgentSettings&)> set;
        std::function<bool(const AgentSettings&)> kept;
    } cases[] = {
        {"wendrakeEndpoint", [](AgentSettings& s) { s.setWendrakeEndpoint(QString("wss://a") + QChar(0) + "b"); },
         [](const AgentSettings& s) { return s.wendrakeEndpoint() == QString("wss://push.invalid"); }},
        {"lastHostName", [](AgentSettings& s) { s.setLastHostName(QString("host") + QChar(0xdc80)); },
         [](const AgentSettings& s) { return s.lastHostName() == std::nullopt; }},
        {"authTokenExpire",
         [](AgentSettings& s) { s.setAuthTokenExpire(QDateTime::fromMSecsSinceEpoch(qint64(3e17), Qt::UTC)); },
         [&](const AgentSettings& s) { return s.authTokenExpire() == expiry; }},
        {"refreshTokenExpire", [](AgentSettings& s) { s.setRefreshTokenExpire(QDateTime()); },
         [](const AgentSettings& s) { return s.refreshTokenExpire() == std::nullopt; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ScopedRoot root;
        LogCapture log;
        AgentSettings settings;
        settings.setWendrakeEndpoint(QString("wss://push.invalid"));
        settings.setAuthTokenExpire(expiry);
        c.set(settings);
        EXPECT_TRUE(c.kept(settings));
        EXPECT_EQ(log.linesWith("cannot be stored"),
                  QStringList{"ERROR   AgentSettings: " + QString(c.key) + " cannot be stored; it keeps its value."});

        // The next token save reaches the file.
        settings.setAuthToken(QString("token-2"));
        settings.save();
        AgentSettings read;
        read.load();
        EXPECT_EQ(read.authToken(), QString("token-2"));
        EXPECT_TRUE(c.kept(read));
        EXPECT_TRUE(log.linesWith("Failed").isEmpty());
    }
}

TEST(AgentSettings, FieldsAreReadWhileOtherThreadsWriteAndLoad) {
    ScopedRoot root;
    AgentSettings settings;
    settings.setAuthToken(QString("token"));
    settings.save();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) settings.setAuthToken(QString("token-%1-%2").arg(i).arg(QString(64, 'x')));
        stop = true;
    });
    std::thread loader([&] {
        while (!stop) settings.load();
    });
    int read = 0;
    while (!stop) {
        const std::optional<QString> token = settings.authToken();
        ASSERT_TRUE(token);
        ASSERT_TRUE(token->startsWith("token"));
        ++read;
    }
    writer.join();
    loader.join();
    EXPECT_GT(read, 0);
}

// The daemon's store and the command line's both save the one file: a value one of them has not
// changed since it last read or wrote the file is written as the file holds it, so neither save
// undoes the other's change.
TEST(AgentSettings, ASaveKeepsTheValuesAnotherProcessWroteSinceThisStoreLastReadTheFile) {
    ScopedRoot root;
    AgentSettings daemon;
    daemon.setLogLevel(4);
    daemon.setAuthToken(QString("auth-1"));
    daemon.save();

    // The command line's own store: it loads, sets the level and saves.
    AgentSettings commandLine;
    commandLine.load();
    commandLine.setLogLevel(3);
    commandLine.setAccountToken(QString("account-from-command-line"));
    commandLine.save();

    // The daemon saves a value of its own before it has reloaded the file.
    daemon.setMachine_object_id(QString("object-1"));
    daemon.save();
    AgentSettings read;
    read.load();
    EXPECT_EQ(read.logLevel(), 3);
    EXPECT_EQ(read.accountToken(), QString("account-from-command-line"));
    EXPECT_EQ(read.machine_object_id(), QString("object-1"));
    EXPECT_EQ(read.authToken(), QString("auth-1"));
    // The daemon's memory takes the file's values at its reload, not at its save.
    EXPECT_EQ(daemon.logLevel(), 4);

    // A value the daemon changes after that is its own again; the command line's other one stays.
    daemon.setLogLevel(5);
    daemon.save();
    read.load();
    EXPECT_EQ(read.logLevel(), 5);
    EXPECT_EQ(read.accountToken(), QString("account-from-command-line"));

    // A file that does not read is replaced by the store's values, as before.
    QFile file(AgentSettings::settingsFilePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not a settings file");
    file.close();
    daemon.setAuthToken(QString("auth-2"));
    daemon.save();
    AgentSettings fresh;
    fresh.load();
    EXPECT_EQ(fresh.authToken(), QString("auth-2"));
    EXPECT_EQ(fresh.logLevel(), 5);
    EXPECT_FALSE(fresh.accountToken().has_value());
}
