#include <gtest/gtest.h>

#include <zlib.h>

#include "cloud/ContentDecoding.h"

namespace {

// The text compressed by zlib in the given wrapper: windowBits 16+15 gzip, 15 zlib, -15 raw.
QByteArray compressed(const QByteArray& text, int windowBits) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(text.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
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
    for (const auto& c : cases) EXPECT_EQ(ContentDecoding::decode(c.encoding, c.body), c.decoded) << c.name;
}
