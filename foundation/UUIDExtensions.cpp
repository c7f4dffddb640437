#include "foundation/UUIDExtensions.h"

#include <QRegularExpression>

bool UUIDExtensions::isValidUUIDString(const QString& text) {
    static const QRegularExpression uuid(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatchIterator matches = uuid.globalMatch(text);
    if (!matches.hasNext()) return false;
    matches.next();
    return !matches.hasNext();
}
