/*
 * Checks the binary property list writer from outside and from inside. Callers build objects
 * bottom up: each call returns a reference, containers take references to their members, and
 * finish() turns the top reference into the file's bytes. One test has Python read such a file and
 * compares the result as JSON; the others compare references, or bytes from several writers, to
 * pin which objects are shared and that writers do not disturb one another.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <limits>
#include <vector>

#include "foundation/BinaryPropertyListWriter.h"
#include "support/TestSupport.h"

namespace {

// python3's plistlib reads the file and prints it as JSON: texts, reals and booleans as they
// are, integers as "i<digits>" (JSON numbers would lose digits), data as {"data": hex}, UIDs as
// {"uid": n}.
QJsonDocument readWithPython(const QString& path) {
    // The integer test uses the exact type because Python's bool is a subclass of int; isinstance
    // would turn true into "i1".
    const QString script = QStringLiteral(R"PY(
import json, plistlib, sys
def plain(x):
    if isinstance(x, plistlib.UID): return {'uid': x.data}
    if isinstance(x, bytes): return {'data': x.hex()}
    if type(x) is int: return 'i%d' % x
    if isinstance(x, dict): return {k: plain(v) for k, v in x.items()}
    if isinstance(x, list): return [plain(v) for v in x]
    return x
print(json.dumps(plain(plistlib.load(open(sys.argv[1], 'rb')))))
)PY");
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, path});
    // A failed start, a timeout of 30 seconds or a script error records a failure and returns an
    // empty document, which the caller's isObject() check then stops on.
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput());
}

}  // namespace

TEST(BinaryPropertyListWriter, PythonReadsEveryKindAndSize) {
    BinaryPropertyListWriter writer;
    using Ref = BinaryPropertyListWriter::Ref;
    std::vector<Ref> keys;
    std::vector<Ref> values;
    // Keys and values grow in step, since the top dictionary pairs them by index.
    auto add = [&](const char* key, Ref value) {
        keys.push_back(writer.string(QString::fromUtf8(key)));
        values.push_back(value);
    };
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    std::vector<Ref> integers;
    // The values sit on both sides of the limits of one, two and four bytes (255/256, 65535/65536,
    // 4294967295/4294967296), with the extremes of the signed 64-bit range.
    for (const qint64 value : {qint64(0), qint64(255), qint64(256), qint64(65535), qint64(65536), qint64(4294967295),
                               qint64(4294967296), max, qint64(-1), min})
        integers.push_back(writer.integer(value));
    add("integers", writer.array(integers));
    add("reals", writer.array({writer.real(0.5), writer.real(-1e300)}));
    add("booleans", writer.array({writer.boolean(true), writer.boolean(false)}));
    // The format keeps a length up to 14 in the marker byte and writes 15 or more as a separate
    // integer, hence texts of 14 and 15 characters; 300 needs a two-byte length. The non-ASCII
    // text includes a surrogate pair.
    add("texts", writer.array({writer.string(""), writer.string("fourteen chars"), writer.string("fifteen chars!!"),
                               writer.string(QStringLiteral("Zürich ✓ 😀")), writer.string(QString(300, QChar(u'é')))}));
    add("data", writer.array({writer.data(QByteArray()), writer.data(QByteArray("\x00\xff", 2)),
                              writer.data(QByteArray(300, 'x'))}));
    add("uids", writer.array({writer.uid(0), writer.uid(255), writer.uid(256), writer.uid(70000), writer.uid(quint64(1) << 33)}));
    // Enough objects for three-byte references, and enough bytes for three-byte offsets.
    std::vector<Ref> many;
    // Each text has at least 207 characters, so 400 of them take more than 65,536 bytes and push
    // later offsets past two bytes.
    for (int i = 0; i < 400; ++i) many.push_back(writer.string(QStringLiteral("item %1 ").arg(i) + QString(200, 'y')));
    add("many", writer.array(many));
    std::vector<Ref> wide;
    // The integers must differ, because equal ones would share one object; 70,000 distinct ones
    // exceed the 65,536 that two-byte references can number.
    for (qint64 i = 0; i < 70000; ++i) wide.push_back(writer.integer(1000000 + i));
    add("wide", writer.array(wide));
    add("nested", writer.dictionary({writer.string("inner")}, {writer.array({})}));
    const Ref top = writer.dictionary(keys, values);

    QTemporaryDir dir;
    const QString path = dir.filePath("written.plist");
    ASSERT_TRUE(TestSupport::writeFile(path, writer.finish(top)));
    const QJsonDocument read = readWithPython(path);
    ASSERT_TRUE(read.isObject());

    QString wideJson;
    for (qint64 i = 0; i < 70000; ++i) wideJson += QStringLiteral("%1\"i%2\"").arg(i ? "," : "").arg(1000000 + i);
    QString manyJson;
    for (int i = 0; i < 400; ++i) manyJson += QStringLiteral("%1\"item %2 %3\"").arg(i ? "," : "").arg(i).arg(QString(200, 'y'));
    // The four texts go in through one arg() call, which replaces %1 to %4 in a single pass and
    // does not rescan what it has inserted.
    const QString expected = QStringLiteral(
        R"({"integers": ["i0", "i255", "i256", "i65535", "i65536", "i4294967295", "i4294967296",
                         "i9223372036854775807", "i-1", "i-9223372036854775808"],
            "reals": [0.5, -1e300], "booleans": [true, false],
            "texts": ["", "fourteen chars", "fifteen chars!!", "Zürich ✓ 😀", "%1"],
            "data": [{"data": ""}, {"data": "00ff"}, {"data": "%2"}],
            "uids": [{"uid": 0}, {"uid": 255}, {"uid": 256}, {"uid": 70000}, {"uid": 8589934592}],
            "many": [%3], "wide": [%4], "nested": {"inner": []}})")
                                 .arg(QString(300, QChar(u'é')), QString::fromLatin1(QByteArray(300, 'x').toHex()), manyJson,
                                      wideJson);
    // Comparing parsed documents makes key order and spacing irrelevant.
    EXPECT_EQ(read, QJsonDocument::fromJson(expected.toUtf8())) << read.toJson().toStdString();
}

TEST(BinaryPropertyListWriter, EqualScalarsAreWrittenOnce) {
    BinaryPropertyListWriter writer;
    EXPECT_EQ(writer.string("a"), writer.string("a"));
    EXPECT_EQ(writer.integer(7), writer.integer(7));
    EXPECT_EQ(writer.real(0.5), writer.real(0.5));
    EXPECT_EQ(writer.boolean(true), writer.boolean(true));
    EXPECT_EQ(writer.uid(3), writer.uid(3));
    // Sharing goes by kind as well as value: an integer never stands in for a boolean or a UID.
    EXPECT_NE(writer.integer(1), writer.boolean(true));
    EXPECT_NE(writer.integer(3), writer.uid(3));
    // The two zeros are equal under ==, so the writer has to tell them apart some other way to
    // keep the sign.
    EXPECT_NE(writer.real(0.0), writer.real(-0.0));
    // Data and arrays get a new object on each call, even with equal content.
    EXPECT_NE(writer.data("x"), writer.data("x"));
    EXPECT_NE(writer.array({}), writer.array({}));
}

TEST(BinaryPropertyListWriter, WritersOfOneThreadShareNothingButTheirKeptLists) {
    // A writer takes over the lists the thread's last writer kept: what it writes must not depend
    // on them, nor on another writer alive at the same time.
    auto write = [](BinaryPropertyListWriter& writer, int size) {
        std::vector<BinaryPropertyListWriter::Ref> members;
        // Each member is a dictionary given as a flat run of key, value, key, value, with the
        // number of pairs (2) after it. The temporary vector lives until the call returns, so its
        // data() pointer stays valid throughout.
        for (int i = 0; i < size; ++i)
            members.push_back(writer.dictionaryOfPairs(
                std::vector<BinaryPropertyListWriter::Ref>{writer.string("n"), writer.uid(quint64(i)), writer.string("v"),
                                                           writer.integer(i)}
                    .data(),
                2));
        return writer.array(members);
    };
    // Reference bytes from writers used one at a time; the interleaved runs below must match them
    // exactly.
    QByteArray small, large;
    {
        BinaryPropertyListWriter writer;
        small = writer.finish(write(writer, 3));
    }
    {
        BinaryPropertyListWriter writer;
        large = writer.finish(write(writer, 5000));
    }
    // The second round starts with whatever lists the first round's writers left behind.
    for (int round = 0; round < 2; ++round) {
        BinaryPropertyListWriter first;
        const auto firstTop = write(first, 3);
        BinaryPropertyListWriter second;
        EXPECT_EQ(second.finish(write(second, 5000)), large);
        // The first writer finishes after the second has written 5,000 members, so its own objects
        // must have survived untouched.
        EXPECT_EQ(first.finish(firstTop), small);
    }
    // A small list straight after large ones would reveal leftover entries.
    BinaryPropertyListWriter again;
    EXPECT_EQ(again.finish(write(again, 3)), small);
}
