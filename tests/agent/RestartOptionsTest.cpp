/*
 * Checks the two stored forms of a RestartOptions record, a plain dictionary and a keyed archive,
 * and how input of the wrong class or kind is handled. The table test compares dictionary() with
 * the values that were set or read through initWithDictionary. The archive test encodes the sample
 * record, has a Python script take the bytes apart, and then decodes the same bytes through
 * unarchivedObject and initWithCoder. The last test sends hand-made KeyedRecords along that
 * decoding path, and some straight to initWithCoder.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "agent/shared/RestartOptions.h"
#include "foundation/KeyedArchive.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace {

// A record with all six fields set.
std::shared_ptr<RestartOptions> fullOptions() {
    auto options = std::make_shared<RestartOptions>();
    // The half is exact in binary, so 3600.5 can be compared with plain equality after a trip
    // through a dictionary, an archive or JSON.
    options->setTimeUntilRestart(3600.5);
    options->setAllowPostponeReboot(true);
    options->setRestartMessage(QString("Updates need a restart"));
    options->setRebootDelayRule(QString("{\"max\":3}"));
    options->setJob_id(QString("job-1"));
    options->setSchedule_id(QString("sched-2"));
    return options;
}

// The dictionary that fullOptions() must give, so a value changed in one has to be changed in the
// other. The two ids sit under rebootJobID and rebootScheduleID, unlike their accessors job_id and
// schedule_id.
const QVariantMap kFullDictionary{{"timeUntilRestart", 3600.5},
                                  {"allowPostponeReboot", true},
                                  {"restartMessage", QString("Updates need a restart")},
                                  {"rebootDelayRule", QString("{\"max\":3}")},
                                  {"rebootJobID", QString("job-1")},
                                  {"rebootScheduleID", QString("sched-2")}};

}  // namespace

TEST(RestartOptions, DictionaryTable) {
    // A record with nothing set still writes its two plain values, while the four optional texts
    // leave no key at all, not an empty or null one.
    const QVariantMap initial{{"timeUntilRestart", 0.0}, {"allowPostponeReboot", false}};
    const struct {
        const char* what;
        std::shared_ptr<RestartOptions> options;
        QVariantMap dictionary;
    } cases[] = {
        {"init", std::make_shared<RestartOptions>(), initial},
        {"all six fields", fullOptions(), kFullDictionary},
        {"its own dictionary read back", RestartOptions::initWithDictionary(kFullDictionary), kFullDictionary},
        {"an empty dictionary", RestartOptions::initWithDictionary({}), initial},
        // The ids are read from their dictionary keys, not from the field names.
        {"field names as keys", RestartOptions::initWithDictionary({{"job_id", QString("j")}, {"schedule_id", QString("s")}}),
         initial},
        // Numbers and booleans are read as the system reads them; a number under a text key is
        // its text; any other kind of value is absent.
        {"texts and numbers of the other kind",
         RestartOptions::initWithDictionary({{"timeUntilRestart", QString("90abc")},
                                             {"allowPostponeReboot", QString("yes")},
                                             {"restartMessage", qint64(7)},
                                             {"rebootDelayRule", true},
                                             {"rebootJobID", QVariantList{QString("job")}},
                                             {"rebootScheduleID", QVariant::fromValue(nullptr)}}),
         {{"timeUntilRestart", 90.0}, {"allowPostponeReboot", true}, {"restartMessage", QString("7")},
          {"rebootDelayRule", QString("1")}}},
        {"values of no such reading",
         RestartOptions::initWithDictionary({{"timeUntilRestart", QVariantMap{{"a", 1}}},
                                             {"allowPostponeReboot", QDateTime::currentDateTimeUtc()},
                                             {"restartMessage", QByteArray("bytes")}}),
         initial},
    };
    for (const auto& c : cases) {
        // Map equality covers keys as well as values, so a surplus key fails just as a missing one
        // does. The list under rebootJobID, for example, must leave no such key behind.
        EXPECT_EQ(c.options->dictionary(), c.dictionary) << c.what;
        // The two numbers keep their kinds.
        EXPECT_EQ(c.options->dictionary().value("timeUntilRestart").typeId(), QMetaType::Double) << c.what;
        // QVariant calls numbers of different types equal when their values match, so a flag that
        // came back as the integer 1 would pass the map comparison. The type id tells them apart.
        EXPECT_EQ(c.options->dictionary().value("allowPostponeReboot").typeId(), QMetaType::Bool) << c.what;
    }
    // In the read-back row the same class reads and writes the keys, so two ids swapped in both
    // directions would still match there. The accessors show which field each key has filled.
    const auto fromFull = RestartOptions::initWithDictionary(kFullDictionary);
    EXPECT_EQ(fromFull->job_id(), QString("job-1"));
    EXPECT_EQ(fromFull->schedule_id(), QString("sched-2"));
    EXPECT_EQ(RestartOptions::initWithDictionary({})->restartMessage(), std::nullopt);
}

TEST(RestartOptions, ArchiveIsReadByAnIndependentReaderAndDecodedBack) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/options.archive";
    const auto options = fullOptions();
    // Clearing one optional text shows how an absent field is archived: the expected JSON below
    // has no rebootDelayRule entry, not even a null one.
    options->setRebootDelayRule(std::nullopt);
    const QByteArray archive = KeyedArchive::archivedData(QVariant::fromValue(options->encodeWithCoder()));
    ASSERT_TRUE(TestSupport::writeFile(path, archive));

    // The script follows the references itself, from $top to the root object and from its $class
    // to the class entry. A text has to be stored as a UID into $objects and is printed bare,
    // while a value stored inline is printed with its Python type name, so 3600.5 gives kind
    // float. A text stored inline would show up as kind str and fail the comparison.
    const QString script = QStringLiteral(R"PY(
import json, plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000
objs = a['$objects']
root = objs[a['$top']['root'].data]
cls = objs[root['$class'].data]
def value(v):
    if type(v) is plistlib.UID:
        o = objs[v.data]
        assert type(o) is str, o
        return o
    return {'kind': type(v).__name__, 'value': v}
print(json.dumps({'class': cls['$classes'], 'fields': {k: value(v) for k, v in root.items() if k != '$class'}}))
)PY");
    QProcess python;
    python.start(TestSupport::PeerProcess::python3(), {"-c", script, path});
    ASSERT_TRUE(python.waitForFinished(30000));
    // A failed assert in the script ends Python with a nonzero code and a traceback on standard
    // error, which becomes the message here.
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QJsonDocument got = QJsonDocument::fromJson(python.readAllStandardOutput());
    const QJsonDocument want = QJsonDocument::fromJson(R"({"class": ["RestartOptions", "NSObject"], "fields": {
        "timeUntilRestart": {"kind": "float", "value": 3600.5},
        "allowPostponeReboot": {"kind": "bool", "value": true},
        "restartMessage": "Updates need a restart", "rebootJobID": "job-1", "rebootScheduleID": "sched-2"}})");
    // The order of the keys in an object does not matter to this comparison, but the class list
    // has to run from RestartOptions up to NSObject.
    EXPECT_EQ(got, want) << got.toJson().toStdString();

    QString reason;
    const auto decoded = KeyedArchive::unarchivedObject(archive, RestartOptions::codingClasses(), &reason);
    ASSERT_TRUE(decoded) << reason.toStdString();
    // Decoding takes two steps: unarchivedObject hands back a KeyedRecord inside a QVariant, and
    // initWithCoder makes the options from it. Either can refuse, so both results are asserted
    // before use.
    const auto back = RestartOptions::initWithCoder(decoded->value<KeyedRecord>());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dictionary(), options->dictionary());
    EXPECT_TRUE(RestartOptions::supportsSecureCoding());
}

TEST(RestartOptions, ForeignClassesAreRefused) {
    const QSet<QString> classes = RestartOptions::codingClasses();
    const struct {
        const char* what;
        KeyedRecord record;
    } cases[] = {
        {"another record class", KeyedRecord{"LoginItemEntry", {}, {{"restartMessage", QString("x")}}}},
        {"a date as the message", KeyedRecord{"RestartOptions", {}, {{"restartMessage", QDateTime::currentDateTimeUtc()}}}},
        {"a dictionary as the delay rule", KeyedRecord{"RestartOptions", {}, {{"rebootDelayRule", QVariantMap{{"a", 1}}}}}},
        {"a list as the job id", KeyedRecord{"RestartOptions", {}, {{"rebootJobID", QVariantList{QString("j")}}}}},
    };
    for (const auto& c : cases) {
        const QByteArray archive = KeyedArchive::archivedData(QVariant::fromValue(c.record));
        // An empty archive could be refused for that reason alone, so the refusal below says
        // something about classes only once the record has really been written.
        ASSERT_FALSE(archive.isEmpty()) << c.what;
        EXPECT_FALSE(KeyedArchive::unarchivedObject(archive, classes)) << c.what;
    }
    // The class name is checked here as well, so a record that never went through unarchivedObject
    // is still turned away.
    EXPECT_EQ(RestartOptions::initWithCoder(KeyedRecord{"LoginItemEntry", {}, {}}), nullptr);

    // Inline values of the wrong kind read as missing.
    const auto mixed = RestartOptions::initWithCoder(
        KeyedRecord{"RestartOptions", {}, {{"timeUntilRestart", QString("90")}, {"restartMessage", qint64(5)},
                                           {"allowPostponeReboot", qint64(1)}}});
    ASSERT_TRUE(mixed);
    // One wrong kind costs that field and not the whole record. The text "90" leaves 0.0 here,
    // whereas initWithDictionary reads "90abc" as 90.0.
    EXPECT_EQ(mixed->timeUntilRestart(), 0.0);
    // An integer is accepted for the flag, and 1 reads as true.
    EXPECT_TRUE(mixed->allowPostponeReboot());
    EXPECT_EQ(mixed->restartMessage(), std::nullopt);
}
