// Cuts the byte stream of one local-socket connection into messages. A message is one keyed
// archive (a binary property list) with no length prefix and no delimiter, so the stream itself
// says where one ends: at the first length whose last 32 bytes form a consistent trailer (offset
// and reference sizes of 1, 2, 4 or 8 bytes, a top object below the object count, an offset table
// that ends where the trailer begins and whose entries point between the header and the table).
// Two messages read at once come out one by one; a message split over several reads comes out
// once it is whole.
//
// Bytes that cannot begin a message (anything before "bplist00") are dropped up to the next
// "bplist00"; so are the first 64 KiB of a message that has not ended by then. The connection goes
// on with whatever follows. One buffer per connection, used on one thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class CommSocketMessageBuffer {
public:
    // The largest message: a longer one is never complete.
    static constexpr qsizetype kMaxMessageBytes = 64 * 1024;

    // What next() found: a whole message, or bytes it dropped and why.
    struct Piece {
        QByteArray message;     // empty when bytes were dropped
        qsizetype dropped = 0;  // how many bytes were dropped
        QString reason;         // why, when bytes were dropped
    };

    // Adds the bytes of one read.
    void append(const QByteArray& bytes);
    // The next message or drop; nullopt when the buffer holds nothing more than the beginning of a
    // message.
    std::optional<Piece> next();
    // The bytes held that belong to no message yet.
    qsizetype pending() const { return buffer_.size(); }
    void clear();

    // Whether the first `length` bytes of the data end in a trailer consistent with them.
    static bool endsInTrailer(const QByteArray& data, qsizetype length);

private:
    // Drops everything before the next "bplist00" after the first byte (all of it, but for a tail
    // that may begin one, when there is none); at least one byte.
    Piece drop();

    QByteArray buffer_;
    // Lengths up to this one were tried and are no message's end.
    qsizetype triedUpTo_ = 0;
};
