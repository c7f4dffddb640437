/*
 * Checks the settings store through its values in memory, the decrypted content of its file and
 * the lines it logs. Most tests first move every value off its default, then load or save, and
 * compare all twelve values at once, so that a value wrongly kept or reset shows up. A temporary
 * root comes first in each test, because the settings file's path depends on it. The user-agent
 * state is passed to the expected defaults separately, since loading leaves it alone unless the
 * file supplies a usable one.
 */
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/DataAESCrypt.h"
#include "foundation/FileEncryption.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "useragent/UserAgentSettings.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;

namespace {

// The whole captured line with its level, since the tests compare complete lines.
const QString kLoadFailed = QStringLiteral("ERROR   UserAgentSettings: Could not load useragent.dat setting file");
// Has 123 milliseconds past the full second, so a round trip that dropped them would be noticed.
const QDateTime kScanDate = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);

// Archives first and encrypts second, the order that storedDictionary() undoes. If encryption
// fails the result is empty, and a file written from it has zero bytes.
QByteArray encryptedArchive(const QVariant& root) {
    return FileEncryption::encryptData(KeyedArchive::archivedData(root)).value_or(QByteArray());
}

bool writeSettingsFile(const QByteArray& bytes) { return TestSupport::writeFile(UserAgentSettings::settingsFilePath(), bytes); }

// Reads the file without going through UserAgentSettings, so a mistake made alike in save() and
// load() can't hide. A file that can't be decrypted or unarchived gives an empty map, which then
// fails the comparison.
QVariantMap storedDictionary() {
    const std::optional<QByteArray> archive = FileEncryption::decryptData(TestSupport::readFile(UserAgentSettings::settingsFilePath()));
    if (!archive) return {};
    return KeyedArchive::unarchivedObject(*archive, KeyedArchive::valueClasses()).value_or(QVariant()).toMap();
}

// Every value of a store, as one dictionary to compare (absent texts and date as invalid values).
QVariantMap values(const UserAgentSettings& settings) {
    // An absent value becomes an invalid QVariant, which keeps "not set" apart from a text that is
    // set but empty.
    const auto optional = [](const auto& value) { return value ? QVariant(*value) : QVariant(); };
    // The keys follow the getters and not the file: `allowRunThreatScan` here is stored as
    // "allowUsersToRunThreatScan".
    return {{"showMenuIcon", settings.showMenuIcon()},
            {"allowRunThreatScan", settings.allowRunThreatScan()},
            {"allowUserCheckForUpdates", settings.allowUserCheckForUpdates()},
            {"protectionName", optional(settings.protectionName())},
            {"lastScanDateTime", optional(settings.lastScanDateTime())},
            {"signatureRulesVersion", optional(settings.signatureRulesVersion())},
            {"usernameStartedThreatScan", optional(settings.usernameStartedThreatScan())},
            {"rtpEnabled", settings.rtpEnabled()},
            {"appBlockEnabled", settings.appBlockEnabled()},
            {"logLevel", settings.logLevel()},
            {"userAgentState", settings.userAgentState()},
            {"userAgentDebug", settings.userAgentDebug()}};
}

// The values of a store with the defaults, the user-agent state aside.
QVariantMap defaults(qint64 userAgentState) {
    return {{"showMenuIcon", true},         {"allowRunThreatScan", false},  {"allowUserCheckForUpdates", false},
            {"protectionName", QVariant()}, {"lastScanDateTime", QVariant()}, {"signatureRulesVersion", QVariant()},
            {"usernameStartedThreatScan", QVariant()}, {"rtpEnabled", false}, {"appBlockEnabled", false},
            {"logLevel", qint64(3)},        {"userAgentState", userAgentState}, {"userAgentDebug", false}};
}

// A store whose every value differs from the defaults.
void changeEverything(UserAgentSettings& settings) {
    settings.setShowMenuIcon(false);
    settings.setAllowRunThreatScan(true);
    settings.setAllowUserCheckForUpdates(true);
    settings.setProtectionName(QString::fromUtf8("Schütz"));
    settings.setLastScanDateTime(kScanDate);
    settings.setSignatureRulesVersion(QString("2024.1"));
    // An empty text differs from the default, which is no text at all; it has to survive saving
    // and loading as such.
    settings.setUsernameStartedThreatScan(QString(""));
    settings.setRtpEnabled(true);
    settings.setAppBlockEnabled(true);
    settings.setLogLevel(5);
    settings.setUserAgentState(8);
    settings.setUserAgentDebug(true);
}

}  // namespace

TEST(UserAgentSettings, WithoutAFileTheDefaultsSilently) {
    ScopedRoot root;
    UserAgentSettings settings;
    // A new store holds the defaults before any load, with the state at 0.
    EXPECT_EQ(values(settings), defaults(0));
    changeEverything(settings);
    LogCapture log;
    // The values were all changed just before, so this also shows that a missing file resets them
    // and does not leave them as they were.
    settings.load();
    // The state is the daemon's own: neither the defaults nor a missing file touch it.
    EXPECT_EQ(values(settings), defaults(8));
    EXPECT_TRUE(log.lines().isEmpty());
    changeEverything(settings);
    settings.setDefaults();
    EXPECT_EQ(values(settings), defaults(8));
    EXPECT_EQ(UserAgentSettings::settingsFilePath(), FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData) + "/useragent.dat");
}

