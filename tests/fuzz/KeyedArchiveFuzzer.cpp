// The keyed-archive decoder against arbitrary bytes: it must never crash, hang or run away with
// memory, and whatever it decodes must archive again, and that archive must read back to a value
// that archives to the very same bytes (the writer writes only what the reader reads).
#include <QByteArray>
#include <QSet>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "foundation/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QSet<QString> classes = [] {
        QSet<QString> names = KeyedArchive::valueClasses();
        names.insert(QStringLiteral("FuzzRecord"));
        return names;
    }();
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString reason;
    const std::optional<QVariant> value = KeyedArchive::unarchivedObject(bytes, classes, &reason);
    if (!value) {
        if (reason.isEmpty()) std::abort();  // every refusal says why
        return 0;
    }
    const QByteArray archived = KeyedArchive::archivedData(*value, &reason);
    if (archived.isEmpty()) std::abort();
    // Shared objects of the input are written once per use: the second reading may need more room.
    KeyedArchiveLimits roomy;
    roomy.maxNodes = 1 << 24;
    roomy.maxBytes = 1 << 30;
    const std::optional<QVariant> again = KeyedArchive::unarchivedObject(archived, classes, roomy, &reason);
    if (!again || KeyedArchive::archivedData(*again) != archived) std::abort();
    return 0;
}
