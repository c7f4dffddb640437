// The decoder of compressed answer bodies against arbitrary bytes: it must never crash, hang or
// run away with memory (nothing past its limit), a body fed in pieces must decode as it does
// whole, and what zlib compresses must come back unchanged.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <zlib.h>

#include "cloud/ContentDecoding.h"

namespace {

constexpr qint64 kLimit = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the "Content-Encoding" value, the second where the body is cut in two
    // for the piecewise run; the rest is the body.
    static const char* const encodings[] = {"gzip", "deflate", "x-gzip", "identity", "gzip, deflate", "br", ""};
    const char* encoding = encodings[data[0] % (sizeof encodings / sizeof encodings[0])];
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));
    const std::optional<QByteArray> whole = ContentDecoding::decode(encoding, body, kLimit);
    if (whole && whole->size() > kLimit) std::abort();

    ContentDecoding::Decoder pieces(encoding, kLimit);
    const qsizetype cut = body.size() * data[1] / 255;
    ContentDecoding::Status status = pieces.write(body.left(cut));
    if (status == ContentDecoding::Status::Ok) status = pieces.write(body.mid(cut));
    if (status == ContentDecoding::Status::Ok) status = pieces.finish();
    if (pieces.output().size() > kLimit) std::abort();
    if ((status == ContentDecoding::Status::Ok) != whole.has_value()) std::abort();
    if (whole && pieces.output() != *whole) std::abort();

    uLongf length = compressBound(static_cast<uLong>(body.size()));
    QByteArray compressed(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(body.constData()),
                  static_cast<uLong>(body.size()), Z_BEST_SPEED) != Z_OK)
        std::abort();
    compressed.truncate(static_cast<qsizetype>(length));
    if (ContentDecoding::decode("deflate", compressed, kLimit) != body) std::abort();
    return 0;
}