TEST(UserAgentSettings, EveryValueRoundTripsUnderItsKey) {
    ScopedRoot root;
    UserAgentSettings written;
    // Unset texts and date are left out of the file.
    written.save();
    // Eight of the twelve values: the three texts and the date are unset. QMap sorts its keys, so
    // the list has to be in alphabetical order.
    EXPECT_EQ(storedDictionary().keys(),
              QStringList({"allowUserCheckForUpdates", "allowUsersToRunThreatScan", "appBlockEnabled", "logLevel", "rtpEnabled",
                           "showMenuIcon", "userAgentDebug", "userAgentState"}));

    changeEverything(written);
    written.save();
    const QVariantMap stored = storedDictionary();
    EXPECT_EQ(stored, written.dictionary());
    // All twelve are present now, the empty user name among them.
    EXPECT_EQ(stored.size(), 12);
    EXPECT_EQ(stored.value("allowUsersToRunThreatScan"), QVariant(true));
    EXPECT_FALSE(stored.contains("allowRunThreatScan"));
    // Comparing QVariants converts between numeric types, so the stored types are checked on their
    // own.
    EXPECT_EQ(stored.value("logLevel").typeId(), QMetaType::LongLong);
    EXPECT_EQ(stored.value("userAgentState").typeId(), QMetaType::LongLong);
    EXPECT_EQ(stored.value("rtpEnabled").typeId(), QMetaType::Bool);
    EXPECT_EQ(stored.value("lastScanDateTime"), QVariant(kScanDate));

    // A second store, so that what it holds after load() can only have come from the file.
    UserAgentSettings read;
    read.load();
    EXPECT_EQ(values(read), values(written));
}

