#include "cloud/ContentDecoding.h"

#include <QList>
#include <limits>
#include <zlib.h>

namespace ContentDecoding {

// One encoding of the list. Gzip input may hold several members one after the other; the other
// forms hold one stream, and bytes after its end make the input invalid.
struct Decoder::Stage {
    enum class Kind { Identity, Gzip, Deflate };
    explicit Stage(Kind kind) : kind(kind) {}
    ~Stage() {
        if (initialised) inflateEnd(&stream);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    Kind kind;
    z_stream stream{};
    bool initialised = false;
    // The current stream has ended.
    bool ended = false;
    // Any input came.
    bool fed = false;
    // A deflate stage holds its first byte until the second tells a zlib header from raw data.
    QByteArray held;
    qint64 produced = 0;
};

namespace {

constexpr qsizetype kChunkBytes = 16 * 1024;

// The first two bytes of a zlib stream: deflate with a window of at most 32 KiB and a header
// check that divides by 31.
bool isZlibHeader(unsigned char first, unsigned char second) {
    return (first & 0x0f) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

}  // namespace

Decoder::Decoder(const QByteArray& contentEncoding, qint64 limit) : limit_(limit) {
    const QList<QByteArray> names = contentEncoding.split(',');
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        const QByteArray name = it->trimmed().toLower();
        if (name.isEmpty() || name == "identity") continue;
        if (name == "gzip" || name == "x-gzip") {
            stages_.push_back(std::make_unique<Stage>(Stage::Kind::Gzip));
        } else if (name == "deflate") {
            stages_.push_back(std::make_unique<Stage>(Stage::Kind::Deflate));
        } else {
            status_ = Status::Invalid;
        }
    }
}

Decoder::~Decoder() = default;

Status Decoder::write(const QByteArray& bytes) {
    if (status_ != Status::Ok) return status_;
    status_ = push(0, bytes.constData(), bytes.size());
    return status_;
}

Status Decoder::push(size_t index, const char* data, qsizetype size) {
    if (size == 0) return Status::Ok;
    if (index == stages_.size()) {
        if (qint64(output_.size()) + size > limit_) return Status::TooLarge;
        output_.append(data, size);
        return Status::Ok;
    }
    Stage& stage = *stages_[index];
    stage.fed = true;
    QByteArray joined;
    if (!stage.initialised) {
        if (stage.kind == Stage::Kind::Deflate && stage.held.isEmpty() && size == 1) {
            stage.held = QByteArray(data, 1);
            return Status::Ok;
        }
        if (!stage.held.isEmpty()) {
            joined = stage.held + QByteArray(data, size);
            stage.held.clear();
            data = joined.constData();
            size = joined.size();
        }
        int windowBits = 16 + MAX_WBITS;
        if (stage.kind == Stage::Kind::Deflate)
            windowBits = isZlibHeader(uchar(data[0]), uchar(data[1])) ? MAX_WBITS : -MAX_WBITS;
        if (inflateInit2(&stage.stream, windowBits) != Z_OK) return Status::Invalid;
        stage.initialised = true;
    }
    char buffer[kChunkBytes];
    while (size > 0) {
        if (stage.ended) {
            // Another gzip member may follow; anything after any other stream is not allowed.
            if (stage.kind != Stage::Kind::Gzip || inflateReset(&stage.stream) != Z_OK) return Status::Invalid;
            stage.ended = false;
        }
        const uInt part = uInt(std::min<qsizetype>(size, std::numeric_limits<uInt>::max()));
        stage.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stage.stream.avail_in = part;
        while (true) {
            stage.stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stage.stream.avail_out = sizeof buffer;
            const int result = inflate(&stage.stream, Z_NO_FLUSH);
            const qsizetype produced = qsizetype(sizeof buffer - stage.stream.avail_out);
            stage.produced += produced;
            if (stage.produced > limit_) return Status::TooLarge;
            if (const Status status = push(index + 1, buffer, produced); status != Status::Ok) return status;
            if (result == Z_STREAM_END) {
                stage.ended = true;
                break;
            }
            // Z_BUF_ERROR: no progress is possible until more input comes.
            if (result == Z_BUF_ERROR && stage.stream.avail_in == 0) break;
            if (result != Z_OK) return Status::Invalid;
            if (stage.stream.avail_in == 0 && stage.stream.avail_out != 0) break;
        }
        const qsizetype used = qsizetype(part - stage.stream.avail_in);
        data += used;
        size -= used;
        if (used == 0 && !stage.ended) return Status::Invalid;
    }
    return Status::Ok;
}

Status Decoder::finish() {
    if (status_ != Status::Ok) return status_;
    for (size_t index = 0; index < stages_.size(); ++index) {
        Stage& stage = *stages_[index];
        if (!stage.initialised && !stage.held.isEmpty()) {
            // A single byte is no whole stream of either form.
            status_ = Status::Invalid;
            return status_;
        }
        if (!stage.fed || !stage.ended) {
            status_ = Status::Invalid;
            return status_;
        }
    }
    return status_;
}

std::optional<QByteArray> decode(const QByteArray& contentEncoding, const QByteArray& body, qint64 limit) {
    Decoder decoder(contentEncoding, limit);
    if (decoder.write(body) != Status::Ok || decoder.finish() != Status::Ok) return std::nullopt;
    return decoder.takeOutput();
}

}  // namespace ContentDecoding
