// The keyed-archive decoder against arbitrary bytes: it must never crash, hang or run away with
// memory, and whatever it decodes must archive again.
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
    if (KeyedArchive::archivedData(*value, &reason).isEmpty()) std::abort();
    return 0;
}
