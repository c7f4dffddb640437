/*
 * Reads booleans, integers and real numbers out of variants and texts, giving zero or false
 * instead of an error when there is nothing to read. The variant readers sort a value with kindOf,
 * then convert it directly or pass its text to the matching parser. The number parsers take the
 * longest numeric beginning of a text and ignore the rest. Integer results stop at the limits of
 * their type instead of wrapping.
 */
#include "foundation/ValueReading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

// Splits what numberKind calls None in two: Text, which is parsed, and Other, which reads as zero
// or false.
enum class Kind { Other, Boolean, Signed, Unsigned, Real, Text };

Kind kindOf(const QVariant& value) {
    switch (ValueReading::numberKind(value)) {
    case ValueReading::NumberKind::Boolean: return Kind::Boolean;
    case ValueReading::NumberKind::Signed: return Kind::Signed;
    case ValueReading::NumberKind::Unsigned: return Kind::Unsigned;
    case ValueReading::NumberKind::Real: return Kind::Real;
    case ValueReading::NumberKind::None: break;
    }
    return value.typeId() == QMetaType::QString ? Kind::Text : Kind::Other;
}

// Converting a real number outside an integer type's range is undefined in C++, so the limits
// are taken before the cast.
template <typename Int>
Int clampReal(double value) {
    // NaN compares false with both limits and would otherwise reach the cast.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    // For qint64 the maximum rounds up to 2^63 as a double, a value that no longer fits, so the
    // test must include equality. Values in between lose their fraction towards zero: -2.7 gives
    // -2.
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

qint64 unsignedToInteger(quint64 value) {
    return value > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(value);
}

qint32 integerToInt(qint64 value) {
    return qint32(std::clamp<qint64>(value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// Spaces and tabs (the Unicode space separators and U+0009), not line breaks.
qsizetype skipSpaces(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u'\t' || text[i].category() == QChar::Separator_Space)) ++i;
    return i;
}

// ASCII digits only, because the callers subtract u'0' or narrow to char; QChar::isDigit would let
// digits of other scripts through.
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The decimal number at the start of the text (after spaces): sign, digits, an optional fraction
// and an optional exponent, read to the nearest value of the type.
template <typename Real>
Real realOfText(QStringView text) {
    // The text is rebuilt in a plain form for std::from_chars, which accepts no leading plus sign;
    // the minus sign is applied at the end. For example " -007.50e2x" becomes "7.50e2", is read as
    // 750 and returned as -750.
    qsizetype i = skipSpaces(text);
    const qsizetype n = text.size();
    std::string number;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

    // Digits before the first non-zero one are left out; the decimal exponent of the first
    // significant digit decides between overflow and underflow when the value is out of range.
    qint64 leadingExponent = 0;
    bool significant = false;
    qsizetype digits = 0;
    // digits also counts the zeros that are left out, so "000" is still a number while "-" or "."
    // alone is not.
    for (; i < n && isDigit(text[i]); ++i, ++digits) {
        if (text[i] != u'0') significant = true;
        if (significant) {
            number += char(text[i].unicode());
            ++leadingExponent;
        }
    }
    // An integer part that is missing or all zeros still needs one digit: ".5" becomes "0.5".
    if (number.empty()) number = "0";
    if (i < n && text[i] == u'.') {
        ++i;
        number += '.';
        for (; i < n && isDigit(text[i]); ++i, ++digits) {
            if (text[i] != u'0') significant = true;
            // leadingExponent places the number as 0.d... times a power of ten: 123.4 gives 3, and
            // 0.05 gives -1.
            if (!significant) --leadingExponent;
            number += char(text[i].unicode());
        }
        // A point without digits after it is dropped, so "5.e2" is read as "5e2".
        if (number.back() == '.') number.pop_back();
    }
    if (digits == 0) return 0;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        // A separate index looks ahead, since an "e" without digits after it is not an exponent:
        // "3em" reads as 3.
        qsizetype j = i + 1;
        bool negativeExponent = false;
        if (j < n && (text[j] == u'+' || text[j] == u'-')) negativeExponent = text[j++] == u'-';
        if (j < n && isDigit(text[j])) {
            qint64 exponent = 0;
            for (; j < n && isDigit(text[j]); ++j) {
                // Further digits are skipped once the exponent reaches a million, which keeps it
                // from overflowing and is already far outside the range of a double.
                if (exponent < 1000000) exponent = exponent * 10 + (text[j].unicode() - u'0');
            }
            leadingExponent += negativeExponent ? -exponent : exponent;
            number += 'e';
            number += negativeExponent ? "-" : "";
            number += std::to_string(exponent);
        }
    }

    Real value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports too large and too small with the same error and leaves value unchanged.
    // "1e400" has a leadingExponent of 401 and gives infinity; "1e-400" has -399 and gives zero.
    if (result.ec == std::errc::result_out_of_range) {
        value = leadingExponent > 0 ? std::numeric_limits<Real>::infinity() : Real(0);
    } else if (result.ec != std::errc()) {
        value = 0;
    }
    return negative ? -value : value;
}

}  // namespace

