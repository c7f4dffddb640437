#include "useragent/CommSocketMessageBuffer.h"

namespace {

const QByteArray kMagic = QByteArrayLiteral("bplist00");
constexpr qsizetype kTrailerBytes = 32;
// The header, one object of one byte, an offset table of one entry and the trailer.
constexpr qsizetype kMinMessageBytes = 8 + 1 + 1 + kTrailerBytes;

quint64 bigEndian(const char* bytes, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | quint8(bytes[i]);
    return value;
}

bool isEntrySize(quint8 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

}  // namespace

void CommSocketMessageBuffer::append(const QByteArray& bytes) { buffer_.append(bytes); }

void CommSocketMessageBuffer::clear() {
    buffer_.clear();
    triedUpTo_ = 0;
}

bool CommSocketMessageBuffer::endsInTrailer(const QByteArray& data, qsizetype length) {
    if (length < kMinMessageBytes || length > data.size()) return false;
    const char* trailer = data.constData() + length - kTrailerBytes;
    const quint8 offsetSize = quint8(trailer[6]);
    const quint8 referenceSize = quint8(trailer[7]);
    if (!isEntrySize(offsetSize) || !isEntrySize(referenceSize)) return false;
    const quint64 objects = bigEndian(trailer + 8, 8);
    const quint64 top = bigEndian(trailer + 16, 8);
    const quint64 tableOffset = bigEndian(trailer + 24, 8);
    const quint64 tableEnd = quint64(length - kTrailerBytes);
    // Every count is bounded by the length first, so that nothing below overflows.
    if (objects == 0 || top >= objects || tableOffset < quint64(kMagic.size()) || tableOffset >= tableEnd) return false;
    if (objects > tableEnd / offsetSize || tableOffset + objects * offsetSize != tableEnd) return false;
    const char* table = data.constData() + tableOffset;
    for (quint64 i = 0; i < objects; ++i) {
        const quint64 offset = bigEndian(table + i * offsetSize, offsetSize);
        if (offset < quint64(kMagic.size()) || offset >= tableOffset) return false;
    }
    return true;
}

std::optional<CommSocketMessageBuffer::Piece> CommSocketMessageBuffer::next() {
    if (buffer_.isEmpty()) return std::nullopt;
    const qsizetype head = std::min(buffer_.size(), kMagic.size());
    if (QByteArrayView(buffer_).first(head) != QByteArrayView(kMagic).first(head)) {
        Piece piece = drop();
        piece.reason = QStringLiteral("%1 bytes before an archive").arg(piece.dropped);
        return piece;
    }
    if (buffer_.size() < kMagic.size()) return std::nullopt;

    const qsizetype last = std::min(buffer_.size(), kMaxMessageBytes);
    for (qsizetype length = std::max(triedUpTo_ + 1, kMinMessageBytes); length <= last; ++length) {
        if (!endsInTrailer(buffer_, length)) continue;
        Piece piece;
        piece.message = buffer_.left(length);
        buffer_.remove(0, length);
        triedUpTo_ = 0;
        return piece;
    }
    triedUpTo_ = last;
    if (buffer_.size() >= kMaxMessageBytes) {
        Piece piece = drop();
        piece.reason = QStringLiteral("no whole archive within %1 bytes").arg(kMaxMessageBytes);
        return piece;
    }
    return std::nullopt;
}

CommSocketMessageBuffer::Piece CommSocketMessageBuffer::drop() {
    qsizetype end = buffer_.indexOf(kMagic, 1);
    if (end < 0) {
        // Keep a tail that may be the beginning of "bplist00".
        end = buffer_.size();
        for (qsizetype tail = std::min(buffer_.size() - 1, kMagic.size() - 1); tail > 0; --tail) {
            if (buffer_.endsWith(QByteArrayView(kMagic).first(tail))) {
                end = buffer_.size() - tail;
                break;
            }
        }
    }
    Piece piece;
    piece.dropped = end;
    buffer_.remove(0, end);
    triedUpTo_ = 0;
    return piece;
}
