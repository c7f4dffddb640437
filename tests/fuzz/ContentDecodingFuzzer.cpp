// The decoder of compressed answer bodies against arbitrary bytes: it must never crash, hang or
// run away with memory, and what zlib compresses must come back unchanged.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <zlib.h>

#include "cloud/ContentDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the "Content-Encoding" value, the rest is the body.
    static const char* const encodings[] = {"gzip", "deflate", "x-gzip", "identity", "gzip, deflate", "br", ""};
    const char* encoding = encodings[data[0] % (sizeof encodings / sizeof encodings[0])];
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    ContentDecoding::decode(encoding, body);

    uLongf length = compressBound(static_cast<uLong>(body.size()));
    QByteArray compressed(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(body.constData()),
                  static_cast<uLong>(body.size()), Z_BEST_SPEED) != Z_OK)
        std::abort();
    compressed.truncate(static_cast<qsizetype>(length));
    if (ContentDecoding::decode("deflate", compressed) != body) std::abort();
    return 0;
}
