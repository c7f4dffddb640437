#include "useragent/CommSocketMessageBuffer.h"

#include <cstring>

namespace {

const QByteArray kMagic = QByteArrayLiteral("bplist00");
constexpr qsizetype kTrailerBytes = 32;
// The header, one object of one byte, an offset table of one entry and the trailer.
constexpr qsizetype kMinMessageBytes = 8 + 1 + 1 + kTrailerBytes;
// Stale starts are forgotten once this many are kept, or twice as many as were left the last time.
constexpr qsizetype kMaxKeptStarts = CommSocketMessageBuffer::kMaxMessageBytes / 4;

quint64 bigEndian(const char* bytes, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | quint8(bytes[i]);
    return value;
}

bool isEntrySize(quint8 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The index where the message begins whose trailer ends at index `end` of the data, when that
// trailer is consistent with a message of at most the largest size that begins with "bplist00" at
// or after index `first`. A fixed number of bytes is read, whatever the trailer claims.
std::optional<qsizetype> startOfMessageEndingAt(const char* data, qsizetype first, qsizetype end) {
    if (end - first < kMinMessageBytes) return std::nullopt;
    const char* trailer = data + end - kTrailerBytes;
    const quint8 offsetSize = quint8(trailer[6]);
    const quint8 referenceSize = quint8(trailer[7]);
    if (!isEntrySize(offsetSize) || !isEntrySize(referenceSize)) return std::nullopt;
    const quint64 objects = bigEndian(trailer + 8, 8);
    const quint64 top = bigEndian(trailer + 16, 8);
    const quint64 tableOffset = bigEndian(trailer + 24, 8);
    // Each count is bounded by the largest message first, so that nothing below overflows.
    constexpr quint64 largest = CommSocketMessageBuffer::kMaxMessageBytes;
    if (objects == 0 || objects > largest || top >= objects || tableOffset < quint64(kMagic.size()) || tableOffset > largest)
        return std::nullopt;
    const quint64 length = tableOffset + objects * offsetSize + kTrailerBytes;
    if (length > largest || qint64(length) > qint64(end - first)) return std::nullopt;
    const qsizetype start = end - qsizetype(length);
    if (std::memcmp(data + start, kMagic.constData(), size_t(kMagic.size())) != 0) return std::nullopt;
    const char* table = data + start + tableOffset;
    for (const quint64 entry : {quint64(0), top, objects - 1}) {
        const quint64 offset = bigEndian(table + entry * offsetSize, offsetSize);
        if (offset < quint64(kMagic.size()) || offset >= tableOffset) return std::nullopt;
    }
    return start;
}

// How many bytes at the end of the data may be the beginning of "bplist00".
qsizetype magicPrefixAtEnd(QByteArrayView data) {
    for (qsizetype tail = std::min(data.size(), kMagic.size() - 1); tail > 0; --tail) {
        if (data.endsWith(QByteArrayView(kMagic).first(tail))) return tail;
    }
    return 0;
}

}  // namespace

void CommSocketMessageBuffer::append(const QByteArray& bytes) { buffer_.append(bytes); }

void CommSocketMessageBuffer::clear() {
    buffer_.clear();
    base_ = head_ = scanned_ = 0;
    firstEnd_.clear();
    purgeAt_ = kMaxKeptStarts;
}

bool CommSocketMessageBuffer::endsInTrailer(const QByteArray& data, qsizetype length) {
    if (length < 0 || length > data.size()) return false;
    return startOfMessageEndingAt(data.constData(), 0, length) == 0;
}

std::optional<qint64> CommSocketMessageBuffer::nextMagic(qint64 from) const {
    const qsizetype found = buffer_.indexOf(kMagic, indexOf(from) + 1);
    if (found < 0) return std::nullopt;
    return base_ + found;
}

std::optional<CommSocketMessageBuffer::Piece> CommSocketMessageBuffer::next() {
    const qsizetype held = pending();
    if (held == 0) return std::nullopt;
    const QByteArrayView bytes = QByteArrayView(buffer_).sliced(indexOf(head_));
    const qsizetype head = std::min(held, kMagic.size());
    if (bytes.first(head) != QByteArrayView(kMagic).first(head)) {
        const std::optional<qint64> magic = nextMagic(head_);
        Piece piece = dropTo(magic ? *magic : head_ + held - magicPrefixAtEnd(bytes.sliced(1)));
        piece.reason = QStringLiteral("%1 bytes before an archive").arg(piece.dropped);
        return piece;
    }
    if (held < kMagic.size()) return std::nullopt;

    std::optional<qint64> end;
    if (const auto known = firstEnd_.constFind(head_); known != firstEnd_.constEnd()) end = known.value();
    // Ends beyond this message's limit are examined too: they may belong to later beginnings,
    // and a beginning all of whose ends were seen without one can be given up with this message.
    const qint64 limit = head_ + held;
    for (qint64 position = std::max(scanned_ + 1, head_ + kMinMessageBytes); !end && position <= limit; ++position) {
        ++endsExamined_;
        scanned_ = position;
        const std::optional<qsizetype> start = startOfMessageEndingAt(buffer_.constData(), indexOf(head_), indexOf(position));
        if (!start) continue;
        if (base_ + *start == head_) {
            end = position;
        } else if (!firstEnd_.contains(base_ + *start)) {
            firstEnd_.insert(base_ + *start, position);
        }
    }
    if (end) {
        Piece piece;
        piece.message = buffer_.mid(indexOf(head_), qsizetype(*end - head_));
        dropTo(*end);
        return piece;
    }
    scanned_ = std::max(scanned_, limit);
    if (held < kMaxMessageBytes) return std::nullopt;

    // Every end this message may have was examined. Later beginnings go with it unless an end of
    // theirs was found or they may still end beyond what was examined.
    std::optional<qint64> magic = nextMagic(head_);
    while (magic && !firstEnd_.contains(*magic) && *magic + kMaxMessageBytes <= scanned_) magic = nextMagic(*magic);
    Piece piece = dropTo(magic ? *magic : head_ + held - magicPrefixAtEnd(bytes.sliced(1)));
    piece.reason = QStringLiteral("no whole archive within %1 bytes").arg(kMaxMessageBytes);
    return piece;
}

CommSocketMessageBuffer::Piece CommSocketMessageBuffer::dropTo(qint64 end) {
    Piece piece;
    piece.dropped = qsizetype(end - head_);
    head_ = end;
    scanned_ = std::max(scanned_, head_);
    if (firstEnd_.size() > purgeAt_) {
        firstEnd_.removeIf([this](const auto& entry) { return entry.key() < head_; });
        purgeAt_ = std::max(kMaxKeptStarts, 2 * firstEnd_.size());
    }
    // The bytes before the head are given back once they are as many as those held, so that each
    // byte is moved a bounded number of times.
    const qsizetype done = indexOf(head_);
    if (done >= 4096 && done >= pending()) {
        buffer_.remove(0, done);
        base_ = head_;
    }
    return piece;
}
