// The local socket's message cutter against arbitrary streams in arbitrary reads: it must never
// crash or hang, every message it cuts must begin with "bplist00", end in a consistent trailer and
// fit the limit, and every byte must come out exactly once (in a message, dropped, or still held).
// What it cuts is decoded as the socket decodes it.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>

#include "foundation/KeyedArchive.h"
#include "useragent/CommSocketMessageBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const QSet<QString> classes = {QStringLiteral("NSDictionary"), QStringLiteral("NSArray"), QStringLiteral("NSString"),
                                          QStringLiteral("NSNumber"),     QStringLiteral("NSDate"),  QStringLiteral("NSURL")};
    static const KeyedArchiveLimits limits{16, 10000, CommSocketMessageBuffer::kMaxMessageBytes};
    // The first byte sets the size of the reads.
    const qsizetype readSize = qsizetype(data[0]) * 67 + 1;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    CommSocketMessageBuffer buffer;
    qsizetype out = 0;
    for (qsizetype offset = 0; offset < stream.size(); offset += readSize) {
        buffer.append(stream.mid(offset, readSize));
        while (const std::optional<CommSocketMessageBuffer::Piece> piece = buffer.next()) {
            if (piece->message.isEmpty()) {
                if (piece->dropped <= 0 || piece->reason.isEmpty()) std::abort();
                out += piece->dropped;
                continue;
            }
            const QByteArray& message = piece->message;
            if (!message.startsWith("bplist00") || message.size() > CommSocketMessageBuffer::kMaxMessageBytes ||
                !CommSocketMessageBuffer::endsInTrailer(message, message.size()))
                std::abort();
            out += message.size();
            KeyedArchive::unarchivedObject(message, classes, limits);
        }
        if (buffer.pending() >= CommSocketMessageBuffer::kMaxMessageBytes) std::abort();
    }
    if (out + buffer.pending() != stream.size()) std::abort();
    return 0;
}
