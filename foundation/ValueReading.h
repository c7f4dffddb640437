// How the system reads a boolean or a number out of a stored value (a dictionary entry, a
// settings value, a text from a file or a peer). Every typed getter goes through these readings,
// so that a value reads the same wherever it is read:
// - a text is read from its start: leading spaces and tabs are skipped, then an optional sign and
//   the digits up to the first other character ("12abc" reads 12, " -0003" reads -3, "3.7" reads
//   3 as an integer, "abc" reads 0); a boolean text is YES when, after the spaces, an optional
//   sign and zeros, it begins with Y, y, T, t or a digit 1 to 9 ("no" reads NO, "true" YES);
// - a boolean reads 1 or 0; a real number is cut towards zero for an integer reading (3.7 reads 3);
// - a value of any other kind (a list, a dictionary, data, a date, null, nothing) reads 0 or NO;
// - integer readings never leave their type: NaN reads 0 and a value beyond the type's range
//   reads the type's limit on that side.
// QVariant's own conversions read several of these differently and are not used for this.
#pragma once

#include <QString>
#include <QStringView>
#include <QVariant>

namespace ValueReading {

// The kind of number a value holds, if any (texts are not numbers here).
enum class NumberKind { None, Boolean, Signed, Unsigned, Real };
NumberKind numberKind(const QVariant& value);

bool boolValue(const QVariant& value);
qint32 intValue(const QVariant& value);
qint64 integerValue(const QVariant& value);
// NaN stays NaN for a real reading; a text beyond the range reads as infinity.
double doubleValue(const QVariant& value);

bool boolValueOfText(QStringView text);
qint32 intValueOfText(QStringView text);
qint64 integerValueOfText(QStringView text);
double doubleValueOfText(QStringView text);
float floatValueOfText(QStringView text);

}  // namespace ValueReading
