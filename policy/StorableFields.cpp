#include "policy/StorableFields.h"

#include <QVariantList>
#include <QVariantMap>

namespace {

QString joined(const QString& prefix, const QString& name) {
    return prefix.isEmpty() ? name : prefix + QLatin1Char('.') + name;
}

}  // namespace

bool StorableFields::canStoreText(QStringView text) {
    const QChar* characters = text.constData();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = characters[i];
        if (c.unicode() == 0) return false;
        if (c.isHighSurrogate()) {
            if (i + 1 >= size || !characters[i + 1].isLowSurrogate()) return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

std::optional<QString> StorableFields::unstorableField(const QVariant& value, const QString& prefix) {
    switch (value.typeId()) {
    case QMetaType::QString:
        if (!canStoreText(value.toString())) return prefix;
        return std::nullopt;
    case QMetaType::QVariantMap: {
        const QVariantMap dictionary = value.toMap();
        for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it) {
            if (!canStoreText(it.key())) return joined(prefix, QStringLiteral("(a key)"));
            if (auto inner = unstorableField(it.value(), joined(prefix, it.key()))) return inner;
        }
        return std::nullopt;
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (auto inner = unstorableField(list.at(i), prefix + QStringLiteral("[%1]").arg(i))) return inner;
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}
