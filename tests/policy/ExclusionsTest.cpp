/*
 * Feeds lists of dictionary items to Exclusions::parseExclusionData and compares what comes out:
 * the raw array, the records, the path list and the log lines. storedItems reads the encrypted
 * file back on its own, so memory and disk are checked apart from each other. Constructing an
 * Exclusions already reads that file, so tests that build one declare their ScopedRoot first, and
 * a second object on the same root stands for a restart. The last test runs a reader thread
 * against repeated parses to show that a snapshot is replaced as a whole.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <thread>

#include "foundation/DataAESCrypt.h"
#include "foundation/KeyedArchive.h"
#include "foundation/StateFile.h"
#include "policy/Exclusions.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;

namespace {

// Builds an enabled item of type 1, the kind that reaches the path list. Keys in extra replace the
// defaults, so a test states just what differs, such as {"enabled", false}.
QVariantMap fileItem(const QVariant& value, const QVariantMap& extra = {}) {
    QVariantMap item = {{"id", "x1"}, {"etag", "e1"}, {"type", 1}, {"enabled", true}, {"value", value}};
    item.insert(extra);
    return item;
}

// The result is meant for the extra argument of fileItem. Both flags are written even when false,
// so exclude_from is present and the item's enabled flag no longer decides.
QVariantMap excludeFrom(bool malware, bool exploit = false) {
    return {{"exclude_from", QVariantMap{{"malware_protection", malware}, {"exploit_protection", exploit}}}};
}

// A failed read and a stored empty list both give an empty result, so only a comparison with a
// non-empty list also proves that the file could be read.
QVariantList storedItems(const QString& path) {
    const StateFile::Contents contents = StateFile::read(path, KeyedArchive::valueClasses());
    return contents.ok() ? contents.root.toList() : QVariantList();
}

}  // namespace

// Pins which items reach the path list. When exclude_from is present its malware_protection flag
// decides, and enabled counts only when it is absent: "/malware" is disabled yet listed,
// "/exploit-only" is enabled yet not.
TEST(Exclusions, ThePathListTakesFilePathsExcludedFromMalwareProtection) {
    struct Case {
        const char* what;
        QVariantMap item;
        bool listed;
    };
    // Five of the fifteen rows are listed. The registry check is case-sensitive, so "hku/x" passes
    // as a path, and a type given as the text "1" counts as 1. The last row repeats the first
    // value to show that duplicates are kept.
    const Case cases[] = {
        {"enabled, no exclude_from", fileItem("/home/shared/Tools"), true},
        {"disabled, no exclude_from", fileItem("/off", {{"enabled", false}}), false},
        {"malware off, exploit on", fileItem("/exploit-only", excludeFrom(false, true)), false},
        {"malware on though disabled", fileItem("/malware", {{"enabled", false}, {"exclude_from", QVariantMap{{"malware_protection", true}}}}), true},
        {"drive letter", fileItem("C:\\Temp"), false},
        {"environment name", fileItem("%APPDATA%"), false},
        {"registry", fileItem("HKU\\Software"), false},
        {"colon", fileItem("/a:b"), false},
        {"wildcard", fileItem("/tmp/*.log"), false},
        {"lower-case hku", fileItem("hku/x"), true},
        {"type 0", fileItem("/type0", {{"type", 0}}), false},
        {"type 2", fileItem("/type2", {{"type", 2}}), false},
        {"type as a text", fileItem("/text-type", {{"type", "1"}}), true},
        {"no value", QVariantMap{{"type", 1}, {"enabled", true}}, false},
        {"listed twice", fileItem("/home/shared/Tools"), true},
    };
    ScopedRoot root;
    LogCapture log;
    Exclusions exclusions;
    QVariantList items;
    QStringList expected;
    // Collects the expected paths in item order, so the comparison below also fixes the order and
    // the repeated entry.
    for (const Case& c : cases) {
        items.append(c.item);
        if (c.listed) expected.append(c.item.value("value").toString());
    }
    // Items that do not qualify for the path list are still well formed, so the parse reports
    // success.
    EXPECT_TRUE(exclusions.parseExclusionData(items));
    EXPECT_EQ(exclusions.excludedFilePaths(), expected);
    // The raw array, the records and the file keep all fifteen items; the filter applies to the
    // path list alone.
    EXPECT_EQ(exclusions.exclusionsArray(), items);
    EXPECT_EQ(exclusions.excludedItems().size(), items.size());
    EXPECT_EQ(storedItems(exclusions.filePath()), items);
    EXPECT_EQ(log.linesWith("Exclusions: EXCLUSIONS:").size(), 1);
    // One line is logged per listed path, the duplicate included, which makes five here.
    EXPECT_EQ(log.linesWith("Exclusions: >> ").size(), expected.size());

    // Paths match exactly: case counts, and a folder does not cover what it holds.
    EXPECT_TRUE(exclusions.isFilePathExcluded("/home/shared/Tools"));
    EXPECT_FALSE(exclusions.isFilePathExcluded("/HOME/shared/TOOLS"));
    EXPECT_FALSE(exclusions.isFilePathExcluded("/home/shared/tools"));
    EXPECT_FALSE(exclusions.isFilePathExcluded("/home/shared/Tools/a.txt"));
    EXPECT_FALSE(exclusions.isFilePathExcluded("/off"));
}

// Paths are compared as given and links are not resolved in either direction: excluding a link
// leaves its target covered by protection, and a link to an excluded file is not excluded itself.
TEST(Exclusions, LinksWidenNothing) {
    ScopedRoot root;
    const QString target = root.under("/tmp/real");
    const QString link = root.under("/tmp/link");
    const QString linkToExcluded = root.under("/tmp/to-excluded");
    const QString excluded = root.under("/tmp/excluded");
    ASSERT_TRUE(TestSupport::writeFile(target, "x"));
    ASSERT_TRUE(TestSupport::writeFile(excluded, "x"));
    // QFile::link takes the existing file first and the new link second.
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(QFile::link(excluded, linkToExcluded));
    LogCapture log;
    Exclusions exclusions;
    ASSERT_TRUE(exclusions.parseExclusionData(QVariantList{fileItem(link), fileItem(excluded)}));
    EXPECT_TRUE(exclusions.isFilePathExcluded(link));
    EXPECT_FALSE(exclusions.isFilePathExcluded(target));
    EXPECT_TRUE(exclusions.isFilePathExcluded(excluded));
    EXPECT_FALSE(exclusions.isFilePathExcluded(linkToExcluded));
}

// Checks how a single dictionary becomes a record, without an Exclusions object or a file.
TEST(Exclusions, RecordsReadTheItems) {
    struct Case {
        const char* updatedAt;
        std::optional<QDateTime> expected;
    };
    // QDateTime holds milliseconds, so the fraction .123456 is expected as 123.
    const QDateTime instant(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC);
    // The first three rows name the same instant: 16:07 at +02:00 is 14:07 UTC. A text without a
    // zone or without a fraction gives no date, though the record itself is still made.
    const Case cases[] = {
        {"2024-03-05T14:07:09.123456Z", instant},
        {"2024-03-05T14:07:09.123456+00:00", instant},
        {"2024-03-05T16:07:09.123456+02:00", instant},
        {"2024-03-05T14:07:09.123456", std::nullopt},
        {"2024-03-05T14:07:09Z", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.updatedAt);
        const std::optional<ExcludedItem> record =
            ExcludedItem::initWithDictionary({{"updated_at", c.updatedAt}, {"id", "x"}});
        ASSERT_TRUE(record);
        EXPECT_EQ(record->updated_at(), c.expected);
    }

    // Flags are read from more than booleans: the text "yes" is true and the number 0 is false.
    // The malware_protection key is missing from exclude_from here and reads as false.
    const std::optional<ExcludedItem> full = ExcludedItem::initWithDictionary(
        {{"id", "id-1"}, {"etag", "etag-1"}, {"type", qint64(1)}, {"enabled", false}, {"value", "/v"},
         {"exclude_from", QVariantMap{{"exploit_protection", true}, {"website_protection", "yes"}, {"ransomware_protection", 0}}}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->exclusion_id(), QString("id-1"));
    EXPECT_EQ(full->etag(), QString("etag-1"));
    EXPECT_EQ(full->type(), 1);
    EXPECT_EQ(full->value(), QString("/v"));
    EXPECT_FALSE(full->enabled());
    EXPECT_TRUE(full->excludeFromExploitProtection());
    EXPECT_TRUE(full->excludeFromWebsiteProtection());
    EXPECT_FALSE(full->excludeFromRansomwareProtection());
    EXPECT_FALSE(full->excludeFromMalwareProtection());
    EXPECT_FALSE(full->updated_at());

    // Without exclude_from, malware protection follows enabled, here the text "true", while the
    // other three flags stay false. A missing type reads as 0, which the path list does not take.
    const std::optional<ExcludedItem> bare = ExcludedItem::initWithDictionary({{"enabled", "true"}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->type(), 0);
    EXPECT_TRUE(bare->excludeFromMalwareProtection());
    EXPECT_FALSE(bare->excludeFromExploitProtection() || bare->excludeFromWebsiteProtection() ||
                 bare->excludeFromRansomwareProtection());
}

// A malformed item in the middle is skipped alone, with a line naming its place, at intake and
// again when a restart reads the file; the items around it stay in force.
TEST(Exclusions, AMalformedItemIsSkippedAlone) {
    struct Case {
        const char* what;
        QVariant item;
    };
    // This is a valid variant holding a null, which is not the same as a missing key: a missing
    // exclude_from is accepted, a null one makes the item malformed.
    const QVariant null = QVariant::fromValue(nullptr);
    // Wrong kinds are refused where a convertible value would pass: the type may be the text "1"
    // but not an object. Likewise an item with no value is well formed, while one whose value is a
    // number is not.
    const Case cases[] = {
        {"not a dictionary", QString("item")},
        {"null enabled", fileItem("/bad", {{"enabled", null}})},
        {"null exclude_from", fileItem("/bad", {{"exclude_from", null}})},
        {"a flag that is a list", fileItem("/bad", {{"exclude_from", QVariantMap{{"malware_protection", QVariantList{}}}}})},
        {"a type that is an object", fileItem("/bad", {{"type", QVariantMap{}}})},
        {"a path that is not a text", fileItem(qint64(5))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRoot root;
        LogCapture log;
        // The bad item stands third of four. "/fourth" shows that parsing goes on after it, and
        // its place in the list gives the number 3 in the log line, counted from 1.
        const QVariantList items = {fileItem("/first"), fileItem("/second"), c.item, fileItem("/fourth", excludeFrom(true))};
        const auto expectOthersInForce = [](const Exclusions& exclusions) {
            EXPECT_EQ(exclusions.excludedItems().size(), 3);
            EXPECT_EQ(exclusions.excludedFilePaths(), QStringList({"/first", "/second", "/fourth"}));
            EXPECT_TRUE(exclusions.isFilePathExcluded("/fourth"));
        };
        {
            Exclusions exclusions;
            // False here means that something was skipped, not that the answer was refused: the
            // three good items are already in force.
            EXPECT_FALSE(exclusions.parseExclusionData(items));
            expectOthersInForce(exclusions);
            // The raw array and the file keep the malformed item too, which is why a restart meets
            // it again.
            EXPECT_EQ(exclusions.exclusionsArray(), items);
            EXPECT_EQ(storedItems(exclusions.filePath()), items);
        }
        Exclusions restarted;
        expectOthersInForce(restarted);
        // One line comes from the intake and one from the restart, as the same capture spans both.
        EXPECT_EQ(log.linesWith("Exclusions: Exclusion item 3 is skipped: ").size(), 2);
        EXPECT_EQ(log.linesWith("Exclusions: >> /fourth").size(), 2);
    }
}

// Follows one file through restart, reset, empty answers, an answer of the wrong kind and a file
// under another key.
TEST(Exclusions, EmptyAnswersResetAndRestarts) {
    ScopedRoot root;
    LogCapture log;
    {
        Exclusions exclusions;
        ASSERT_TRUE(exclusions.parseExclusionData(QVariantList{fileItem("/a"), fileItem("/b", excludeFrom(true))}));
    }
    const QString path = Exclusions::exclusionsFilePath();
    ASSERT_TRUE(QFile::exists(path));

    // A restart rebuilds the same lists from the file and writes it again.
    Exclusions restarted;
    EXPECT_EQ(restarted.excludedFilePaths(), QStringList({"/a", "/b"}));
    EXPECT_EQ(restarted.excludedItems().size(), 2);
    EXPECT_EQ(storedItems(path), restarted.exclusionsArray());

    // Reset removes the file; the path list answers until the next parse.
    restarted.reset();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(restarted.exclusionsArray().isEmpty());
    // reset empties the raw array but not the path list, so lookups keep their answers although
    // the file is gone.
    EXPECT_TRUE(restarted.isFilePathExcluded("/a"));

    // An empty answer empties everything.
    ASSERT_TRUE(restarted.parseExclusionData(QVariantList{fileItem("/a")}));
    // Drops the earlier lines so that the count after the loop covers the two empty answers alone.
    log.clear();
    // An empty list and an invalid variant are treated alike.
    for (const QVariant& empty : {QVariant(QVariantList()), QVariant()}) {
        // The return value is false although the lists were emptied. The wrong-kind answer below
        // also returns false but changes nothing, so the result alone does not tell the two apart.
        EXPECT_FALSE(restarted.parseExclusionData(empty));
        EXPECT_TRUE(restarted.exclusionsArray().isEmpty());
        EXPECT_TRUE(restarted.excludedItems().isEmpty());
        EXPECT_FALSE(restarted.isFilePathExcluded("/a"));
        EXPECT_FALSE(QFile::exists(path));
    }
    EXPECT_EQ(log.linesWith("Exclusions: *** NO EXCLUSIONS ***").size(), 2);

    // An answer that is not a list changes nothing.
    ASSERT_TRUE(restarted.parseExclusionData(QVariantList{fileItem("/kept")}));
    EXPECT_FALSE(restarted.parseExclusionData(QVariantMap{{"items", QVariantList{}}}));
    EXPECT_TRUE(restarted.isFilePathExcluded("/kept"));
    EXPECT_TRUE(QFile::exists(path));

    // A file that does not decrypt counts as an empty list and is removed.
    const std::optional<QByteArray> otherKey =
        DataAESCrypt::AES256EncryptWithKey(KeyedArchive::archivedData(QVariantList{fileItem("/x")}), "another key");
    // The optional must hold a value before it is dereferenced in the next line.
    ASSERT_TRUE(otherKey);
    ASSERT_TRUE(TestSupport::writeFile(path, *otherKey));
    // Construction does the reading and the removal; no further call is needed.
    Exclusions unreadable;
    EXPECT_TRUE(unreadable.exclusionsArray().isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

// Unlike a malformed item, one holding text that cannot be stored is dropped everywhere, from
// memory as well as from the file.
TEST(Exclusions, ItemsTheFileCannotHoldAreLeftOut) {
    ScopedRoot root;
    LogCapture log;
    Exclusions exclusions;
    // The zero character is joined in separately, because a plain literal would end at it.
    const QString withZero = QString("/a") + QChar(0) + QString("b");
    QVariantMap nested = fileItem("/nested");
    // A low surrogate without its partner is not valid Unicode text. It sits one level down to
    // show that nested values are checked too, and malware_protection is on so that nothing else
    // keeps "/nested" off the path list.
    nested["exclude_from"] = QVariantMap{{"malware_protection", true}, {"note", QString(QChar(0xDC80))}};
    // Leaving out such items still counts as success, where a malformed item makes the parse
    // return false.
    EXPECT_TRUE(exclusions.parseExclusionData(QVariantList{fileItem(withZero), nested, fileItem("/kept")}));
    EXPECT_EQ(exclusions.excludedFilePaths(), QStringList({"/kept"}));
    EXPECT_EQ(log.linesWith("Exclusions: The value of exclusion item 1 cannot be stored").size(), 1);
    // The log gives the dotted path of the key, and the number is the place in the answer: still
    // 2, although item 1 was dropped before it.
    EXPECT_EQ(log.linesWith("Exclusions: The exclude_from.note of exclusion item 2 cannot be stored").size(), 1);
    EXPECT_TRUE(log.linesWith("Exclusions were not saved").isEmpty());
    EXPECT_EQ(storedItems(exclusions.filePath()), QVariantList({fileItem("/kept")}));
}

// Parses on one thread while another reads, to show that no reader sees the lists half replaced.
TEST(Exclusions, ReadersSeeWholeListsDuringParses) {
    ScopedRoot root;
    LogCapture log;
    Exclusions exclusions;
    const QVariantList one = {fileItem("/one")};
    // Each item is listed, so in a whole snapshot the three sizes agree: 1, 1, 1 or 3, 3, 3, and
    // 0, 0, 0 before the first parse.
    const QVariantList three = {fileItem("/a"), fileItem("/b"), fileItem("/c")};
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!done) {
            // The sizes must come from one held snapshot. Separate calls to the accessors could
            // straddle a parse and differ without any error.
            const std::shared_ptr<const Exclusions::Lists> lists = exclusions.lists();
            if (lists->excludedItems.size() != lists->excludedFilePaths.size() ||
                lists->exclusionsArray.size() != lists->excludedItems.size())
                ++mixed;
            // The answer depends on timing and is ignored; the call is there to run alongside the
            // parses.
            exclusions.isFilePathExcluded("/b");
        }
    });
    // Even rounds parse three items and odd rounds one, so each parse changes the sizes.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(exclusions.parseExclusionData(i % 2 ? one : three));
    // The reader loops until this is set, so it has to come before join.
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
}
