// The bodies of HTTP answers sent with a "Content-Encoding". A request that names its own
// "Accept-Encoding" gets the answer as the server compressed it; this undoes that.
//
// Encodings: "gzip" and "x-gzip" (one or more gzip members), "deflate" (a zlib stream, or a raw
// deflate stream as some servers send it, told apart by the zlib header) and "identity"; names
// compared without regard to case; a list ("deflate, gzip") is undone from the last.
//
// Every decoding has a limit on what it produces, also in the middle of a list: a small body
// that inflates past it (a compression bomb) fails as soon as the limit is passed, without
// producing more. The decoder is fed as the body arrives, so no large body is ever inflated in
// one block.
#pragma once

#include <QByteArray>
#include <memory>
#include <optional>
#include <vector>

namespace ContentDecoding {

enum class Status {
    Ok,        // fine so far (or, after finish, complete)
    Invalid,   // an unknown encoding, damaged data, bytes after the end of a stream, a cut body
    TooLarge,  // the decoded body would pass the limit
};

class Decoder {
public:
    // A decoder for the "Content-Encoding" value that produces at most `limit` bytes (and at
    // most that much at every step of a list).
    Decoder(const QByteArray& contentEncoding, qint64 limit);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes the next part of the body, appending to output(). Once a call has failed, every
    // later one fails the same way.
    Status write(const QByteArray& bytes);
    // The body has ended: Ok when every stream of the list ended whole.
    Status finish();
    // What has been decoded so far.
    const QByteArray& output() const { return output_; }
    QByteArray takeOutput() { return std::move(output_); }

    struct Stage;

private:
    Status push(size_t stage, const char* data, qsizetype size);

    std::vector<std::unique_ptr<Stage>> stages_;
    qint64 limit_;
    QByteArray output_;
    Status status_ = Status::Ok;
};

// The whole body decoded in one call, producing at most `limit` bytes; nothing when it is invalid
// or would pass the limit.
std::optional<QByteArray> decode(const QByteArray& contentEncoding, const QByteArray& body, qint64 limit);

}  // namespace ContentDecoding
