/*
 * Checks that KeyedArchive writes values other readers understand, reads what other writers
 * produce, and refuses input outside its rules with a reason. Round trips go through archivedData
 * and unarchivedObject, and are compared as text made by typed(), which shows types as well as
 * values. Python's plistlib serves as an independent reader and writer. Malformed archives come
 * from three sources: property lists built node by node, binary lists written byte by byte, and
 * archives of the encoder with a few bytes exchanged. The last tests fix the limits on nesting,
 * size and node count.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSize>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <plist/plist.h>
#include <vector>

#include "foundation/KeyedArchive.h"
#include "support/TestSupport.h"

namespace {

// A text of a value that shows its type at every level, so that a boolean never passes for an
// integer nor a list of texts for a QStringList.
QString typed(const QVariant& value) {
    // The only integer type known here is the 64-bit one. A plain int falls to the default branch
    // and prints as "?int", so expected values must be spelled with qint64.
    switch (value.typeId()) {
    case QMetaType::UnknownType: return QStringLiteral("nil");
    case QMetaType::Nullptr: return QStringLiteral("null");
    case QMetaType::Bool: return value.toBool() ? QStringLiteral("b:true") : QStringLiteral("b:false");
    case QMetaType::LongLong: return QStringLiteral("i:%1").arg(value.toLongLong());
    // Seventeen significant digits tell any two doubles apart, so a real that changed in its last
    // bit shows up.
    case QMetaType::Double: return QStringLiteral("r:%1").arg(QString::number(value.toDouble(), 'g', 17));
    case QMetaType::QString: return QStringLiteral("s:\"%1\"").arg(value.toString());
    case QMetaType::QByteArray: return QStringLiteral("d:%1").arg(QString::fromLatin1(value.toByteArray().toHex()));
    case QMetaType::QDateTime: {
        const QDateTime date = value.toDateTime();
        // The same instant in local time prints differently, so a reader that lost the UTC marking
        // would fail.
        return QStringLiteral("t:%1%2").arg(date.toMSecsSinceEpoch()).arg(date.timeSpec() == Qt::UTC ? "Z" : "local");
    }
    case QMetaType::QUrl: return QStringLiteral("u:%1").arg(value.toUrl().toString(QUrl::FullyEncoded));
    case QMetaType::QVariantMap: {
        QStringList items;
        const QVariantMap map = value.toMap();
        // A QVariantMap is walked in key order, so equal maps give equal texts whatever order they
        // were filled in.
        for (auto it = map.begin(); it != map.end(); ++it) items << it.key() + "=" + typed(it.value());
        return "{" + items.join(",") + "}";
    }
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant& item : value.toList()) items << typed(item);
        return "[" + items.join(",") + "]";
    }
    default:
        // A record's type is registered at run time and has no constant for a case label, so it is
        // compared here. Its fields are shown through typed() again, with their own types.
        if (value.metaType() == QMetaType::fromType<KeyedRecord>()) {
            const KeyedRecord record = value.value<KeyedRecord>();
            return QStringLiteral("R:%1<%2>%3").arg(record.className, record.superclasses.join(","), typed(record.fields));
        }
        return QStringLiteral("?%1").arg(QLatin1String(value.typeName()));
    }
}

QDateTime utc(qint64 msecs) { return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC); }

QVariant record(const QString& name, const QStringList& superclasses, const QVariantMap& fields) {
    return QVariant::fromValue(KeyedRecord{name, superclasses, fields});
}

QSet<QString> allClassesAnd(const QStringList& records) {
    // The reader accepts only classes named in its set. A test that reads records must add their
    // names to the built-in value classes, or the whole archive is refused.
    QSet<QString> classes = KeyedArchive::valueClasses();
    for (const QString& name : records) classes.insert(name);
    return classes;
}

// Runs a python3 script with the given arguments; its standard output, or a failure.
QString runPython(const QString& script, const QStringList& arguments) {
    QProcess python;
    // After "-c" and the script, the remaining arguments arrive in the script as sys.argv[1] and
    // onwards.
    python.start(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + arguments);
    // The text returned on a timeout is not JSON, so a caller that parses the output ends with a
    // failed comparison.
    if (!python.waitForFinished(30000)) return QStringLiteral("python3 did not finish");
    const QString output = QString::fromUtf8(python.readAllStandardOutput()).trimmed();
    if (python.exitCode() != 0) {
        // A failing script marks the test as failed and shows Python's own message, but whatever
        // it printed is still returned.
        ADD_FAILURE() << python.readAllStandardError().toStdString();
    }
    return output;
}

// ---- builders of archives that the encoder would never write ----------------------------------

plist_t text(const char* value) { return plist_new_string(value); }
// A UID is a reference: the index of an entry in the archive's "$objects" list.
plist_t uid(uint64_t value) { return plist_new_uid(value); }

// The dictionary takes over each node put into it, so freeing the root later frees the whole tree.
// A node must therefore never be placed in two containers; sharing is expressed with uid()
// instead. The array helper below follows the same rule.
plist_t dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
    plist_t node = plist_new_dict();
    for (const auto& [key, value] : items) plist_dict_set_item(node, key, value);
    return node;
}

plist_t array(std::initializer_list<plist_t> items) {
    plist_t node = plist_new_array();
    for (plist_t item : items) plist_array_append_item(node, item);
    return node;
}

// The class chain starts with the class itself and ends with NSObject, as in the archives that the
// Python script further down checks.
plist_t classDescriptor(const char* name) { return dict({{"$classname", text(name)}, {"$classes", array({text(name), text("NSObject")})}}); }

// Consumes the tree: root is freed here along with everything in it, and must not be used by the
// caller afterwards.
QByteArray plistBytes(plist_t root, bool xml = false) {
    char* bytes = nullptr;
    uint32_t length = 0;
    if (xml) {
        plist_to_xml(root, &bytes, &length);
    } else {
        plist_to_bin(root, &bytes, &length);
    }
    // The bytes are copied before the library's buffer and the tree are released.
    QByteArray out(bytes, static_cast<qsizetype>(length));
    std::free(bytes);
    plist_free(root);
    return out;
}

// A keyed archive of the given "$objects" (the "$null" entry comes first by itself).
QByteArray archiveOf(std::vector<plist_t> objects, uint64_t root) {
    // "$null" takes index 0, so the first object given has UID 1. In archiveOf({descriptor,
    // object}, 2), uid(1) names the descriptor and the root is the object.
    plist_t list = array({text("$null")});
    for (plist_t object : objects) plist_array_append_item(list, object);
    return plistBytes(dict({{"$archiver", text("NSKeyedArchiver")},
                            {"$version", plist_new_uint(100000)},
                            {"$top", dict({{"root", uid(root)}})},
                            {"$objects", list}}));
}

// A binary property list written byte by byte, 4-byte offsets and references, so that shapes
// the libraries refuse to write (deep nesting, shared references) can be made.
struct RawPlist {
    // Each entry is one object already encoded, and its position is the number by which other
    // objects refer to it.
    std::vector<QByteArray> objects;

    static QByteArray bigEndian(quint64 value, int size) {
        QByteArray bytes(size, '\0');
        // Filled from the last byte back, the lowest eight bits first: bigEndian(258, 4) gives 00
        // 00 01 02.
        for (int i = size - 1; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
        return bytes;
    }
    static QByteArray container(uchar type, const std::vector<quint32>& references) {
        QByteArray bytes;
        // The marker's low half holds the count up to 14: an array (type 0xA) with the single
        // reference 5 becomes a1 00 00 00 05. The value 15 means that the count follows as an
        // integer of its own, here always of four bytes with the marker 0x12.
        if (references.size() < 15) {
            bytes.append(static_cast<char>(type << 4 | references.size()));
        } else {
            bytes.append(static_cast<char>(type << 4 | 0xf));
            bytes.append('\x12');
            bytes.append(bigEndian(references.size(), 4));
        }
        for (quint32 reference : references) bytes.append(bigEndian(reference, 4));
        return bytes;
    }
    // Puts together the eight-byte header, the objects, the table of their offsets and the
    // trailer. Nothing is checked, so references to objects that do not exist, or a wrong top, are
    // written as given.
    QByteArray bytes(quint64 top = 0) const {
        QByteArray out("bplist00");
        QByteArray table;
        for (const QByteArray& object : objects) {
            // Offsets count from the start of the file, so the first object is entered at 8, right
            // behind the header.
            table.append(bigEndian(out.size(), 4));
            out.append(object);
        }
        const quint64 tableOffset = out.size();
        out.append(table);
        // The trailer must be exactly 32 bytes, as readers find it from the end: six zeros, the
        // sizes of an offset and of a reference, then object count, top object and table offset
        // with eight bytes each. The two sizes of 4 must match the bigEndian calls that wrote the
        // offsets and references.
        out.append(QByteArray(6, '\0'));
        out.append('\x04');
        out.append('\x04');
        out.append(bigEndian(objects.size(), 8));
        out.append(bigEndian(top, 8));
        out.append(bigEndian(tableOffset, 8));
        return out;
    }
};

// An archive of the encoder with one byte sequence replaced.
QByteArray patched(const QVariant& value, const QByteArray& from, const QByteArray& to) {
    QByteArray bytes = KeyedArchive::archivedData(value);
    // Only the first match is replaced. All callers give a replacement of the same length, which
    // keeps the offset table right, so the changed text is what the reader trips over and not a
    // shifted file. If the pattern is absent the test fails, as the case would otherwise check an
    // intact archive.
    const qsizetype at = bytes.indexOf(from);
    EXPECT_GE(at, 0) << "no " << from.toHex().toStdString();
    if (at >= 0) bytes.replace(at, from.size(), to);
    return bytes;
}

QVariant nestedLists(int depth) {
    // Starts with one empty list and wraps it depth - 1 times, so nestedLists(3) is [[[]]] and the
    // number counts the innermost list too.
    QVariant value = QVariantList{};
    for (int i = 1; i < depth; ++i) value = QVariantList{value};
    return value;
}

}  // namespace

TEST(KeyedArchive, RoundTripsEveryValueKind) {
    // The largest and smallest 64-bit values are used as they are, and the largest also as an
    // unsigned number, the last one that still fits.
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    const struct {
        const char* name;
        QVariant input;
        QVariant expected;  // invalid: the input itself
    } cases[] = {
        {"text", QStringLiteral("héllo ✓ 😀"), {}},
        {"empty text", QString(""), {}},
        {"empty and null texts beside nil", QVariantList{QString(""), QString(), QVariantMap{{"", QString()}}},
         QVariantList{QString(""), QString(""), QVariantMap{{"", QString("")}}}},
        {"text that reads like the nil marker", QStringLiteral("$null"), {}},
        {"zero", QVariant(qint64(0)), {}},
        {"negative", QVariant(qint64(-42)), {}},
        {"largest", QVariant(max), {}},
        {"smallest", QVariant(min), {}},
        {"int widens to 64 bits", QVariant(int(-7)), QVariant(qint64(-7))},
        {"unsigned within range", QVariant(qulonglong(max)), QVariant(max)},
        {"real", QVariant(2.5), {}},
        {"negative real", QVariant(-1e300), {}},
        {"true", QVariant(true), {}},
        {"false", QVariant(false), {}},
        {"data", QVariant(QByteArray("\x00\x01\xff", 3)), {}},
        {"empty data", QVariant(QByteArray()), {}},
        {"date", QVariant(utc(1700000000123)), {}},
        {"date before 2001", QVariant(utc(-86400000)), {}},
        {"reference date", QVariant(utc(978307200000)), {}},
        {"date in the year 9999", QVariant(utc(253402300799000)), {}},
        {"url", QVariant(QUrl("https://example.invalid/a%20b?q=1#f")), {}},
        {"null", QVariant::fromValue(nullptr), {}},
        {"nil root", QVariant(), {}},
        {"empty map", QVariantMap{}, {}},
        {"empty list", QVariantList{}, {}},
        {"string list", QStringList{"a", "b"}, QVariantList{"a", "b"}},
        {"hash", QVariantHash{{"k", 1}}, QVariantMap{{"k", qint64(1)}}},
        {"nested",
         QVariantMap{{"list", QVariantList{true, qint64(1), 1.5, "x", QVariantMap{{"deep", QVariant::fromValue(nullptr)}}}},
                     {"when", utc(0)},
                     {"same", "x"},
                     {"", "empty key"}},
         {}},
        {"record",
         record("RequestEntry", {"WebServiceEntry"},
                {{"resultType", qint64(7)},
                 {"duration", 1.5},
                 {"flag", true},
                 {"guid", "G"},
                 {"created", utc(1700000000000)},
                 {"headers", QVariantMap{{"a", "b"}}},
                 {"bytes", QByteArray("raw")}}),
         {}},
        {"record with a nil field", record("Plain", {}, {{"name", "n"}, {"gone", QVariant()}}), record("Plain", {}, {{"name", "n"}})},
        {"records in a list", QVariantList{record("Plain", {}, {{"n", qint64(1)}}), record("Plain", {}, {{"n", qint64(2)}})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString reason;
        const QByteArray bytes = KeyedArchive::archivedData(c.input, &reason);
        ASSERT_FALSE(bytes.isEmpty()) << reason.toStdString();
        // The reader's own result is an optional, because a nil root is a valid answer:
        // has_value() is true while the QVariant inside is invalid.
        const std::optional<QVariant> back = KeyedArchive::unarchivedObject(bytes, allClassesAnd({"RequestEntry", "Plain"}), &reason);
        ASSERT_TRUE(back.has_value()) << reason.toStdString();
        // An invalid expected value stands for "the same as the input". Where the input is invalid
        // as well, as for the nil root, the input is used and typed() prints "nil".
        const QVariant& expected = c.expected.isValid() || !c.input.isValid() ? (c.expected.isValid() ? c.expected : c.input) : c.input;
        EXPECT_EQ(typed(*back).toStdString(), typed(expected).toStdString());
    }
}

TEST(KeyedArchive, DatesReadFromAnArchiveAreWrittenBackUnchanged) {
    // Far from 2001 a double holds no single millisecond: a date read and saved again must not
    // drift by one with each save.
    for (const double seconds : {-8866979701867.047, 8987289286353.375, 99999999999999.98, 31556908800.5, 1e-3, 0.0}) {
        // The archive is built by hand so that the first read starts from a double the encoder did
        // not choose. NS.time counts seconds from the start of 2001. Near 1e14 seconds
        // neighbouring doubles lie about 16 ms apart, and near 8.9e12 about 2 ms.
        const QByteArray original =
            archiveOf({classDescriptor("NSDate"), dict({{"NS.time", plist_new_real(seconds)}, {"$class", uid(1)}})}, 2);
        const std::optional<QVariant> read = KeyedArchive::unarchivedObject(original, KeyedArchive::valueClasses());
        ASSERT_TRUE(read.has_value()) << seconds;
        const std::optional<QVariant> again =
            KeyedArchive::unarchivedObject(KeyedArchive::archivedData(*read), KeyedArchive::valueClasses());
        ASSERT_TRUE(again.has_value()) << seconds;
        // The second reading is compared with the first and not with the original seconds.
        // Rounding to whole milliseconds may happen once, on the first read, but saving and
        // reading again must then change nothing.
        EXPECT_EQ(typed(*again).toStdString(), typed(*read).toStdString()) << seconds;
    }
}

TEST(KeyedArchive, WriterRefusesWhatCannotBeArchived) {
    // Three rules here are easy to miss. The unsigned case is 2^63, one more than the largest
    // signed value. A nil is refused in a list or map, although a record simply drops such a
    // field. "$class" is no valid field name, because a record's fields are stored beside its own
    // "$class" entry.
    const struct {
        const char* name;
        QVariant value;
    } cases[] = {
        {"text holding U+0000", QString(QChar(0)) + "x"},
        {"key holding U+0000", QVariantMap{{QString("a") + QChar(0), 1}}},
        // What the reader refuses is never written: a store would keep failing on it.
        {"text holding a lone surrogate", QString("a") + QChar(0xdc80)},
        {"text ending in a high surrogate", QString("a") + QChar(0xd83d)},
        {"key holding a lone surrogate", QVariantMap{{QString(QChar(0xdfff)), 1}}},
        {"record key holding a lone surrogate", record("Plain", {}, {{QString(QChar(0xdcff)), qint64(1)}})},
        {"date beyond the reader's range", QVariant(utc(qint64(2e17)))},
        {"date before the reader's range", QVariant(utc(qint64(-2e17)))},
        {"unsigned beyond the signed range", QVariant(qulonglong(1) << 63)},
        {"invalid date", QVariant(QDateTime())},
        {"unknown type", QVariant(QSize(1, 2))},
        {"nil inside a list", QVariantList{QVariant()}},
        {"nil inside a map", QVariantMap{{"k", QVariant()}}},
        {"65 nested lists", nestedLists(65)},
        {"reserved record key", record("Plain", {}, {{"$class", 1}})},
        {"record named like a platform class", record("NSThing", {}, {})},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so a reason left by an earlier case cannot pass for this
        // one's.
        QString reason;
        EXPECT_TRUE(KeyedArchive::archivedData(c.value, &reason).isEmpty()) << c.name;
        EXPECT_FALSE(reason.isEmpty()) << c.name;
    }
    // The limit is exact: 64 levels are written and 65 are not. The reader draws the line at the
    // same place, so what is written can be read again.
    EXPECT_FALSE(KeyedArchive::archivedData(nestedLists(64)).isEmpty());
}

TEST(KeyedArchive, CanArchiveSaysWhatTheReaderTakes) {
    // A character beyond U+FFFF takes two surrogates, high then low. Either one alone, or both in
    // the wrong order, is not valid text and cannot be stored.
    const struct {
        const char* name;
        QString text;
        bool archivable;
    } texts[] = {
        {"plain", "plain", true},
        {"a surrogate pair", QStringLiteral("é𝄞"), true},
        {"U+0000", QString("a") + QChar(0), false},
        {"a lone high surrogate", QString("a") + QChar(0xD834), false},
        {"a lone low surrogate", QString(QChar(0xDD1E)) + "a", false},
        {"a pair the wrong way round", QString(QChar(0xDD1E)) + QChar(0xD834), false},
    };
    for (const auto& c : texts) EXPECT_EQ(KeyedArchive::canArchiveText(c.text), c.archivable) << c.name;
    EXPECT_TRUE(KeyedArchive::canArchiveDate(QDateTime::currentDateTimeUtc()));
    // This is some 950,000 years before 1970, still within the range.
    EXPECT_TRUE(KeyedArchive::canArchiveDate(QDateTime::fromSecsSinceEpoch(qint64(-3e13), Qt::UTC)));
    EXPECT_FALSE(KeyedArchive::canArchiveDate(QDateTime()));
    // QDateTime itself can hold this date, so it is the archive's range that refuses it, unlike
    // the invalid date above.
    EXPECT_FALSE(KeyedArchive::canArchiveDate(QDateTime::fromSecsSinceEpoch(qint64(4e14), Qt::UTC)));
    // What it takes reads back.
    const QVariantMap taken{{"text", texts[1].text}, {"date", QDateTime::fromSecsSinceEpoch(qint64(-3e13), Qt::UTC)}};
    // Ties the two checks to the real thing: a text with a surrogate pair and the far date, both
    // approved above, must survive writing and reading. A refused archive would give nullopt,
    // which equals no value.
    EXPECT_EQ(KeyedArchive::unarchivedObject(KeyedArchive::archivedData(taken), KeyedArchive::valueClasses()), QVariant(taken));
}

TEST(KeyedArchive, PythonReadsTheArchiveShape) {
    QTemporaryDir dir;
    const QString path = dir.filePath("archive.bin");
    // The dates are chosen for easy reading in the archive: 978307200 s is the start of 2001, so
    // 978307200500 ms is stored as 0.5 and the record's date as 1.0. The record has an integer, a
    // text and a date, because numbers are stored inside a record while texts and dates are stored
    // as references.
    const QVariant value = QVariantMap{
        {"text", "héllo"},
        {"neg", qint64(-5)},
        {"real", 0.25},
        {"yes", true},
        {"data", QByteArray("\x01\x02", 2)},
        {"date", utc(978307200500)},
        {"url", QUrl("https://example.invalid/p?q=1")},
        {"null", QVariant::fromValue(nullptr)},
        {"list", QVariantList{"a", qint64(1)}},
        {"record", record("RequestEntry", {"WebServiceEntry"}, {{"resultType", qint64(7)}, {"guid", "G"}, {"created", utc(978307201000)}})},
    };
    ASSERT_TRUE(TestSupport::writeFile(path, KeyedArchive::archivedData(value)));

    // An independent reader: resolves the object graph and checks the shape on its way.
    const QString script = QStringLiteral(R"PY(
import json, plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000, a
assert set(a) == {'$archiver', '$version', '$top', '$objects'}, a
objs = a['$objects']
assert objs[0] == '$null'
def inline(x):
    if type(x) is bool: return ['b', x]
    if type(x) is int: return ['i', x]
    if type(x) is float: return ['r', x]
    if type(x) is bytes: return ['d', x.hex()]
    raise Exception('inline %r' % (x,))
def obj(u):
    assert type(u) is plistlib.UID and 0 < u.data < len(objs), u
    o = objs[u.data]
    if type(o) is str: return ['s', o]
    if type(o) is not dict: return inline(o)
    c = objs[o['$class'].data]
    n = c['$classname']
    assert c['$classes'][0] == n and c['$classes'][-1] == 'NSObject', c
    if n == 'NSDictionary':
        assert set(o) == {'$class', 'NS.keys', 'NS.objects'}
        return ['map', {obj(k)[1]: obj(v) for k, v in zip(o['NS.keys'], o['NS.objects'])}]
    if n == 'NSArray': return ['list', [obj(v) for v in o['NS.objects']]]
    if n == 'NSDate': return ['t', round((o['NS.time'] + 978307200) * 1000)]
    if n == 'NSURL':
        assert o['NS.base'] == plistlib.UID(0), o
        return ['u', obj(o['NS.relative'])[1]]
    if n == 'NSNull':
        assert set(o) == {'$class'}
        return ['null']
    return ['rec', c['$classes'], {k: ['ref', obj(v)] if type(v) is plistlib.UID else inline(v) for k, v in o.items() if k != '$class'}]
print(json.dumps(obj(a['$top']['root'])))
)PY");
    // The tags tell how a value was stored as well as what it is. In the record, "resultType" must
    // be the number itself, while "guid" and "created" must be reached through a UID, which the
    // script reports as "ref". Elsewhere each member of a map or list has to be an object of its
    // own, even a number.
    const QString expected = QStringLiteral(R"(["map", {
        "text": ["s", "héllo"], "neg": ["i", -5], "real": ["r", 0.25], "yes": ["b", true],
        "data": ["d", "0102"], "date": ["t", 978307200500], "url": ["u", "https://example.invalid/p?q=1"],
        "null": ["null"], "list": ["list", [["s", "a"], ["i", 1]]],
        "record": ["rec", ["RequestEntry", "WebServiceEntry", "NSObject"],
                   {"resultType": ["i", 7], "guid": ["ref", ["s", "G"]], "created": ["ref", ["t", 978307201000]]}]}])");
    // If the script fails, its output does not parse and the empty document differs from the
    // expected one.
    const QJsonDocument got = QJsonDocument::fromJson(runPython(script, {path}).toUtf8());
    const QJsonDocument want = QJsonDocument::fromJson(expected.toUtf8());
    // Guards the comparison itself: a slip in the expected text would give an empty document, and
    // two empty documents are equal.
    ASSERT_TRUE(want.isArray());
    EXPECT_EQ(got, want) << got.toJson().toStdString();
}

TEST(KeyedArchive, ReadsWhatPythonWrites) {
    QTemporaryDir dir;
    const QString path = dir.filePath("python.bin");
    // The same shape, written by another writer: mutable collection classes, inline record values,
    // an encoded nil, objects in another order.
    const QString script = QStringLiteral(R"PY(
import plistlib, sys
from plistlib import UID
objs = ['$null']
def add(o):
    objs.append(o)
    return UID(len(objs) - 1)
classes = {}
def cls(name, chain=()):
    if name not in classes:
        classes[name] = add({'$classname': name, '$classes': [name, *chain, 'NSObject']})
    return classes[name]
def date(seconds): return add({'NS.time': seconds, '$class': cls('NSDate')})
root = add(None)
entries = {
    'text': add('héllo ✓'),
    'neg': add(-42),
    'big': add(2**63 - 1),
    'min': add(-2**63),
    'real': add(2.5),
    'yes': add(True),
    'data': add(b'\x00\x01\xff'),
    'date': date(0.5),
    'url': add({'NS.base': UID(0), 'NS.relative': add('https://example.invalid/a?b=c'), '$class': cls('NSURL')}),
    'null': add({'$class': cls('NSNull')}),
    'list': add({'NS.objects': [add('x'), add(1), add(False)], '$class': cls('NSMutableArray', ['NSArray'])}),
    'mstr': add({'NS.string': 'mutable', '$class': cls('NSMutableString', ['NSString'])}),
    'rec': add({'count': 7, 'flag': True, 'ratio': 0.5, 'name': add('n'), 'when': date(1.0), 'gone': UID(0),
                '$class': cls('TestRecord', ['TestBase'])}),
}
objs[root.data] = {'NS.keys': [add(k) for k in entries], 'NS.objects': list(entries.values()),
                   '$class': cls('NSMutableDictionary', ['NSDictionary'])}
archive = {'$version': 100000, '$archiver': 'NSKeyedArchiver', '$top': {'root': root}, '$objects': objs}
plistlib.dump(archive, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)
)PY");
    // The script reserves index 1 for the root and fills it in last, so the root refers forward to
    // objects behind it, and class descriptors stand among the values where they were first
    // needed. The reader must follow UIDs and not rely on any order.
    runPython(script, {path});
    const QByteArray bytes = TestSupport::readFile(path);
    // Also catches a script that ended without writing the file, which would otherwise look like a
    // fault of the reader.
    ASSERT_FALSE(bytes.isEmpty());

    QString reason;
    // Only the record's own class is added to the allowed set. Its base class TestBase is not
    // named there and need not be.
    const std::optional<QVariant> value = KeyedArchive::unarchivedObject(bytes, allClassesAnd({"TestRecord"}), &reason);
    ASSERT_TRUE(value.has_value()) << reason.toStdString();
    // The mutable classes come back as ordinary map, list and text. "gone" referred to entry 0,
    // the nil marker, and leaves no field behind. The record keeps TestBase as its superclass,
    // without the closing NSObject.
    const QVariant expected = QVariantMap{
        {"text", QStringLiteral("héllo ✓")},
        {"neg", qint64(-42)},
        {"big", std::numeric_limits<qint64>::max()},
        {"min", std::numeric_limits<qint64>::min()},
        {"real", 2.5},
        {"yes", true},
        {"data", QByteArray("\x00\x01\xff", 3)},
        {"date", utc(978307200500)},
        {"url", QUrl("https://example.invalid/a?b=c")},
        {"null", QVariant::fromValue(nullptr)},
        {"list", QVariantList{"x", qint64(1), false}},
        {"mstr", "mutable"},
        {"rec", record("TestRecord", {"TestBase"}, {{"count", qint64(7)}, {"flag", true}, {"ratio", 0.5}, {"name", "n"}, {"when", utc(978307201000)}})},
    };
    EXPECT_EQ(typed(*value).toStdString(), typed(expected).toStdString());
}

TEST(KeyedArchive, RefusesMalformedInputWithoutCrashing) {
    const QSet<QString> all = allClassesAnd({"Plain"});
    // A narrower set without the classes for data and null. The two cases that use it are intact
    // archives, refused only because of the set they are read with.
    const QSet<QString> socketClasses = {"NSDictionary", "NSArray", "NSString", "NSNumber", "NSDate", "NSURL"};
    // The intact archive from which the truncated cases and those with a changed trailer are made,
    // so each differs from a readable one in a single respect.
    const QByteArray valid = KeyedArchive::archivedData(QVariantMap{{"a", QVariantList{"x", qint64(1)}}, {"b", utc(0)}});

    RawPlist deep;  // 100,000 arrays, each holding the next
    // Object i refers to i + 1 and the last array is empty. A reader that called itself once per
    // level, without a limit, would run out of stack.
    for (quint32 i = 0; i < 100000; ++i) deep.objects.push_back(i + 1 < 100000 ? RawPlist::container(0xA, {i + 1}) : RawPlist::container(0xA, {}));
    // The top is now object 100,000, the integer 1, so the nested arrays cannot be reached from
    // it. They still endanger any step that goes through all objects, not only those below the
    // top.
    RawPlist unreachable = deep;  // the same, with the top object outside the nesting
    unreachable.objects.push_back(QByteArray("\x10\x01", 2));
    RawPlist bomb;  // 30 levels, each array referring twice to the next
    // Object 30 is the leaf. Every level doubles the visits, so following all references would
    // reach it 2^30 times, over a billion, from objects that take up fewer than 300 bytes.
    for (quint32 i = 0; i < 30; ++i) bomb.objects.push_back(RawPlist::container(0xA, {i + 1, i + 1}));
    bomb.objects.push_back(QByteArray("\x10\x01", 2));
    RawPlist wideInteger;
    // The marker 0x14 announces an integer of 2^4 = 16 bytes, which no 64-bit type can hold.
    wideInteger.objects.push_back(QByteArray("\x14", 1) + QByteArray(16, '\x7f'));

    // The same doubling one layer up: the property list itself is flat, and only the UIDs form the
    // graph, so a check on the list's nesting would not see it. The descriptor is UID 1, the
    // arrays are 2 to 31 and the leaf is 32, hence i + 3 for the next level.
    auto keyedBomb = [] {
        std::vector<plist_t> objects{classDescriptor("NSArray")};
        for (uint64_t i = 0; i < 30; ++i) objects.push_back(dict({{"NS.objects", array({uid(i + 3), uid(i + 3)})}, {"$class", uid(1)}}));
        objects.push_back(text("leaf"));
        return archiveOf(objects, 2);
    };
    // Builds a chain of NSArray objects, numbered as above, with the innermost one empty.
    // Parameter and limit count alike: 64 levels must pass and 65 must not.
    auto keyedNesting = [](int levels) {
        std::vector<plist_t> objects{classDescriptor("NSArray")};
        for (int i = 0; i < levels; ++i)
            objects.push_back(dict({{"NS.objects", i + 1 < levels ? array({uid(i + 3)}) : array({})}, {"$class", uid(1)}}));
        return archiveOf(objects, 2);
    };

    // The last two cases change the trailer, whose final 16 bytes are the top object and the
    // table's offset; 2^40 lies far outside either range. In the UTF-16 cases the "é" forces two
    // bytes per character, so "X" is stored as 00 58 and can be turned into U+0000 or a lone
    // surrogate. In the array cycle, object 2 contains uid(2), itself.
    const struct {
        const char* name;
        QByteArray bytes;
        QSet<QString> classes;
    } cases[] = {
        {"empty", QByteArray(), all},
        {"not a plist", QByteArray("hello, this is not a property list at all"), all},
        {"XML plist", plistBytes(dict({{"$archiver", text("NSKeyedArchiver")}}), true), all},
        {"truncated to the header", valid.left(8), all},
        {"truncated by half", valid.left(valid.size() / 2), all},
        {"last byte missing", valid.chopped(1), all},
        {"larger than 1 MiB", QByteArray("bplist00") + QByteArray(1024 * 1024, '\0'), all},
        {"root UID out of range", archiveOf({text("x")}, 50), all},
        {"member UID out of range", archiveOf({classDescriptor("NSArray"), dict({{"NS.objects", array({uid(77)})}, {"$class", uid(1)}})}, 2), all},
        {"class UID out of range", archiveOf({dict({{"NS.objects", array({})}, {"$class", uid(9)}})}, 1), all},
        {"cycle through an array", archiveOf({classDescriptor("NSArray"), dict({{"NS.objects", array({uid(2)})}, {"$class", uid(1)}})}, 2), all},
        {"cycle through a URL base",
         archiveOf({classDescriptor("NSURL"), dict({{"NS.base", uid(2)}, {"NS.relative", uid(3)}, {"$class", uid(1)}}), text("x")}, 2), all},
        {"nil inside an array", archiveOf({classDescriptor("NSArray"), dict({{"NS.objects", array({uid(0)})}, {"$class", uid(1)}})}, 2), all},
        {"number as a dictionary key",
         archiveOf({classDescriptor("NSDictionary"), dict({{"NS.keys", array({uid(3)})}, {"NS.objects", array({uid(3)})}, {"$class", uid(1)}}),
                    plist_new_uint(1)},
                   2),
         all},
        {"keys and objects differ in number",
         archiveOf({classDescriptor("NSDictionary"), dict({{"NS.keys", array({uid(3)})}, {"NS.objects", array({})}, {"$class", uid(1)}}), text("k")}, 2),
         all},
        {"class not supported", archiveOf({classDescriptor("NSSet"), dict({{"NS.objects", array({})}, {"$class", uid(1)}})}, 2), all},
        {"record class not allowed", KeyedArchive::archivedData(record("Other", {}, {})), all},
        {"data outside the socket's classes", KeyedArchive::archivedData(QVariantList{QByteArray("x")}), socketClasses},
        {"null outside the socket's classes", KeyedArchive::archivedData(QVariant::fromValue(nullptr)), socketClasses},
        {"class descriptor without a name", archiveOf({dict({{"$classes", array({})}}), dict({{"$class", uid(1)}})}, 2), all},
        {"not a keyed archive", plistBytes(dict({{"$top", dict({{"root", uid(1)}})}})), all},
        {"objects without $null", plistBytes(dict({{"$archiver", text("NSKeyedArchiver")},
                                                   {"$version", plist_new_uint(100000)},
                                                   {"$top", dict({{"root", uid(0)}})},
                                                   {"$objects", array({text("x")})}})),
         all},
        {"date that is not a number", archiveOf({classDescriptor("NSDate"), dict({{"NS.time", text("soon")}, {"$class", uid(1)}})}, 2), all},
        {"date out of range", archiveOf({classDescriptor("NSDate"), dict({{"NS.time", plist_new_real(1e300)}, {"$class", uid(1)}})}, 2), all},
        {"100,000 nested arrays", deep.bytes(), all},
        {"65 nested NSArray objects", keyedNesting(65), all},
        {"100,000 nested arrays beside the top object", unreachable.bytes(100000), all},
        {"shared-reference bomb", bomb.bytes(), all},
        {"shared-UID bomb", keyedBomb(), all},
        {"16-byte integer", wideInteger.bytes(), all},
        {"text holding U+0000", patched(QVariantList{"aXb"}, "aXb", QByteArray("a\0b", 3)), all},
        {"UTF-16 text holding U+0000", patched(QVariantList{"éXb"}, QByteArray("\0X", 2), QByteArray("\0\0", 2)), all},
        {"UTF-16 text with a lone surrogate", patched(QVariantList{"éXb"}, QByteArray("\0X", 2), QByteArray("\xd8\x00", 2)), all},
        {"UTF-16 text holding U+0000 as a dictionary key",
         patched(QVariantMap{{"éXb", qint64(1)}}, QByteArray("\0X", 2), QByteArray("\0\0", 2)), all},
        {"offset table beyond the end", valid.left(valid.size() - 8) + RawPlist::bigEndian(quint64(1) << 40, 8), all},
        {"top object beyond the count", valid.left(valid.size() - 16) + RawPlist::bigEndian(quint64(1) << 40, 8) + valid.right(8), all},
    };
    for (const auto& c : cases) {
        QString reason;
        const std::optional<QVariant> value = KeyedArchive::unarchivedObject(c.bytes, c.classes, &reason);
        // Prints what was wrongly accepted, which tells more than the name of the case.
        EXPECT_FALSE(value.has_value()) << c.name << ": " << typed(value.value_or(QVariant())).toStdString();
        // A refusal must always explain itself, whichever stage turned the input down.
        EXPECT_FALSE(reason.isEmpty()) << c.name;
    }
    // The nesting limit lets 64 levels through.
    EXPECT_TRUE(KeyedArchive::unarchivedObject(keyedNesting(64), all).has_value());
}

TEST(KeyedArchive, LimitsAreTheCallersToRaise) {
    QVariantList numbers;
    // All the numbers differ, so the count stays at 60,000 objects even if equal values were
    // stored once.
    for (qint64 i = 0; i < 60000; ++i) numbers << i;
    const QByteArray bytes = KeyedArchive::archivedData(numbers);
    // The writer has no such limit on the count: it produces an archive that the default reader
    // then refuses.
    ASSERT_FALSE(bytes.isEmpty());
    QString reason;
    EXPECT_FALSE(KeyedArchive::unarchivedObject(bytes, KeyedArchive::valueClasses(), &reason).has_value());
    EXPECT_FALSE(reason.isEmpty());

    // Both limits are raised together, so that neither the number of nodes nor the size of the
    // file stops the read. Fields not set here keep their defaults.
    KeyedArchiveLimits large;
    large.maxNodes = 1000000;
    large.maxBytes = 16 * 1024 * 1024;
    const std::optional<QVariant> value = KeyedArchive::unarchivedObject(bytes, KeyedArchive::valueClasses(), large, &reason);
    ASSERT_TRUE(value.has_value()) << reason.toStdString();
    EXPECT_EQ(value->toList().size(), 60000);
    // The last element shows that the list was read to its end and in order, not just with the
    // right length.
    EXPECT_EQ(value->toList().last(), QVariant(qint64(59999)));
}
