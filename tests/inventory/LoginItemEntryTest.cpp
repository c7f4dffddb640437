/*
 * Checks the three ways to build a LoginItemEntry and its two stored forms, a dictionary and a
 * keyed archive. The dictionary must survive a round trip and ignore values of the wrong kind. The
 * archive is read once by a Python script that shares no code with the program and once by
 * KeyedArchive, which accepts only the classes that codingClasses() lists. Optional properties
 * matter throughout: an absent one leaves its key out, while an empty text keeps it.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "foundation/KeyedArchive.h"
#include "inventory/LoginItemEntry.h"
#include "support/TestSupport.h"

namespace {

const QUrl kUrl("file:///usr/bin/notes");

// QVariantMap returns its keys in ascending order, so the expected lists must be written in that
// order too.
QStringList keysOf(const LoginItemEntry& entry) { return entry.dictionary().keys(); }

}  // namespace

TEST(LoginItemEntry, InitialiserTable) {
    const QString empty("");
    // The URL initialisers fill unspecified texts with empty ones, so those keys are present even
    // when the URL itself is absent. initWithName leaves url and plistFilePath absent, and both
    // keys are missing.
    const struct {
        const char* initialiser;
        std::shared_ptr<LoginItemEntry> entry;
        std::optional<QUrl> url;
        std::optional<QString> name, user, plistFilePath;
        QStringList keys;
    } cases[] = {
        {"initWithURL:", LoginItemEntry::initWithURL(kUrl), kUrl, empty, empty, empty, {"name", "plistFilePath", "url", "user"}},
        {"initWithURL:name:", LoginItemEntry::initWithURL(kUrl, QString("Notes")), kUrl, "Notes", empty, empty,
         {"name", "plistFilePath", "url", "user"}},
        {"initWithURL:name:user:", LoginItemEntry::initWithURL(kUrl, QString("Notes"), QString("bob")), kUrl, "Notes",
         "bob", empty, {"name", "plistFilePath", "url", "user"}},
        {"initWithURL: absent", LoginItemEntry::initWithURL(std::nullopt), std::nullopt, empty, empty, empty,
         {"name", "plistFilePath", "user"}},
        {"initWithName:user:", LoginItemEntry::initWithName(QString("Notes"), QString("bob")), std::nullopt, "Notes", "bob",
         std::nullopt, {"name", "user"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry->url(), c.url) << c.initialiser;
        EXPECT_EQ(c.entry->name(), c.name) << c.initialiser;
        EXPECT_EQ(c.entry->user(), c.user) << c.initialiser;
        EXPECT_EQ(c.entry->plistFilePath(), c.plistFilePath) << c.initialiser;
        EXPECT_EQ(keysOf(*c.entry), c.keys) << c.initialiser;
    }
}

TEST(LoginItemEntry, DictionaryFormKeepsTheUrlAndReadsByKind) {
    const auto entry = LoginItemEntry::initWithURL(kUrl, QString("Notes"), QString("bob"));
    entry->setPlistFilePath(QString("/home/bob/.config/autostart/notes.desktop"));
    const QVariantMap dictionary = entry->dictionary();
    // The URL has to remain a QUrl: the mixed case below shows that a plain text under "url" is
    // not accepted when reading back.
    EXPECT_EQ(dictionary.value("url").typeId(), QMetaType::QUrl);
    const auto back = LoginItemEntry::initWithDictionary(dictionary);
    EXPECT_EQ(back->dictionary(), dictionary);

    // A value of another kind leaves its property absent.
    const auto mixed = LoginItemEntry::initWithDictionary(
        {{"name", qint64(5)}, {"url", QString("file:///x")}, {"user", QString("bob")}});
    EXPECT_EQ(mixed->name(), std::nullopt);
    EXPECT_EQ(mixed->url(), std::nullopt);
    EXPECT_EQ(mixed->user(), QString("bob"));
    EXPECT_EQ(mixed->plistFilePath(), std::nullopt);
}

TEST(LoginItemEntry, ArchiveIsReadByAnIndependentReader) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/entry.archive";
    const auto entry = LoginItemEntry::initWithURL(QUrl("file:///opt/My%20Tool.app"), QString("My Tool"), QString("bob"));
    // Makes the property absent so that the archive must omit the field; the expected JSON
    // therefore has just name, user and url.
    entry->setPlistFilePath(std::nullopt);
    const QByteArray archive = KeyedArchive::archivedData(QVariant::fromValue(entry->encodeWithCoder()));
    ASSERT_TRUE(TestSupport::writeFile(path, archive));

    // The script follows the root reference from $top into $objects and resolves fields there.
    // Texts are returned as they are; an object must be an NSURL, and its NS.relative text gets
    // the prefix "url:", so a URL stored as a plain text would not match.
    const QString script = QStringLiteral(R"PY(
import json, plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
objs = a['$objects']
root = objs[a['$top']['root'].data]
cls = objs[root['$class'].data]
def value(u):
    o = objs[u.data]
    if type(o) is str: return o
    assert objs[o['$class'].data]['$classname'] == 'NSURL', o
    return 'url:' + objs[o['NS.relative'].data]
print(json.dumps({'class': cls['$classes'], 'fields': {k: value(v) for k, v in root.items() if k != '$class'}}))
)PY");
    QProcess python;
    python.start("python3", {"-c", script, path});
    // A missing python3 or a run longer than 30 seconds fails here, before the output is looked
    // at.
    ASSERT_TRUE(python.waitForFinished(30000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QJsonDocument got = QJsonDocument::fromJson(python.readAllStandardOutput());
    const QJsonDocument want = QJsonDocument::fromJson(R"({"class": ["LoginItemEntry", "NSObject"],
        "fields": {"name": "My Tool", "user": "bob", "url": "url:file:///opt/My%20Tool.app"}})");
    // Comparing parsed documents makes key order and spacing irrelevant. The %20 must still be
    // encoded, which shows that the URL was not archived in decoded form.
    EXPECT_EQ(got, want) << got.toJson().toStdString();

    // Read back with the entry's own classes.
    QString reason;
    // The allowed classes come from the entry itself, so a class needed for its fields but absent
    // from that set would make this step fail and report the reason.
    const auto decoded = KeyedArchive::unarchivedObject(archive, LoginItemEntry::codingClasses(), &reason);
    ASSERT_TRUE(decoded) << reason.toStdString();
    const auto back = LoginItemEntry::initWithCoder(decoded->value<KeyedRecord>());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dictionary(), entry->dictionary());
}

TEST(LoginItemEntry, ForeignClassesAreRefused) {
    const QSet<QString> classes = LoginItemEntry::codingClasses();
    // The second and third records carry the right class name, so their refusal depends on the
    // kind of a field value and not on the record.
    const struct {
        const char* what;
        KeyedRecord record;
    } cases[] = {
        {"another record class", KeyedRecord{"OtherEntry", {}, {{"name", QString("x")}}}},
        {"a date among the fields", KeyedRecord{"LoginItemEntry", {}, {{"name", QDateTime::currentDateTimeUtc()}}}},
        {"a dictionary among the fields", KeyedRecord{"LoginItemEntry", {}, {{"url", QVariantMap{{"a", QString("b")}}}}}},
    };
    for (const auto& c : cases) {
        const QByteArray archive = KeyedArchive::archivedData(QVariant::fromValue(c.record));
        // Archiving has to succeed first, so that the refusal below comes from reading and not
        // from an empty archive.
        ASSERT_FALSE(archive.isEmpty()) << c.what;
        EXPECT_FALSE(KeyedArchive::unarchivedObject(archive, classes)) << c.what;
    }
    // initWithCoder checks the class name on its own as well, so a foreign record passed directly
    // gives a null pointer.
    EXPECT_EQ(LoginItemEntry::initWithCoder(KeyedRecord{"OtherEntry", {}, {}}), nullptr);
}