// Each case writes `file`, loads it over a store full of other values and expects the defaults
// with `changes` on top. Numbers convert: 0 is false, 2 is true, 4.9 is cut to 4 and true becomes
// 1. Texts under the keys of flags and integers are not parsed, so "5" leaves the log level at 3.
TEST(UserAgentSettings, TheFilesValuesOverTheDefaultsWrongKindsCountAsMissing) {
    const struct {
        const char* name;
        QVariantMap file;
        // A key of `file` that is missing here was of the wrong kind and is expected to fall back.
        QVariantMap changes;  // from the defaults, with the state 7 kept in memory
    } cases[] = {
        {"only the log level", {{"logLevel", qint64(5)}}, {{"logLevel", qint64(5)}}},
        {"numbers as flags and integers",
         {{"showMenuIcon", qint64(0)}, {"rtpEnabled", qint64(2)}, {"logLevel", 4.9}, {"userAgentState", true}},
         {{"showMenuIcon", false}, {"rtpEnabled", true}, {"logLevel", qint64(4)}, {"userAgentState", qint64(1)}}},
        {"numbers under texts' keys read as their text",
         {{"protectionName", qint64(12)}, {"signatureRulesVersion", 2.5}},
         {{"protectionName", "12"}, {"signatureRulesVersion", "2.5"}}},
        {"texts under flags' and integers' keys", {{"showMenuIcon", "no"}, {"appBlockEnabled", "yes"}, {"logLevel", "5"}}, {}},
        {"a date, a dictionary and a text of the wrong kind",
         {{"lastScanDateTime", "2024-01-01"}, {"userAgentState", QVariantMap{{"a", 1}}}, {"protectionName", kScanDate}},
         {}},
        {"texts as stored, the date", {{"usernameStartedThreatScan", ""}, {"lastScanDateTime", kScanDate}},
         {{"usernameStartedThreatScan", ""}, {"lastScanDateTime", kScanDate}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRoot root;
        ASSERT_TRUE(writeSettingsFile(encryptedArchive(c.file)));
        UserAgentSettings settings;
        changeEverything(settings);
        // 7 is neither the default 0 nor the 8 set above. It stays when the file has no state or a
        // dictionary in its place, and gives way to 1 when the file says true.
        settings.setUserAgentState(7);
        LogCapture log;
        settings.load();
        QVariantMap expected = defaults(7);
        // insert() replaces the default under the same key, so the map keeps its twelve entries.
        for (auto it = c.changes.constBegin(); it != c.changes.constEnd(); ++it) expected.insert(it.key(), it.value());
        EXPECT_EQ(values(settings), expected);
        // A value of the wrong kind is passed over silently; only a file that can't be read as a
        // whole logs a line.
        EXPECT_TRUE(log.lines().isEmpty());
    }
}

// Covers each stage of reading: decrypting, unarchiving, and the type of the root. The last case
// has a list as a value, and that refuses the whole file, whereas the dictionary under
// "userAgentState" in the test above only made one value count as missing.
TEST(UserAgentSettings, AFileThatCannotBeReadLeavesTheDefaultsWithTheLoadLine) {
    const QVariantMap valid = {{"logLevel", qint64(5)}};
    const struct {
        const char* name;
        // A function, so that the bytes are built when the case runs, after its temporary root is
        // in place.
        std::function<QByteArray()> file;
    } cases[] = {
        {"zero bytes", [] { return QByteArray(); }},
        {"not encrypted", [&] { return KeyedArchive::archivedData(valid); }},
        {"another key", [&] { return DataAESCrypt::AES256EncryptWithKey(KeyedArchive::archivedData(valid), "000000001").value(); }},
        {"cut short", [&] { return encryptedArchive(valid).left(16); }},
        {"not a dictionary", [] { return encryptedArchive(QString("settings")); }},
        {"a class it does not take", [] { return encryptedArchive(QVariantMap{{"logLevel", QVariantList{5}}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRoot root;
        ASSERT_TRUE(writeSettingsFile(c.file()));
        UserAgentSettings settings;
        changeEverything(settings);
        LogCapture log;
        settings.load();
        // The old values don't survive a failed load: the log level goes from 5 to 3, and only the
        // state keeps its 8.
        EXPECT_EQ(values(settings), defaults(8));
        EXPECT_EQ(log.lines(), QStringList{kLoadFailed});
    }
}

TEST(UserAgentSettings, AValueTheFileCannotHoldIsRefusedSoSavesGoOn) {
    ScopedRoot root;
    UserAgentSettings settings;
    settings.setProtectionName(QString("Guard"));
    LogCapture log;
    // Joined from pieces because a literal with a zero character inside would end there when
    // converted to a QString.
    settings.setProtectionName(QString("Gu") + QChar(0) + "ard");
    // A default-constructed QDateTime is invalid. It is refused like the text, and the date stays
    // unset.
    settings.setLastScanDateTime(QDateTime());
    EXPECT_EQ(log.lines(), QStringList({"ERROR   UserAgentSettings: protectionName cannot be stored; it keeps its value.",
                                        "ERROR   UserAgentSettings: lastScanDateTime cannot be stored; it keeps its value."}));
    EXPECT_EQ(settings.protectionName(), QString("Guard"));
    EXPECT_EQ(settings.lastScanDateTime(), std::nullopt);
    log.clear();
    // The refused values didn't get into the store, so saving works and writes the earlier name.
    settings.save();
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(storedDictionary().value("protectionName"), QVariant("Guard"));
}

// Each thread sets its own value and then saves the whole store. If an older snapshot could be
// written after a newer one, some of the eight changes would be missing from the file at the end.
TEST(UserAgentSettings, EightThreadsThatEachChangeOneValueAndSaveLeaveAllEightInTheFile) {
    ScopedRoot root;
    UserAgentSettings settings;
    const std::vector<std::function<void()>> changes = {
        [&] { settings.setShowMenuIcon(false); },       [&] { settings.setAllowRunThreatScan(true); },
        [&] { settings.setRtpEnabled(true); },          [&] { settings.setAppBlockEnabled(true); },
        [&] { settings.setLogLevel(5); },               [&] { settings.setUserAgentState(4); },
        [&] { settings.setProtectionName(QString("Guard")); }, [&] { settings.setLastScanDateTime(kScanDate); },
    };
    // The first save to have taken its snapshot waits, at most a while, for every other save to
    // end: saves that did not wait for it would leave its older snapshot on disk last.
    std::atomic<int> done{0};
    std::atomic<bool> first{true};
    settings.setSaveHookForTesting([&] {
        // exchange() returns true to one caller only, so a single save is held back and the others
        // pass straight through.
        if (!first.exchange(false)) return;
        // When saves wait for one another, the other seven can't end while the first is held, so
        // the hook gives up after these 500 milliseconds and the test goes on. When they don't,
        // `done` reaches 7 and the held save writes its old snapshot last.
        const QDeadlineTimer deadline(500);
        while (done < int(changes.size()) - 1 && !deadline.hasExpired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::vector<std::thread> threads;
    for (const std::function<void()>& change : changes) {
        // The captured reference leads to an element of `changes`, which stays alive until all
        // threads are joined.
        threads.emplace_back([&] {
            change();
            settings.save();
            // Counted after save() has returned, so the hook sees finished saves and not merely
            // started ones.
            ++done;
        });
    }
    for (std::thread& thread : threads) thread.join();

    UserAgentSettings read;
    read.load();
    // The state of 4 is one of the eight changes; the other seven are inserted below.
    QVariantMap expected = defaults(4);
    expected.insert({{"showMenuIcon", false}, {"allowRunThreatScan", true}, {"rtpEnabled", true}, {"appBlockEnabled", true},
                     {"logLevel", qint64(5)}, {"protectionName", "Guard"}, {"lastScanDateTime", kScanDate}});
    EXPECT_EQ(values(read), expected);
}