namespace ValueReading {

// The first character after spaces, one sign and any zeros decides: "007" and "yes" are true, "no"
// and "0.5" are false. The real number 0.5 in a variant is true, as boolValue does not go through
// text for it.
bool boolValueOfText(QStringView text) {
    qsizetype i = skipSpaces(text);
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    while (i < text.size() && text[i] == u'0') ++i;
    if (i >= text.size()) return false;
    const QChar c = text[i];
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

qint64 integerValueOfText(QStringView text) {
    qsizetype i = skipSpaces(text);
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    // The magnitude stops at one past the range (a larger product would wrap); the limit is taken
    // below.
    constexpr quint64 beyond = quint64(std::numeric_limits<qint64>::max()) + 1;
    quint64 magnitude = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const quint64 digit = text[i].unicode() - u'0';
        // The division tests whether the next step would pass the limit before multiplying. Once
        // magnitude equals beyond it stays there, however many digits follow.
        magnitude = magnitude > (beyond - digit) / 10 ? beyond : magnitude * 10 + digit;
    }
    // beyond is exactly the magnitude of the smallest qint64, which has no positive counterpart,
    // so that value is returned directly rather than by negation.
    if (negative) return magnitude >= beyond ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    return magnitude >= beyond ? std::numeric_limits<qint64>::max() : qint64(magnitude);
}

// Narrowed only after the 64-bit parse: "3000000000" gives 2147483647.
qint32 intValueOfText(QStringView text) { return integerToInt(integerValueOfText(text)); }

double doubleValueOfText(QStringView text) { return realOfText<double>(text); }

// Parsed straight to float, so the value is rounded once and not a second time from a double.
float floatValueOfText(QStringView text) { return realOfText<float>(text); }

bool boolValue(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Boolean: return value.toBool();
    case Kind::Signed: return value.toLongLong() != 0;
    case Kind::Unsigned: return value.toULongLong() != 0;
    case Kind::Real: {
        const double real = value.toDouble();
        // NaN differs from zero, so without its own test it would count as true.
        return real != 0 && !std::isnan(real);
    }
    case Kind::Text: return boolValueOfText(value.toString());
    case Kind::Other: break;
    }
    return false;
}

qint64 integerValue(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Boolean: return value.toBool() ? 1 : 0;
    case Kind::Signed: return value.toLongLong();
    case Kind::Unsigned: return unsignedToInteger(value.toULongLong());
    case Kind::Real: return clampReal<qint64>(value.toDouble());
    case Kind::Text: return integerValueOfText(value.toString());
    case Kind::Other: break;
    }
    return 0;
}

qint32 intValue(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Real: return clampReal<qint32>(value.toDouble());
    case Kind::Text: return intValueOfText(value.toString());
    // The remaining kinds share the 64-bit reading and are then limited to 32 bits; Other comes
    // through as 0.
    default: return integerToInt(integerValue(value));
    }
}

double doubleValue(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Boolean: return value.toBool() ? 1.0 : 0.0;
    // Integers beyond 2^53 in magnitude may be rounded, since a double cannot hold all of them.
    case Kind::Signed: return double(value.toLongLong());
    case Kind::Unsigned: return double(value.toULongLong());
    case Kind::Real: return value.toDouble();
    case Kind::Text: return doubleValueOfText(value.toString());
    case Kind::Other: break;
    }
    return 0;
}

}  // namespace ValueReading

// Goes by the stored type, not by what could be converted: a string of digits is None here, and
// kindOf then picks it out as Text.
ValueReading::NumberKind ValueReading::numberKind(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return NumberKind::Boolean;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return NumberKind::Signed;
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return NumberKind::Unsigned;
    case QMetaType::Float:
    case QMetaType::Double:
        return NumberKind::Real;
    default:
        return NumberKind::None;
    }
}
