/*
 * Helpers for variant lists: JSON text through the shared serializer, and removal of repeats that
 * keeps the order.
 */
#include "foundation/ArrayExtensions.h"

#include "foundation/JSONSerialization.h"

namespace ArrayExtensions {

QString jsonString(const QVariantList& array) {
    std::optional<QByteArray> json = JSONSerialization::dataWithJSONObject(array, QJsonDocument::Indented);
    return json ? QString::fromUtf8(*json) : QString();
}

QVariantList uniqueItems(const QVariantList& array) {
    QVariantList unique;
    unique.reserve(array.size());
    for (const QVariant& item : array) {
        // Searches the kept elements linearly, so the time can grow with the square of the list's
        // length.
        if (!unique.contains(item)) unique.append(item);
    }
    return unique;
}

bool isEmpty(const QVariantList& array) { return array.isEmpty(); }

}  // namespace ArrayExtensions
