#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>

#include "foundation/KeyedArchive.h"
#include "useragent/CommSocketMessageBuffer.h"

namespace {

QByteArray archive(const QString& text) { return KeyedArchive::archivedData(text); }

// Feeds the stream in reads of the size and takes out everything after each: the texts of the
// messages, "<n dropped>" for the bytes dropped between two of them, and how many drops there
// were. Checks that every byte came out exactly once.
struct Cut {
    QStringList pieces;
    int drops = 0;
    qsizetype pending = 0;
};

Cut cut(CommSocketMessageBuffer& buffer, const QByteArray& stream, qsizetype readSize) {
    Cut result;
    qsizetype out = 0;
    qsizetype dropped = 0;
    for (qsizetype offset = 0; offset < stream.size(); offset += readSize) {
        buffer.append(stream.mid(offset, readSize));
        while (const std::optional<CommSocketMessageBuffer::Piece> piece = buffer.next()) {
            if (piece->message.isEmpty()) {
                EXPECT_GT(piece->dropped, 0);
                ++result.drops;
                out += piece->dropped;
                dropped += piece->dropped;
                continue;
            }
            if (dropped) result.pieces.append(QStringLiteral("<%1 dropped>").arg(dropped));
            dropped = 0;
            const std::optional<QVariant> root = KeyedArchive::unarchivedObject(piece->message, {QStringLiteral("NSString")});
            result.pieces.append(root ? root->toString() : QStringLiteral("<undecodable>"));
            out += piece->message.size();
        }
        EXPECT_LT(buffer.pending(), CommSocketMessageBuffer::kMaxMessageBytes);
    }
    if (dropped) result.pieces.append(QStringLiteral("<%1 dropped>").arg(dropped));
    result.pending = buffer.pending();
    EXPECT_EQ(out + result.pending, stream.size());
    return result;
}

}  // namespace

TEST(CommSocketMessageBuffer, EachEndIsExaminedOnceWhateverTheStream) {
    // A message that follows unfinished beginnings comes out once they are given up (after the
    // largest message's length).
    const QByteArray message = archive(QStringLiteral("after"));
    const QByteArray after = message + QByteArray(CommSocketMessageBuffer::kMaxMessageBytes, '.');
    const qsizetype megabyte = 1024 * 1024;
    const struct {
        const char* name;
        QByteArray stream;
    } cases[] = {
        // Every 8 bytes may begin a message that never ends.
        {"repeated beginnings", QByteArray("bplist00").repeated(megabyte / 8) + after},
        // Beginnings with trailers that belong to other beginnings.
        {"repeated archives cut short", (message.left(message.size() - 1) + "bplist00").repeated(megabyte / (message.size() + 7)) + after},
        {"no beginning at all", QByteArray(megabyte, 'x') + after},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const qsizetype readSize : {qsizetype(16384), qsizetype(997)}) {
            CommSocketMessageBuffer buffer;
            const Cut result = cut(buffer, c.stream, readSize);
            // A stream of 1 MiB examines each end once at most; the old cutter examined 64 KiB
            // for every 8 bytes of the first case.
            EXPECT_LE(buffer.endsExamined(), c.stream.size());
            ASSERT_GE(result.pieces.size(), 2);
            EXPECT_EQ(result.pieces[result.pieces.size() - 2], "after");
            // Drops come a few per read, not one per beginning.
            EXPECT_LE(result.drops, 3 * (c.stream.size() / readSize + 2));
            EXPECT_EQ(result.pending, 0);
        }
    }
}

TEST(CommSocketMessageBuffer, MessagesComeOutWhereTheyEnd) {
    const QByteArray one = archive(QStringLiteral("one"));
    const QByteArray two = archive(QStringLiteral("two"));
    const QByteArray padding(CommSocketMessageBuffer::kMaxMessageBytes, 'p');
    const struct {
        const char* name;
        QByteArray stream;
        QStringList expected;
    } cases[] = {
        {"two in a row", one + two, {"one", "two"}},
        {"bytes before one", "garbage" + one, {"<7 dropped>", "one"}},
        {"a beginning that never ends before one", "bplist00xyz" + one + padding,
         {"<11 dropped>", "one", QStringLiteral("<%1 dropped>").arg(padding.size())}},
        {"a beginning without an end within the limit", "bplist00" + padding + two,
         {QStringLiteral("<%1 dropped>").arg(padding.size() + 8), "two"}},
        {"the start of a beginning is held", one + "bpli", {"one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const qsizetype readSize : {qsizetype(1), qsizetype(5), qsizetype(16384)}) {
            if (readSize == 1 && c.stream.size() > 4096) continue;
            CommSocketMessageBuffer buffer;
            const Cut result = cut(buffer, c.stream, readSize);
            EXPECT_EQ(result.pieces, c.expected) << "reads of " << readSize;
        }
    }
}
