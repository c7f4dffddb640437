/*
 * Checks that compressed bodies are undone correctly, whole through decode() or in pieces through
 * a Decoder, and that the output stops at a byte limit. The inputs are made with zlib itself. A
 * Decoder is given write() calls while its status stays Ok and then one finish(), the point where
 * a stream that was cut short can be told from one still arriving.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "cloud/ContentDecoding.h"

namespace {

// The text compressed by zlib in the given wrapper: windowBits 16+15 gzip, 15 zlib, -15 raw.
QByteArray compressed(const QByteArray& text, int windowBits) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound has to come after deflateInit2, since the bound depends on the wrapper and
    // level chosen there. A buffer of that size lets the single Z_FINISH call below complete.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(text.size()))), Qt::Uninitialized);
    // The cast is there for the pointer type of next_in; deflate reads its input and does not
    // write to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Past total_out the buffer is still uninitialized, so it is cut to what was written.
    out.truncate(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

}  // namespace

TEST(ContentDecoding, Encodings) {
    const QByteArray text = QByteArray("{\"jobs\":[]}").repeated(5000);  // larger than one inflate buffer
    const QByteArray gzip = compressed(text, 16 + 15);
    const QByteArray zlib = compressed(text, 15);
    const QByteArray raw = compressed(text, -15);
    const struct {
        const char* name;
        QByteArray encoding;
        QByteArray body;
        std::optional<QByteArray> decoded;
    } cases[] = {
        {"gzip", "gzip", gzip, text},
        {"x-gzip in capitals", "X-GZIP", gzip, text},
        {"two gzip members", "gzip", gzip + compressed("[1]", 16 + 15), text + "[1]"},
        {"deflate as zlib stream", "deflate", zlib, text},
        {"deflate as raw stream", "deflate", raw, text},
        {"identity", "identity", text, text},
        {"two encodings, undone from the last", "deflate, gzip", compressed(zlib, 16 + 15), text},
        {"gzip cut short", "gzip", gzip.left(gzip.size() / 2), std::nullopt},
        {"zlib stream with bytes after its end", "deflate", zlib + "x", std::nullopt},
        {"not compressed", "gzip", text, std::nullopt},
        {"unknown encoding", "br", text, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContentDecoding::decode(c.encoding, c.body, 1 << 20), c.decoded) << c.name;
        // Fed a few bytes at a time, as an answer arrives, it decodes the same.
        ContentDecoding::Decoder decoder(c.encoding, 1 << 20);
        ContentDecoding::Status status = ContentDecoding::Status::Ok;
        // Pieces of seven bytes split even the gzip header, which takes at least ten, so the
        // decoder has to carry its state from one write to the next.
        for (qsizetype at = 0; at < c.body.size() && status == ContentDecoding::Status::Ok; at += 7)
            status = decoder.write(c.body.mid(at, 7));
        if (status == ContentDecoding::Status::Ok) status = decoder.finish();
        // A decoder that failed counts as nullopt whatever it had produced by then, to match what
        // decode() returns.
        EXPECT_EQ(status == ContentDecoding::Status::Ok ? std::optional(decoder.output()) : std::nullopt, c.decoded) << c.name;
    }
}

TEST(ContentDecoding, NothingIsProducedPastTheLimitAtAnyStepOfTheList) {
    // 64 MiB of zeros compress to some 64 KiB; doubly compressed, to a few hundred bytes.
    const QByteArray zeros(64 << 20, '\0');
    const QByteArray bomb = compressed(zeros, 16 + 15);
    const QByteArray doubleBomb = compressed(bomb, 16 + 15);
    ASSERT_LT(doubleBomb.size(), 4096);
    const qint64 limit = 1 << 20;
    // Undoing the first gzip of the double body yields just the inner one, some 64 KiB and well
    // under the 1 MiB limit. It is the second step that would pass it, so the limit has to hold
    // there too.
    for (const auto& [encoding, body] : {std::pair<QByteArray, QByteArray>{"gzip", bomb}, {"gzip, gzip", doubleBomb}}) {
        ContentDecoding::Decoder decoder(encoding, limit);
        EXPECT_EQ(decoder.write(body), ContentDecoding::Status::TooLarge) << encoding.constData();
        EXPECT_LE(decoder.output().size(), limit);
        // The refusal sticks: finish() repeats TooLarge after the write that met it.
        EXPECT_EQ(decoder.finish(), ContentDecoding::Status::TooLarge);
        EXPECT_EQ(ContentDecoding::decode(encoding, body, limit), std::nullopt);
    }
    // Exactly the limit is allowed.
    EXPECT_EQ(ContentDecoding::decode("gzip", compressed(zeros.left(limit), 16 + 15), limit), zeros.left(limit));
    EXPECT_EQ(ContentDecoding::decode("gzip", compressed(zeros.left(limit + 1), 16 + 15), limit), std::nullopt);
    // The limit also holds where nothing is inflated: 1048577 plain bytes are one too many.
    EXPECT_EQ(ContentDecoding::decode("identity", zeros.left(limit + 1), limit), std::nullopt);
}
