#include "cloud/ContentDecoding.h"

#include <QList>
#include <limits>
#include <zlib.h>

namespace {

enum class Wrapper { Gzip, Zlib, Raw };

// Inflates the whole input. Gzip input may hold several members one after the other; the other
// forms hold one stream, and bytes after its end make the input invalid.
std::optional<QByteArray> inflateAll(const QByteArray& input, Wrapper wrapper) {
    z_stream stream{};
    const int windowBits = wrapper == Wrapper::Gzip ? 16 + MAX_WBITS : wrapper == Wrapper::Zlib ? MAX_WBITS : -MAX_WBITS;
    if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream.avail_in = static_cast<uInt>(input.size());

    QByteArray output;
    char buffer[64 * 1024];
    bool complete = false;
    while (true) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        const int result = inflate(&stream, Z_NO_FLUSH);
        output.append(buffer, static_cast<qsizetype>(sizeof buffer - stream.avail_out));
        if (result == Z_STREAM_END) {
            if (stream.avail_in == 0) {
                complete = true;
                break;
            }
            if (wrapper != Wrapper::Gzip || inflateReset(&stream) != Z_OK) break;
            continue;
        }
        if (result != Z_OK) break;  // damaged data, or Z_BUF_ERROR: input ended inside the stream
    }
    inflateEnd(&stream);
    if (!complete) return std::nullopt;
    return output;
}

}  // namespace

namespace ContentDecoding {

std::optional<QByteArray> decode(const QByteArray& contentEncoding, const QByteArray& body) {
    if (body.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    QList<QByteArray> encodings = contentEncoding.split(',');
    QByteArray data = body;
    for (auto it = encodings.crbegin(); it != encodings.crend(); ++it) {
        const QByteArray name = it->trimmed().toLower();
        std::optional<QByteArray> decoded;
        if (name.isEmpty() || name == "identity") {
            continue;
        } else if (name == "gzip" || name == "x-gzip") {
            decoded = inflateAll(data, Wrapper::Gzip);
        } else if (name == "deflate") {
            decoded = inflateAll(data, Wrapper::Zlib);
            if (!decoded) decoded = inflateAll(data, Wrapper::Raw);
        }
        if (!decoded) return std::nullopt;
        data = std::move(*decoded);
    }
    return data;
}

}  // namespace ContentDecoding
