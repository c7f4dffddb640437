/*
 * Both directions report what has no exact conversion: encode checks the surrogate pairs before it
 * converts, while decode converts first and then asks the decoder for errors.
 */
#include "foundation/StrictUtf8.h"

#include <QStringDecoder>

namespace StrictUtf8 {

std::optional<QByteArray> encode(const QString& text) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= size || !text.at(i + 1).isLowSurrogate()) return std::nullopt;
            ++i;
        } else if (c.isLowSurrogate()) {
            return std::nullopt;
        }
    }
    return text.toUtf8();
}

std::optional<QString> decode(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end count as an error.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace StrictUtf8
