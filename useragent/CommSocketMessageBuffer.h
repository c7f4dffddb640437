// Cuts the byte stream of one local-socket connection into messages. A message is one keyed
// archive (a binary property list) with no length prefix and no delimiter, so the stream itself
// says where one ends: at the first length whose last 32 bytes form a consistent trailer (offset
// and reference sizes of 1, 2, 4 or 8 bytes, a top object below the object count, an offset table
// that ends where the trailer begins, whose first, last and top entries point between the header
// and the table). Two messages read at once come out one by one; a message split over several
// reads comes out once it is whole.
//
// A trailer names the one place where its message must begin (the table's offset and size count
// from there), so every end position of the stream is examined once: an end that belongs to a later
// "bplist00" than the one at hand is kept for it, and is found there once the bytes before it are
// cut or dropped. The work is linear in the bytes received, whatever they are.
//
// Bytes that cannot begin a message (anything before "bplist00") are dropped up to the next
// "bplist00"; a message that has not ended within 64 KiB is dropped together with every later
// "bplist00" that cannot end either (its 64 KiB have been seen). The connection goes on with
// whatever follows. One buffer per connection, used on one thread.
#pragma once

#include <QByteArray>
#include <QHash>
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
    qsizetype pending() const { return buffer_.size() - (head_ - base_); }
    void clear();

    // Whether the first `length` bytes of the data are "bplist00" up to a trailer consistent with
    // them.
    static bool endsInTrailer(const QByteArray& data, qsizetype length);

    // How many end positions were examined since the buffer was made: the cutter's work.
    qint64 endsExamined() const { return endsExamined_; }

private:
    // Drops the held bytes up to `end` (a position in the stream).
    Piece dropTo(qint64 end);
    // The position of the next "bplist00" after `from`, or nullopt.
    std::optional<qint64> nextMagic(qint64 from) const;
    qsizetype indexOf(qint64 position) const { return qsizetype(position - base_); }

    // Positions count from the first byte the connection received; buffer_ holds the stream from
    // base_ on, and the held bytes begin at head_.
    QByteArray buffer_;
    qint64 base_ = 0;
    qint64 head_ = 0;
    // Every end position up to this one has been examined.
    qint64 scanned_ = 0;
    // For a later "bplist00": the first end position examined whose trailer belongs to it.
    QHash<qint64, qint64> firstEnd_;
    qsizetype purgeAt_ = kMaxMessageBytes / 4;
    qint64 endsExamined_ = 0;
};
