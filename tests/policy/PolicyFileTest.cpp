/*
 * Runs policy documents through PolicyFile and checks the values read from them, the stored text
 * and the encrypted file. Parsing and storing are separate steps: parsePolicyJSONDictionary
 * publishes a new snapshot of values, setPolicyJSONDictionary sets the text, and save writes it,
 * so tests that need a file call all three. A new PolicyFile on the same ScopedRoot loads that
 * file and stands for a restart. Documents that fail to parse must leave the previous snapshot and
 * file as they were, and the last test checks that concurrent readers see one whole snapshot.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <thread>
#include <vector>

#include "foundation/FileEncryption.h"
#include "foundation/StringAESCrypt.h"
#include "foundation/Utility.h"
#include "policy/PolicyFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;

namespace {

QVariantMap entry(const QString& os, const QString& packageName) {
    return {{"operating_system", os}, {"palomir_package_name", packageName}};
}

// A package carries no enabled key unless extra adds one, and without it the package counts as
// enabled. Keys in extra replace the defaults.
QVariantMap package(const QString& product, const QVariantList& entries, const QVariantMap& extra = {}) {
    QVariantMap p = {{"product_name", product}, {"schema_version", "2"}, {"palomir_os_packages", entries}};
    p.insert(extra);
    return p;
}

// The etag is derived from the name, so "A" gives "etag-A" and documents with different names
// differ in both.
QVariantMap document(const QVariantMap& policy, const QVariantList& packages, const QString& name = "Default") {
    return {{"name", name},
            {"etag", "etag-" + name},
            {"contents", QVariantMap{{"status", "active"}, {"schema_version", "1.0"}, {"policy", policy}, {"packages", packages}}}};
}

// Takes the contents as they are, so a test can give policy or packages a wrong kind, which the
// parameter types of document() rule out.
QVariantMap withContents(const QVariantMap& contents) { return {{"name", "Odd"}, {"contents", contents}}; }

// The result is the policy argument of document(), not a whole document.
QVariantMap options(const QVariantMap& flags) { return {{"endpoint_interface_options", flags}}; }

// Sets values that differ from the defaults, so a test can tell when they are lost. The three
// flags are on in three spellings, true, "yes" and 1, and the windows entry is there to be
// ignored.
QVariantMap goodDocument() {
    return document(
        {{"endpoint_interface_options", QVariantMap{{"show_tray_icon", true}, {"allow_run_threat_scan", "yes"}, {"display_rtp_events", 1}}},
         {"palomir_update_schedule", "FREQ=HOURLY;INTERVAL=6"}},
        {package("Protection", {entry("mac", "protection"), entry("windows", "protection-win")},
                 {{"policy", QVariantMap{{"level", "high"}}}})});
}

}  // namespace

// Reads each value back after one parse, and first pins what an unparsed store answers.
TEST(PolicyFile, APolicyGivesItsValues) {
    ScopedRoot root;
    LogCapture log;
    PolicyFile store;
    EXPECT_FALSE(store.policyJSON());
    // Before a parse there is no plugin list at all, which differs from the empty list that a
    // parsed policy without packages gives.
    EXPECT_FALSE(store.plugins());
    // One day in seconds, the fallback wherever no usable schedule is given.
    EXPECT_EQ(store.updateInterval(), 86400);

    ASSERT_TRUE(store.parsePolicyJSONDictionary(goodDocument()));
    EXPECT_EQ(store.policyName(), QString("Default"));
    EXPECT_EQ(store.policyETAG(), QString("etag-Default"));
    EXPECT_EQ(store.status(), QString("active"));
    EXPECT_EQ(store.schemaVersion(), QString("1.0"));
    EXPECT_TRUE(store.showTrayIcon());
    EXPECT_TRUE(store.allowRunThreatScan());
    EXPECT_TRUE(store.displayRTPNotifications());
    EXPECT_EQ(store.updateSchedule(), QString("FREQ=HOURLY;INTERVAL=6"));
    // Six hours of 3600 seconds each.
    EXPECT_EQ(store.updateInterval(), 21600);
    EXPECT_EQ(store.plugins(), QStringList({"protection"}));
    // Asserts the size, with an empty list standing in for a missing one, before at(0) is used
    // below.
    ASSERT_EQ(store.packages().value_or(QList<PackageInfo>()).size(), 1);
    const PackageInfo info = store.packages()->at(0);
    EXPECT_EQ(info.productName, QString("Protection"));
    // The package had two entries; the windows one is left out of the record as well as out of the
    // plugin list.
    ASSERT_EQ(info.palomirOSPackages.size(), 1);
    EXPECT_EQ(info.palomirOSPackages[0].palomirPackageName, QString("protection"));
    EXPECT_EQ(store.policyForPluginPackageName("protection"), QVariantMap({{"level", "high"}}));
    // A policy is found only through the name of a mac entry, even though both entries belong to
    // the same package.
    EXPECT_FALSE(store.policyForPluginPackageName("protection-win"));
    // Parsing leaves the stored text alone.
    EXPECT_FALSE(store.policyJSON());
}

// Shows which packages count: those not disabled that have at least one entry whose operating
// system is exactly "mac". "Mac" and "macos" do not match.
TEST(PolicyFile, PackagesEntriesAndEnabledFlags) {
    ScopedRoot root;
    LogCapture log;
    PolicyFile store;
    ASSERT_TRUE(store.parsePolicyJSONDictionary(document(
        {}, {package("Implicit", {entry("mac", "implicit")}),
             package("Off", {entry("mac", "off")}, {{"enabled", false}}),
             package("Elsewhere", {entry("windows", "w"), entry("Mac", "capital"), entry("macos", "long")}),
             package("First P", {entry("mac", "P")}, {{"policy", QVariantMap{{"n", 1}}}}),
             package("Second P", {entry("mac", "P")}, {{"enabled", "yes"}, {"policy", QVariantMap{{"n", 2}}}})})));
    // Both packages named "P" are kept, in document order; names are not merged.
    EXPECT_EQ(store.plugins(), QStringList({"implicit", "P", "P"}));
    QStringList products;
    for (const PackageInfo& p : store.packages().value_or(QList<PackageInfo>())) products.append(p.productName.value_or(""));
    // "Elsewhere" drops out as a whole because none of its entries match, and "Off" because it is
    // disabled.
    EXPECT_EQ(products, QStringList({"Implicit", "First P", "Second P"}));
    EXPECT_TRUE(store.isPluginEnabled("P"));
    EXPECT_FALSE(store.isPluginEnabled("off"));
    EXPECT_FALSE(store.isPluginEnabled("capital"));
    EXPECT_FALSE(store.policyForPluginPackageName("off"));
    // When two packages share a name, the later one supplies the policy, so n is 2 and not 1.
    EXPECT_EQ(store.policyForPluginPackageName("P"), QVariantMap({{"n", 2}}));
    EXPECT_EQ(log.linesWith("PolicyFile: Ignoring item: Off : not enabled").size(), 1);
}

// The contents may arrive as an object or as JSON text holding the same object, and both must give
// the same values.
TEST(PolicyFile, ContentsAsTextReadAsInline) {
    ScopedRoot root;
    LogCapture log;
    PolicyFile inlineStore;
    PolicyFile textStore;
    const QVariantMap inlineDocument = goodDocument();
    QVariantMap textDocument = inlineDocument;
    // Replaces the object with its own JSON text, leaving the name and etag outside it unchanged.
    textDocument["contents"] = QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(inlineDocument.value("contents").toMap())).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(inlineStore.parsePolicyJSONDictionary(inlineDocument));
    ASSERT_TRUE(textStore.parsePolicyJSONDictionary(textDocument));
    EXPECT_EQ(textStore.plugins(), inlineStore.plugins());
    EXPECT_EQ(textStore.updateInterval(), inlineStore.updateInterval());
    EXPECT_EQ(textStore.showTrayIcon(), inlineStore.showTrayIcon());
    EXPECT_EQ(textStore.policyForPluginPackageName("protection"), inlineStore.policyForPluginPackageName("protection"));

    // Contents that are not JSON give a policy with nothing set.
    textDocument["contents"] = QString("not json");
    // Text that is not JSON does not fail the parse. The values of the good document are replaced
    // by defaults, while the name, which stands outside the contents, is still read.
    ASSERT_TRUE(textStore.parsePolicyJSONDictionary(textDocument));
    EXPECT_FALSE(textStore.showTrayIcon() || textStore.allowRunThreatScan() || textStore.displayRTPNotifications());
    // The list is present but empty, unlike in a store that has parsed nothing.
    EXPECT_EQ(textStore.plugins(), QStringList());
    EXPECT_EQ(textStore.updateInterval(), 86400);
    EXPECT_EQ(textStore.policyName(), QString("Default"));
}

// Maps schedule rules to seconds, with one day as the fallback.
TEST(PolicyFile, UpdateIntervals) {
    struct Case {
        QVariant schedule;  // invalid: no key
        double seconds;
    };
    // The interval multiplies the unit: 30 minutes are 1800 seconds and 2 days are 172800. A
    // missing interval or one of 0 counts as 1, so the HOURLY rule with 0 gives 3600. WEEKLY is
    // not converted and gives the fallback, whatever its interval.
    const Case cases[] = {
        {QString("FREQ=HOURLY;INTERVAL=6"), 21600}, {QString("FREQ=MINUTELY;INTERVAL=30"), 1800},
        {QString("FREQ=DAILY"), 86400},              {QString("FREQ=DAILY;INTERVAL=2"), 172800},
        {QString("FREQ=WEEKLY;INTERVAL=2"), 86400},  {QString("FREQ=HOURLY;INTERVAL=0"), 3600},
        {QString("not a rule"), 86400},              {QString(""), 86400},
        {QVariant(), 86400},
    };
    ScopedRoot root;
    LogCapture log;
    PolicyFile store;
    // One store serves all rows, so the fallback rows also show that the interval of the row
    // before is not kept: WEEKLY comes after 172800 and must give 86400.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule.toString().toStdString());
        QVariantMap policy;
        // The invalid variant stands for a missing key, so nothing is inserted for it.
        if (c.schedule.isValid()) policy.insert("palomir_update_schedule", c.schedule);
        ASSERT_TRUE(store.parsePolicyJSONDictionary(document(policy, {})));
        EXPECT_EQ(store.updateInterval(), c.seconds);
    }
}

// Each parse starts from the defaults: a flag that the new document leaves out goes off instead of
// keeping its earlier value.
TEST(PolicyFile, AbsentFlagsAreOff) {
    ScopedRoot root;
    LogCapture log;
    PolicyFile store;
    ASSERT_TRUE(store.parsePolicyJSONDictionary(goodDocument()));
    ASSERT_TRUE(store.displayRTPNotifications());
    // Only show_tray_icon is given, and the text "0" reads as false. The other two flags were on
    // and are now absent.
    ASSERT_TRUE(store.parsePolicyJSONDictionary(document(options({{"show_tray_icon", "0"}}), {})));
    EXPECT_FALSE(store.displayRTPNotifications());
    EXPECT_FALSE(store.showTrayIcon());
    EXPECT_FALSE(store.allowRunThreatScan());
}

// One value of the wrong kind anywhere refuses the whole document, unlike the exclusions, where
// just the bad item is skipped.
TEST(PolicyFile, AValueOfTheWrongKindChangesNothing) {
    struct Case {
        const char* what;
        QVariantMap document;
    };
    // A null that is present in the document, as opposed to a missing key, which is accepted.
    const QVariant null = QVariant::fromValue(nullptr);
    // The rows reach each level: flags, options, policy, package list, package, entry list, entry
    // and package policy.
    const Case cases[] = {
        {"a null flag", document(options({{"show_tray_icon", null}}), {})},
        {"a list flag", document(options({{"display_rtp_events", QVariantList{true}}}), {})},
        {"an object flag", document(options({{"allow_run_threat_scan", QVariantMap{}}}), {})},
        {"a null enabled", document({}, {package("P", {entry("mac", "p")}, {{"enabled", null}})})},
        {"options not an object", document({{"endpoint_interface_options", QString("on")}}, {})},
        {"policy not an object", withContents({{"policy", QVariantList{}}})},
        {"packages not a list", withContents({{"packages", QVariantMap{}}})},
        {"a package not an object", document({}, {QString("p")})},
        {"an entry not an object", document({}, {package("P", {QString("mac")})})},
        {"entries not a list", document({}, {QVariantMap{{"palomir_os_packages", QString("mac")}}})},
        {"a package policy not an object", document({}, {package("P", {entry("mac", "p")}, {{"policy", QString("x")}})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRoot root;
        LogCapture log;
        PolicyFile store;
        // Puts values, text and file in place first, so that each row can show all of them
        // surviving.
        ASSERT_TRUE(store.parsePolicyJSONDictionary(goodDocument()));
        store.setPolicyJSONDictionary(goodDocument());
        store.save();
        const QByteArray file = TestSupport::readFile(store.filePath());
        // Holding the pointer keeps the old snapshot alive, so a new one cannot take its address
        // and pass the comparison below by chance.
        const std::shared_ptr<const PolicyFile::Values> before = store.values();
        log.clear();
        EXPECT_FALSE(store.parsePolicyJSONDictionary(c.document));
        // This compares pointers, not contents: a refused document must not publish a new
        // snapshot, not even an equal one.
        EXPECT_EQ(store.values(), before);
        EXPECT_TRUE(store.isPluginEnabled("protection"));
        EXPECT_EQ(store.updateInterval(), 21600);
        EXPECT_EQ(TestSupport::readFile(store.filePath()), file);
        // Counts the lines that hold both texts, so each refusal has to be logged exactly once.
        EXPECT_EQ(log.linesWith("EXCEPTION: ").filter("PolicyFile: parsePolicyJSONDictionary: ").size(), 1);
    }
    // A fresh store takes inputs that are no document at all: a missing dictionary, an empty text,
    // a JSON list and broken JSON.
    ScopedRoot root;
    LogCapture log;
    PolicyFile store;
    EXPECT_FALSE(store.parsePolicyJSONDictionary(std::nullopt));
    EXPECT_FALSE(store.parsePolicyJSON(""));
    EXPECT_FALSE(store.parsePolicyJSON("[1,2]"));
    EXPECT_FALSE(store.parsePolicyJSON("{broken"));
    // All four inputs are refused, but just two of them log a conversion error.
    EXPECT_EQ(log.linesWith("PolicyFile: Failed to convert policy JSON to a dictionary, error: ").size(), 2);
}

// Follows the text from save through the file to a second store, then removes the file in two
// ways.
TEST(PolicyFile, TheFileIsOneEncryptedLineAndSurvivesARestart) {
    ScopedRoot root;
    LogCapture log;
    PolicyFile store;
    const QVariantMap answer = goodDocument();
    ASSERT_TRUE(store.parsePolicyJSONDictionary(answer));
    // Parsing does not set the text, so without this call save would have no policy to write.
    store.setPolicyJSONDictionary(answer);
    store.save();

    const QByteArray bytes = TestSupport::readFile(store.filePath());
    EXPECT_FALSE(bytes.contains('\n'));
    // Decoding strictly and encoding again gives the same bytes only if the file is plain base64
    // with nothing around it, not even a final newline.
    EXPECT_EQ(QByteArray::fromBase64(bytes, QByteArray::AbortOnBase64DecodingErrors).toBase64(), bytes);
    EXPECT_EQ(FileEncryption::decryptString(QString::fromLatin1(bytes)), store.policyJSON());
    // The mask leaves the permission bits; 0600 lets the owner read and write and gives nobody
    // else access.
    EXPECT_EQ(Utility::filePermissions(store.filePath()) & 07777, 0600u);
    EXPECT_EQ(store.policyJSON(), PolicyFile::policyJSONStringFromDictionary(answer));

    // No parse is called on this store: its values come from the file that it loads when
    // constructed.
    PolicyFile restarted;
    EXPECT_EQ(restarted.policyJSON(), store.policyJSON());
    EXPECT_EQ(restarted.plugins(), store.plugins());
    EXPECT_EQ(restarted.updateInterval(), store.updateInterval());
    EXPECT_EQ(restarted.policyETAG(), store.policyETAG());
    EXPECT_EQ(restarted.showTrayIcon(), store.showTrayIcon());
    EXPECT_EQ(restarted.policyForPluginPackageName("protection"), store.policyForPluginPackageName("protection"));

    // An empty text removes the file; reset does the same and keeps the values.
    restarted.setPolicyJSON(QString(""));
    restarted.save();
    EXPECT_FALSE(QFile::exists(store.filePath()));
    // Both stores use the same path, so the file is already gone here, and reset has to cope with
    // that.
    store.reset();
    EXPECT_FALSE(QFile::exists(store.filePath()));
    // After reset the text is empty but present, whereas a store that never had one gives no
    // value.
    EXPECT_EQ(store.policyJSON(), QString(""));
    EXPECT_TRUE(store.isPluginEnabled("protection"));
}

// Whatever is wrong with the file, the store ends up as if nothing had been parsed.
TEST(PolicyFile, AFileThatCannotBeReadIsNoPolicy) {
    struct Case {
        const char* what;
        std::optional<QByteArray> bytes;  // nullopt: no file
    };
    const QString json = PolicyFile::policyJSONStringFromDictionary(goodDocument());
    // The rows fail at different stages: no file, no bytes, a wrong key, bytes that are not
    // base64, and a text that decrypts well but is a JSON list instead of an object.
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", QByteArray()},
        {"another key", StringAESCrypt::AES256EncryptWithKey(json, "another key").value_or("").toUtf8()},
        {"garbage", QByteArray("not base64 at all \xff")},
        {"a text that is not a policy", FileEncryption::encryptString("[1]").value_or("").toUtf8()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRoot root;
    LogCapture log;
        // An empty byte array still writes a file of zero length; only nullopt leaves the file
        // out.
        if (c.bytes) {
            ASSERT_TRUE(TestSupport::writeFile(PolicyFile::policyFilePath(), *c.bytes));
        }
        PolicyFile store;
        // The constructor has already tried the file, and loading it again must fail as well.
        EXPECT_FALSE(store.load());
        // This holds for the "[1]" row too: text that decrypts but is not a policy is not kept.
        EXPECT_FALSE(store.policyJSON());
        EXPECT_FALSE(store.plugins());
        EXPECT_EQ(store.updateInterval(), 86400);
    }
}

// Four readers check snapshots while the main thread swaps between two documents.
TEST(PolicyFile, ReadersSeeWholeSnapshotsDuringParses) {
    ScopedRoot root;
    LogCapture log;
    PolicyFile store;
    // Two documents whose values belong together: a reader must never mix them.
    const QVariantMap a = document(options({{"show_tray_icon", true}}),
                                   {package("A", {entry("mac", "a1"), entry("mac", "a2")})}, "A");
    // Differs from the first document in each value that the readers check: name, tray flag,
    // interval and plugins.
    const QVariantMap b = document({{"palomir_update_schedule", "FREQ=HOURLY"}},
                                   {package("B", {entry("mac", "b1")}, {{"policy", QVariantMap{{"b", 1}}}})}, "B");
    // Parsed before the readers start, because an unparsed store matches neither document and has
    // no package list to look into.
    ASSERT_TRUE(store.parsePolicyJSONDictionary(a));
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                // One held snapshot serves all the checks below; reading the values through
                // separate calls could mix two parses.
                const std::shared_ptr<const PolicyFile::Values> v = store.values();
                // Document A has no schedule, hence 86400, and its single package has two mac
                // entries, hence two plugins but one package.
                const bool isA = v->policyName == QString("A") && v->showTrayIcon && v->updateInterval == 86400 &&
                                 v->plugins == QStringList({"a1", "a2"}) && v->packages->size() == 1;
                // Document B leaves the tray flag out, so it is off, and FREQ=HOURLY without an
                // interval gives 3600.
                const bool isB = v->policyName == QString("B") && !v->showTrayIcon && v->updateInterval == 3600 &&
                                 v->plugins == QStringList({"b1"}) && v->packages->at(0).policyInfo;
                if (!isA && !isB) ++mixed;
                // The results depend on timing and are ignored; these lookups are there to run
                // during the parses.
                store.isPluginEnabled("a1");
                store.policyForPluginPackageName("b1");
            }
        });
    }
    // The store starts with A and round 0 parses B, so each round really changes the values.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store.parsePolicyJSONDictionary(i % 2 ? a : b));
    // The readers loop until this is set, so it must come before the joins, and the count is read
    // after them.
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mixed, 0);
}
